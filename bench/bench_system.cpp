// The benchmark's dealings with Linux: commands run through a small
// launcher (this program started anew) so that their peak memory is their
// own, stop signals held until the benchmark can take down what it set up,
// the page cache dropped through /proc/sys/vm, memory cgroups written through their control files, an XFS loop mount
// made and removed with the system's own commands, and the extents of a
// file read from filefrag's listing.
#include "bench_system.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vfs_bench {

namespace {

// The launcher's report goes out on this descriptor.
constexpr int report_fd = 3;

sigset_t stop_signals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGHUP);
    return s;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes a value into one of the kernel's control files (a cgroup's, or one
// in /proc/sys). The kernel checks the value at the write, so the write's
// own error is what tells why it was refused.
void write_control(const fs::path& path, const std::string& value) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    const ssize_t put = ::write(fd, value.data(), value.size());
    const int error = errno;
    ::close(fd);
    if (put != static_cast<ssize_t>(value.size()))
        throw std::runtime_error("cannot write \"" + value + "\" into " + path.string() + ": " + std::strerror(error));
}

uint64_t read_number(const fs::path& path) {
    std::ifstream in(path);
    uint64_t v = 0;
    in >> v;
    return in ? v : 0;
}

// The path of this process's cgroup in one hierarchy, from
// /proc/self/cgroup: lines "id:controllers:path"; cgroup v2 is the line
// "0::path", a v1 hierarchy the line whose controllers include `controller`.
std::string own_cgroup(const std::string& controller) {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        const size_t a = line.find(':');
        const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (controller.empty() ? line.compare(0, b + 1, "0::") == 0
                               : ("," + controllers + ",").find("," + controller + ",") != std::string::npos)
            return path;
    }
    throw std::runtime_error("this process is in no " + (controller.empty() ? std::string("cgroup v2") : controller) +
                             " cgroup (/proc/self/cgroup)");
}

}  // namespace

void block_stop_signals() {
    const sigset_t s = stop_signals();
    ::sigprocmask(SIG_BLOCK, &s, nullptr);
}

void throw_if_stopped() {
    // Taking the signal clears it, so that the clean-up on the way out
    // (which runs commands too) is not stopped again by the same request.
    const sigset_t s = stop_signals();
    const struct timespec now {};
    const int sig = ::sigtimedwait(&s, nullptr, &now);
    if (sig > 0) throw std::runtime_error(std::string("stopped (") + ::strsignal(sig) + ")");
}

int launch(char** argv) {
    // Descriptor 3 carries the report to the benchmark; the command does
    // not inherit it.
    ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) return 126;
    if (pid == 0) {
        ::execvp(argv[0], argv);
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) != pid)
        if (errno != EINTR) return 126;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%d %.9f %ld\n", status, seconds, usage.ru_maxrss);
    return ::write(report_fd, line, static_cast<size_t>(n)) == n ? 0 : 126;
}

