// Benchmark of the tool against copying the file: for each archive shape it
// writes the backup, copies the tool beside it as a user would, and then
// runs the tool, `cat backup > copy` and `cp backup copy` in turn, several
// times, on a warm page cache. It prints the median wall times, the medians
// of the ratios tool/cat and tool/cp, and the tool's peak resident memory
// against the size of the image it builds.
//
//   vfs_bench [--shapes S1,S2,S3,S4] [--runs N] [--dir DIR] [--tool PATH]
//             [--scale K] [--keep] [--cold-memory]
//
// Before each timed command it also touches and frees as much memory as
// the tool's image and the new file's page cache take together (see
// warm_memory); --cold-memory leaves that out.
//
// Linux only: it runs the commands with fork/exec and reads their peak
// memory from wait4.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_archive.h"
#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "vfs_format.h"

namespace fs = std::filesystem;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr double GiB = 1024.0 * MiB;

struct options {
    std::vector<std::string> shapes{"S1", "S2", "S3", "S4"};
    int runs = 5;
    fs::path dir;
    fs::path tool = INSERT_INTO_VFS_EXE;
    uint64_t scale = 1;
    bool keep = false;
    bool warm = true;
};

struct measurement {
    double seconds = 0;
    double peak_rss = 0;  // bytes
};

// Runs argv in cwd with standard output going to out_path (created or
// emptied in the child, so that the redirection is timed as a shell would
// do it) and standard error to err_path. Throws when it does not exit 0.
measurement run_timed(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_path,
                      const fs::path& err_path) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    const auto end = std::chrono::steady_clock::now();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream err(err_path);
        std::stringstream text;
        text << err.rdbuf();
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + "): " + text.str());
    }
    return {std::chrono::duration<double>(end - start).count(), double(usage.ru_maxrss) * 1024.0};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads the whole file once, so that every command starts on a warm cache.
void read_through(const fs::path& path) {
    const vfs::input_file f = vfs::open_input_file(path);
    std::vector<std::byte> buf(8 << 20);
    for (uint64_t pos = 0; pos < f.size; pos += buf.size()) {
        const uint64_t n = std::min<uint64_t>(buf.size(), f.size - pos);
        vfs::read_at(f, pos, {buf.data(), static_cast<size_t>(n)});
    }
}

// Touches `bytes` of fresh memory and frees it again. Some virtual machines
// hand free guest memory back to their host after a few idle seconds, and
// memory touched again afterwards costs a host fault per page: several
// seconds per gigabyte, far more than the work measured, and it falls on
// whichever command needs most fresh memory (the tool: its image and the new
// file's page cache; cat and cp: the page cache only). Warming that much
// memory just before each command gives all three the memory a machine
// normally has, as the warm page cache does for the backup.
void warm_memory(size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    ::madvise(p, bytes, MADV_HUGEPAGE);
    if (::madvise(p, bytes, MADV_POPULATE_WRITE) != 0) std::memset(p, 1, bytes);
    ::munmap(p, bytes);
}

bool same_content(const fs::path& a, const fs::path& b) {
    const vfs::input_file fa = vfs::open_input_file(a);
    const vfs::input_file fb = vfs::open_input_file(b);
    if (fa.size != fb.size) return false;
    std::vector<std::byte> ba(8 << 20), bb(8 << 20);
    for (uint64_t pos = 0; pos < fa.size; pos += ba.size()) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(ba.size(), fa.size - pos));
        vfs::read_at(fa, pos, {ba.data(), n});
        vfs::read_at(fb, pos, {bb.data(), n});
        if (std::memcmp(ba.data(), bb.data(), n) != 0) return false;
    }
    return true;
}

std::string human(double bytes) {
    char buf[32];
    if (bytes >= GiB)
        std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / GiB);
    else if (bytes >= MiB)
        std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / MiB);
    else
        std::snprintf(buf, sizeof buf, "%.0f KiB", bytes / 1024);
    return buf;
}