namespace {

// Writes the calling process's id, in decimal, into a cgroup's procs file
// (async-signal-safe: for the forked child). Returns false when it cannot.
bool enter_cgroup(const fs::path& cgroup_procs) {
    const int fd = ::open(cgroup_procs.c_str(), O_WRONLY);
    char digits[24];
    int len = 0;
    for (pid_t v = ::getpid(); v > 0; v /= 10) digits[len++] = static_cast<char>('0' + v % 10);
    char text[24];
    for (int k = 0; k < len; ++k) text[k] = digits[len - 1 - k];
    if (fd < 0 || ::write(fd, text, static_cast<size_t>(len)) != len) return false;
    ::close(fd);
    return true;
}

// The forked child: into the cgroup, into cwd, standard input from
// /dev/null, output and error into their files, the report pipe on
// report_fd, then the launcher. Only async-signal-safe calls.
[[noreturn]] void exec_launcher(char** args, const fs::path& cwd, const fs::path& out_path, const fs::path& err_path,
                                const fs::path& cgroup_procs, int report_write_end, const sigset_t& stops) {
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    if (!cgroup_procs.empty() && !enter_cgroup(cgroup_procs)) ::_exit(125);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (report_write_end == report_fd ? ::fcntl(report_fd, F_SETFD, 0) != 0 : ::dup2(report_write_end, report_fd) < 0)
        ::_exit(126);
    ::execv(args[0], args);
    ::_exit(126);
}

// Everything the launcher wrote into the report pipe, up to its end.
std::string read_report(int fd) {
    std::string text;
    char buf[128];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    return text;
}

// Why a command (or its launcher) failed, from its wait status.
std::string failure_of(int status, const fs::path& cgroup_procs) {
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) +
               (WTERMSIG(status) == SIGKILL && !cgroup_procs.empty() ? "; the memory cgroup's limit?)" : ")");
    if (WEXITSTATUS(status) == 125) return "could not move itself into " + cgroup_procs.string();
    if (WEXITSTATUS(status) == 126) return "could not set up its folder, its output files or its launcher";
    if (WEXITSTATUS(status) == 127) return "could not be started (is it installed?)";
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

bool exited_with_0(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// How the launcher ended: its wait status, and what it wrote into the
// report pipe.
struct launcher_end {
    int status = 0;
    std::string report;
};

// Starts the launcher with the command argv and waits for it to exit.
launcher_end run_launcher(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_path,
                          const fs::path& err_path, const fs::path& cgroup_procs) {
    std::vector<std::string> launch_argv{fs::read_symlink("/proc/self/exe").string(), launch_option};
    launch_argv.insert(launch_argv.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const std::string& a : launch_argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const sigset_t stops = stop_signals();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) exec_launcher(args.data(), cwd, out_path, err_path, cgroup_procs, report[1], stops);
    ::close(report[1]);
    launcher_end end;
    while (::waitpid(pid, &end.status, 0) != pid)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    end.report = read_report(report[0]);
    ::close(report[0]);
    return end;
}

// The launcher's report: the command's wait status (into status), its wall
// time and its peak resident memory in KiB.
process_result parse_report(const std::string& report, const std::string& command, int& status) {
    process_result r;
    long max_rss_kib = 0;
    std::istringstream line(report);
    if (!(line >> status >> r.seconds >> max_rss_kib))
        throw std::runtime_error("the launcher of " + command + " reported nothing");
    r.peak_rss = double(max_rss_kib) * 1024.0;
    return r;
}

// The failure of a command (or of its launcher), with the command's error
// output.
std::runtime_error command_failure(const std::string& command, int status, const fs::path& err_path,
                                   const fs::path& cgroup_procs) {
    std::string message = read_text(err_path);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return std::runtime_error(command + " " + failure_of(status, cgroup_procs) +
                              (message.empty() ? "" : ": " + message));
}

}  // namespace

process_result run_process(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_path,
                           const fs::path& err_path, const fs::path& cgroup_procs) {
    // The command runs as the grandchild of the benchmark, forked by the
    // benchmark's own program started anew as a launcher. A process forked
    // from the benchmark would start with the benchmark's resident memory
    // counted as its own, and the peak that wait4 gives would be the
    // benchmark's, not the command's.
    const launcher_end end = run_launcher(argv, cwd, out_path, err_path, cgroup_procs);
    throw_if_stopped();
    int status = end.status;
    process_result r;
    if (exited_with_0(status)) r = parse_report(end.report, argv[0], status);
    if (!exited_with_0(status)) throw command_failure(argv[0], status, err_path, cgroup_procs);
    return r;
}

void drop_page_cache() {
    ::sync();
    write_control("/proc/sys/vm/drop_caches", "3");
}

uint64_t cached_pages(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("cannot open " + file.string());
    const auto size = static_cast<size_t>(st.st_size);
    void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
    ::close(fd);
    if (map == MAP_FAILED) throw std::runtime_error("cannot map " + file.string() + ": " + std::strerror(errno));
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in_cache((size + page - 1) / page);
    const int got = size ? ::mincore(map, size, in_cache.data()) : 0;
    if (size) ::munmap(map, size);
    if (got != 0) throw std::runtime_error("mincore failed on " + file.string());
    uint64_t n = 0;
    for (const unsigned char c : in_cache) n += c & 1;
    return n;
}

memory_cgroup::~memory_cgroup() {
    if (dir.empty()) return;
    // The command has exited; a group without processes can be removed,
    // whatever page cache is still charged to it.
    if (::rmdir(dir.c_str()) != 0)
        std::cerr << "vfs_bench: cannot remove the cgroup " << dir.string() << ": " << std::strerror(errno) << "\n";
}

namespace {

// The memory cgroup this process is in, and the version of its hierarchy.
struct own_memory_cgroup {
    fs::path dir;
    int version = 0;
};

own_memory_cgroup find_own_memory_cgroup() {
    const fs::path root = "/sys/fs/cgroup";
    if (fs::exists(root / "cgroup.controllers")) return {root / fs::path(own_cgroup("")).relative_path(), 2};
    if (fs::exists(root / "memory" / "memory.limit_in_bytes"))
        return {root / "memory" / fs::path(own_cgroup("memory")).relative_path(), 1};
    throw std::runtime_error("no memory cgroup to use: neither cgroup v2 at " + root.string() +
                             " nor the v1 memory controller at " + (root / "memory").string());
}

// Sets the limit of g, a new group below parent.
void set_memory_limit(const memory_cgroup& g, const fs::path& parent, uint64_t limit_bytes) {
    if (g.version == 2) {
        // A v2 group has the memory files only when its parent passes the
        // controller down; a parent that holds processes itself cannot
        // (the kernel answers EBUSY), and then the limit cannot be set here.
        if (!fs::exists(g.dir / "memory.max")) write_control(parent / "cgroup.subtree_control", "+memory");
        write_control(g.dir / "memory.max", std::to_string(limit_bytes));
        if (fs::exists(g.dir / "memory.swap.max")) write_control(g.dir / "memory.swap.max", "0");
    } else {
        write_control(g.dir / "memory.limit_in_bytes", std::to_string(limit_bytes));
    }
}

}  // namespace

void create_memory_cgroup(memory_cgroup& g, uint64_t limit_bytes) {
    const own_memory_cgroup parent = find_own_memory_cgroup();
    const fs::path dir = parent.dir / ("insert_into_vfs-bench-" + std::to_string(::getpid()));
    if (::mkdir(dir.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create the cgroup " + dir.string() + ": " + std::strerror(errno) +
                                 (errno == EACCES || errno == EPERM || errno == EROFS ? " (this needs root)" : ""));
    g.dir = dir;
    g.version = parent.version;
    set_memory_limit(g, parent.dir, limit_bytes);
}

fs::path procs_file(const memory_cgroup& g) { return g.dir / "cgroup.procs"; }

cgroup_usage read_cgroup_usage(const memory_cgroup& g) {
    cgroup_usage u;
    if (g.version == 1) {
        u.peak = read_number(g.dir / "memory.max_usage_in_bytes");
        u.limit_hits = read_number(g.dir / "memory.failcnt");
    } else {
        u.peak = read_number(g.dir / "memory.peak");  // kernels since 5.19
        std::ifstream events(g.dir / "memory.events");
        std::string key;
        for (uint64_t v = 0; events >> key >> v;)
            if (key == "max") u.limit_hits = v;
    }
    return u;
}

namespace {

// Unmounts m's file system; returns false (and says why on stderr) when it
// stays mounted. A file system just written can be busy for a moment while
// the loop device finishes; then a lazy unmount detaches it anyway.
bool unmount(const xfs_loop_mount& m) {
    const fs::path err = m.image.string() + ".umount-err";
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            run_process({"umount", m.mount_point.string()}, "/", "/dev/null", err);
            return true;
        } catch (const std::exception& e) {
            if (attempt == 2) std::cerr << "vfs_bench: " << e.what() << "\n";
        }
    }
    try {
        run_process({"umount", "-l", m.mount_point.string()}, "/", "/dev/null", err);
        return true;
    } catch (const std::exception& e) {
        std::cerr << "vfs_bench: " << e.what() << "; the image stays mounted on " << m.mount_point.string() << "\n";
        return false;
    }
}

}  // namespace

xfs_loop_mount::~xfs_loop_mount() {
    if (mounted && !unmount(*this)) return;
    std::error_code ec;
    fs::remove(image.string() + ".umount-err", ec);
    fs::remove(image.string() + ".setup-out", ec);
    fs::remove(image.string() + ".setup-err", ec);
    if (!image.empty()) fs::remove(image, ec);
    if (!mount_point.empty()) fs::remove(mount_point, ec);
}

void mount_xfs_loop(xfs_loop_mount& m, const fs::path& dir, uint64_t size) {
    m.image = dir / "xfs.img";
    m.mount_point = dir / "xfs-mount";
    const fs::path out = m.image.string() + ".setup-out";
    const fs::path err = m.image.string() + ".setup-err";
    { std::ofstream create(m.image, std::ios::binary | std::ios::trunc); }
    fs::resize_file(m.image, size);  // sparse: blocks are taken as the file system fills
    run_process({"mkfs.xfs", "-q", "-f", "-m", "reflink=1", m.image.string()}, dir, out, err);
    fs::create_directories(m.mount_point);
    run_process({"mount", "-o", "loop", m.image.string(), m.mount_point.string()}, dir, out, err);
    m.mounted = true;
}

namespace {

// `filefrag -v file`'s listing.
std::string filefrag_listing(const fs::path& file) {
    const fs::path listing = file.string() + ".filefrag";
    run_process({"filefrag", "-v", file.string()}, file.parent_path(), listing, listing.string() + "-err");
    const std::string text = read_text(listing);
    fs::remove(listing);
    fs::remove(listing.string() + "-err");
    return text;
}

// Adds up the extents of a filefrag listing: "File size of NAME is N (B
// blocks of S bytes)", then one line per extent: "idx: logical..end:
// physical..end: length: [expected:] flags".
extent_sharing parse_filefrag(const std::string& text, const fs::path& file) {
    uint64_t block_size = 0;
    extent_sharing s;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (const size_t at = line.find(" blocks of "); at != std::string::npos && block_size == 0) {
            block_size = std::stoull(line.substr(at + 11));
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
        if (fields.size() < 4 || fields[1].find("..") == std::string::npos ||
            fields[0].find_first_not_of(" 0123456789") != std::string::npos)
            continue;
        const uint64_t bytes = std::stoull(fields[3]) * block_size;
        ++s.extents;
        (fields.back().find("shared") != std::string::npos ? s.shared : s.unshared) += bytes;
    }
    if (block_size == 0) throw std::runtime_error("filefrag gave no block size for " + file.string() + ": " + text);
    return s;
}

}  // namespace

extent_sharing extent_sharing_of(const fs::path& file) {
    ::sync();
    return parse_filefrag(filefrag_listing(file), file);
}

}  // namespace vfs_bench