struct shape_result {
    std::string name;
    double image = 0;
    size_t files = 0;
    double tool = 0, cat = 0, cp = 0;         // median seconds
    double tool_cat = 0, tool_cp = 0;         // medians of the per-round ratios
    double peak_rss = 0;                      // largest over the runs
    double rss_goal = 0;                      // 1.05 x image + 32 MiB
};

shape_result run_shape(const std::string& name, const options& opt) {
    const vfs_bench::bench_shape shape = vfs_bench::make_shape(name, opt.scale);
    const fs::path dir = opt.dir / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The backup and one copy at a time, with some room to spare.
    uint64_t stored = 0;
    for (const vfs_bench::bench_file& f : shape.files) stored += f.size + f.replacement;
    const uint64_t disk_needed = stored * 21 / 10 + (uint64_t(256) << 20);
    if (fs::space(dir).available < disk_needed)
        throw std::runtime_error(name + " needs about " + human(double(disk_needed)) + " of free disk in " +
                                 opt.dir.string() + " (--dir chooses another place)");
    const fs::path tool = dir / "insert_into_vfs";
    fs::copy_file(opt.tool, tool, fs::copy_options::overwrite_existing);

    std::cout << name << ": " << shape.description << " (" << shape.files.size() << " files, "
              << shape.folders.size() << " folders)" << std::endl;
    const auto gen_start = std::chrono::steady_clock::now();
    const vfs_bench::written_shape w = vfs_bench::write_shape(shape, dir / "bench.vfs.original", dir / "bench");
    ::sync();
    std::printf("  written: backup %s, %llu replacement files (%s), in %.1f s\n", human(double(w.backup_size)).c_str(),
                static_cast<unsigned long long>(w.replaced_files), human(double(w.replaced_bytes)).c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count());
    std::fflush(stdout);

    const fs::path backup = dir / "bench.vfs.original";
    const fs::path out_tool = dir / "bench.vfs";
    const fs::path out_cat = dir / "copy_cat.vfs";
    const fs::path out_cp = dir / "copy_cp.vfs";
    const fs::path err = dir / "stderr.txt";
    const fs::path null = "/dev/null";
    read_through(backup);

    // One untimed run that checks the result: the right size, readable, and
    // without replacement files the backup's very bytes.
    run_timed({tool.string(), "bench.vfs"}, dir, null, err);
    if (fs::file_size(out_tool) != w.expected_image_size)
        throw std::runtime_error(name + ": the rebuilt archive has " + std::to_string(fs::file_size(out_tool)) +
                                 " bytes, expected " + std::to_string(w.expected_image_size));
    if (w.replaced_files == 0 && !same_content(out_tool, backup))
        throw std::runtime_error(name + ": the rebuilt archive differs from the backup");
    const vfs::input_file rebuilt = vfs::open_input_file(out_tool);
    if (vfs::parse_vfs_file_with_folders(rebuilt).files.size() != shape.files.size())
        throw std::runtime_error(name + ": the rebuilt archive does not read back");

    struct command {
        std::vector<std::string> argv;
        fs::path out;
        fs::path removed;  // the file it makes, deleted before and after it runs
    };
    const command commands[3] = {
        {{tool.string(), "bench.vfs"}, null, out_tool},
        {{"/bin/cat", "bench.vfs.original"}, out_cat, out_cat},
        {{"/bin/cp", "bench.vfs.original", "copy_cp.vfs"}, null, out_cp},
    };
    std::vector<double> times[3];
    std::vector<double> tool_cat, tool_cp;
    double peak = 0;
    for (int r = 0; r < opt.runs; ++r) {
        measurement m[3];
        // Rotate the order so that no command always runs first.
        for (int j = 0; j < 3; ++j) {
            const int c = (r + j) % 3;
            fs::remove(commands[c].removed);
            if (opt.scale == 1) ::sync();
            if (opt.warm) warm_memory(static_cast<size_t>(2 * w.expected_image_size + (256 << 20)));
            m[c] = run_timed(commands[c].argv, dir, commands[c].out, err);
            fs::remove(commands[c].removed);
            times[c].push_back(m[c].seconds);
        }
        tool_cat.push_back(m[0].seconds / m[1].seconds);
        tool_cp.push_back(m[0].seconds / m[2].seconds);
        peak = std::max(peak, m[0].peak_rss);
        std::printf("  run %d: tool %.3f s (%s), cat %.3f s, cp %.3f s\n", r + 1, m[0].seconds,
                    human(m[0].peak_rss).c_str(), m[1].seconds, m[2].seconds);
        std::fflush(stdout);
    }
    if (!opt.keep) fs::remove_all(dir);

    shape_result res;
    res.name = name;
    res.image = double(w.expected_image_size);
    res.files = shape.files.size();
    res.tool = median(times[0]);
    res.cat = median(times[1]);
    res.cp = median(times[2]);
    res.tool_cat = median(tool_cat);
    res.tool_cp = median(tool_cp);
    res.peak_rss = peak;
    res.rss_goal = 1.05 * res.image + 32 * MiB;
    return res;
}

options parse_options(int argc, char** argv) {
    options opt;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        const bool has_value = k + 1 < argc;
        if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--cold-memory") {
            opt.warm = false;
        } else if (a == "--shapes" && has_value) {
            opt.shapes.clear();
            std::stringstream list(argv[++k]);
            for (std::string s; std::getline(list, s, ',');) opt.shapes.push_back(s);
        } else if (a == "--runs" && has_value) {
            opt.runs = std::max(1, std::stoi(argv[++k]));
        } else if (a == "--dir" && has_value) {
            opt.dir = argv[++k];
        } else if (a == "--tool" && has_value) {
            opt.tool = fs::absolute(argv[++k]);
        } else if (a == "--scale" && has_value) {
            opt.scale = std::max<uint64_t>(1, std::stoull(argv[++k]));
        } else {
            throw std::runtime_error("usage: vfs_bench [--shapes S1,S2,S3,S4] [--runs N] [--dir DIR] [--tool PATH] "
                                     "[--scale K] [--keep] [--cold-memory]");
        }
    }
    if (opt.dir.empty()) opt.dir = fs::temp_directory_path() / ("insert_into_vfs-bench-" + std::to_string(::getpid()));
    opt.dir = fs::absolute(opt.dir);
    return opt;
}

std::string first_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const options opt = parse_options(argc, argv);
        struct utsname host {};
        ::uname(&host);
        std::cout << "insert_into_vfs benchmark in " << opt.dir.string() << "; " << opt.runs << " runs per shape"
                  << (opt.warm ? "; memory warmed before each command" : "; cold memory")
                  << (opt.scale > 1 ? "; sizes divided by " + std::to_string(opt.scale) : std::string()) << "\n"
                  << "kernel " << host.release << ", transparent huge pages: "
                  << first_line("/sys/kernel/mm/transparent_hugepage/enabled") << std::endl;
        fs::create_directories(opt.dir);
        std::vector<shape_result> results;
        for (const std::string& name : opt.shapes) {
            try {
                results.push_back(run_shape(name, opt));
            } catch (...) {
                if (!opt.keep) fs::remove_all(opt.dir / name);
                throw;
            }
        }
        if (!opt.keep) fs::remove(opt.dir);

        std::printf("\n%-5s %9s %8s %8s %8s %8s %9s %8s %9s %9s %6s\n", "shape", "image", "files", "tool s",
                    "cat s", "cp s", "tool/cat", "tool/cp", "peak RSS", "RSS/image", "RSS ok");
        for (const shape_result& r : results)
            std::printf("%-5s %9s %8zu %8.3f %8.3f %8.3f %9.2f %8.2f %9s %9.3f %6s\n", r.name.c_str(),
                        human(r.image).c_str(), r.files, r.tool, r.cat, r.cp, r.tool_cat, r.tool_cp,
                        human(r.peak_rss).c_str(), r.peak_rss / r.image, r.peak_rss <= r.rss_goal ? "yes" : "NO");
        std::printf("\nTimes are medians; tool/cat and tool/cp are medians of the per-run ratios.\n"
                    "Goals: tool/cat <= 1.0 for S1 and S2, <= 2.0 for S3; peak RSS <= 1.05 x image + 32 MiB.\n");
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vfs_bench: " << e.what() << std::endl;
        return 1;
    }
}
