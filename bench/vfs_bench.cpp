// Benchmark of the tool against copying the file: for each archive shape it
// writes the backup, copies the tool beside it as a user would, and then
// runs the tool, `cat backup > copy` and `cp backup copy` in turn, several
// times, on a warm page cache; for F1 and C1 also `dd bs=1M`, a copy through
// memory, and for U1 `cat` plus one read of every replacement file (the
// shape's peer). It prints the median wall times, the medians of the ratios
// tool/cat, tool/cp (and tool/peer), the tool's peak resident memory and
// the archive's metadata (everything but the file data block), which is all
// the tool holds of an archive: stored data never passes through its memory.
//
// Shapes S1 to S4 are laid out as the tool lays out archives; F1 to F3 are
// S1 to S3 laid out as another packer may (pieces in another order than
// the records, at any byte, other bytes between them, more shared data);
// C1 is F1 with the page cache dropped before each command (root only;
// skipped with a line that says why elsewhere); O3 is the tool's own
// rebuild of F3 as the backup; R1 is S1 where every command replaces its
// output of the run before; M2 is S3 with 2,000,000 files, for the memory
// the tool takes at that size; U1 is S3 with 100,000 of its files replaced,
// U2 S3 with 100,000 files in the replacement folder that match none (the
// walk that names unused files, with --before the same shapes by a build
// without it).
//
//   vfs_bench [--shapes S1,S2,...] [--runs N] [--dir DIR] [--tool PATH]
//             [--before PATH] [--scale K] [--keep] [--cold-memory] [--xfs]
//             [--xfs-shapes S1,O3,...] [--memory-limit MIB]
//
// --before also times an earlier build of the tool in the same rounds, so
// that a change is measured before and after on the same machine state:
// on a virtual machine the same command's time moves by a quarter from
// one run of the benchmark to the next, while the ratio of two commands
// timed one right after the other moves far less.
//
// --xfs also runs S1 on an XFS file system with reflinks (a sparse loop
// image below DIR, mounted for the run and removed after it), where the
// kernel can share the backup's extents with the new archive instead of
// copying them, and measures how much of the rebuilt archive is its own;
// --xfs-shapes names other shapes to run there instead of S1.
// --memory-limit rebuilds each shape once more inside a memory cgroup with
// that limit and compares the result with the rebuild without it. Both
// need root.
//
// Before each timed command it also touches and frees as much memory as
// the new file's page cache takes (see warm_memory); --cold-memory leaves
// that out.
//
// Linux only: it runs the commands with fork/exec and reads their peak
// memory from wait4.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "bench_archive.h"
#include "bench_system.h"
#include "input_file.h"
#include "vfs_format.h"

namespace fs = std::filesystem;

namespace {

constexpr double MiB = 1024.0 * 1024.0;
constexpr double GiB = 1024.0 * MiB;

// The XFS image: sparse, so it takes only what S1 and its copies fill.
constexpr uint64_t xfs_image_size = uint64_t(8) << 30;

struct options {
    std::vector<std::string> shapes = vfs_bench::shape_names();
    int runs = 5;
    fs::path dir;
    fs::path tool = INSERT_INTO_VFS_EXE;
    fs::path before;  // an earlier build, timed in the same rounds; empty: none
    uint64_t scale = 1;
    bool keep = false;
    bool warm = true;
    bool xfs = false;
    std::vector<std::string> xfs_shapes = {"S1"};  // the shapes run on XFS with --xfs
    uint64_t memory_limit = 0;                     // bytes; 0: no run under a limit
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads the whole file once, so that every command starts on a warm cache.
void read_through(const fs::path& path) {
    const vfs::input_file f = vfs::open_input_file(path);
    std::vector<std::byte> buf(8 << 20);
    for (uint64_t pos = 0; pos < f.size(); pos += buf.size()) {
        const uint64_t n = std::min<uint64_t>(buf.size(), f.size() - pos);
        vfs::read_at(f, pos, {buf.data(), static_cast<size_t>(n)});
    }
}

// Touches `bytes` of fresh memory and frees it again. Some virtual machines
// hand free guest memory back to their host after a few idle seconds, and
// memory touched again afterwards costs a host fault per page: several
// seconds per gigabyte, far more than the work measured, and it falls on
// whichever command needs fresh memory (here the page cache of the new
// file). Warming that much memory just before each command gives all three
// the memory a machine normally has, as the warm page cache does for the
// backup.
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
    if (fa.size() != fb.size()) return false;
    std::vector<std::byte> ba(8 << 20), bb(8 << 20);
    for (uint64_t pos = 0; pos < fa.size(); pos += ba.size()) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(ba.size(), fa.size() - pos));
        vfs::read_at(fa, pos, {ba.data(), n});
        vfs::read_at(fb, pos, {bb.data(), n});
        if (std::memcmp(ba.data(), bb.data(), n) != 0) return false;
    }
    return true;
}

// Everything of an archive but its file data block: the header block, the
// chunk-table block and the dictionary. This is what the tool reads into
// memory; the data block it only copies from file to file.
uint64_t metadata_size(const fs::path& archive) {
    const vfs::input_file f = vfs::open_input_file(archive);
    const vfs::header_fields h = vfs::read_header_fields(f);
    const uint64_t file_block_offset = vfs::round_up_align(vfs::header_fields_size(h.num_folders, h.num_files));
    return f.size() - (h.chunk_table_offset - file_block_offset);
}

std::string human(double bytes) {
    char buf[32];
    if (bytes >= GiB)
        std::snprintf(buf, sizeof buf, "%.2f GiB", bytes / GiB);
    else if (bytes >= 10 * MiB)
        std::snprintf(buf, sizeof buf, "%.0f MiB", bytes / MiB);
    else if (bytes >= MiB)
        std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / MiB);
    else
        std::snprintf(buf, sizeof buf, "%.0f KiB", bytes / 1024);
    return buf;
}

// One rebuild inside a memory cgroup.
struct limited_run {
    bool ran = false;
    bool completed = false;
    bool same = false;  // the same bytes as the rebuild without the limit
    double seconds = 0;
    double peak_rss = 0;
    vfs_bench::cgroup_usage usage;
    std::string failure;
};

struct shape_result {
    std::string name;  // "S1", or "S1 xfs" on the XFS file system
    double image = 0;
    double metadata = 0;  // of the backup the tool reads
    size_t files = 0;
    double tool = 0, cat = 0, cp = 0, peer = 0;          // median seconds (peer: 0 where not timed)
    double tool_cat = 0, tool_cp = 0, tool_peer = 0;     // medians of the per-round ratios
    double before = 0, before_cat = 0, tool_before = 0;  // with --before: its median, its ratio, the tool's to it
    double peak_rss = 0;                                 // largest over the runs
    bool on_xfs = false;
    vfs_bench::extent_sharing sharing;  // of the rebuilt archive, on XFS
    limited_run limited;
};

limited_run rebuild_under_limit(const options& opt, const fs::path& dir, const fs::path& tool,
                                const fs::path& reference, size_t warm_bytes) {
    const fs::path out = dir / "bench.vfs";
    limited_run l;
    l.ran = true;
    vfs_bench::memory_cgroup group;
    vfs_bench::create_memory_cgroup(group, opt.memory_limit);
    fs::remove(out);
    if (opt.scale == 1) ::sync();
    if (opt.warm) warm_memory(warm_bytes);
    try {
        const vfs_bench::process_result m = vfs_bench::run_process({tool.string(), "bench.vfs"}, dir, "/dev/null",
                                                                   dir / "stderr.txt", vfs_bench::procs_file(group));
        l.completed = true;
        l.seconds = m.seconds;
        l.peak_rss = m.peak_rss;
    } catch (const std::exception& e) {
        vfs_bench::throw_if_stopped();
        l.failure = e.what();
    }
    l.usage = vfs_bench::read_cgroup_usage(group);
    l.same = l.completed && same_content(out, reference);
    fs::remove(out);
    return l;
}

// A shape's folder below base, made afresh, with the tool copied into it as
// a user would; fails when the disk has too little room for the backup and
// one copy at a time (two with the reference rebuild kept for the run under
// a memory limit), with some room to spare.
fs::path prepare_shape_folder(const vfs_bench::bench_shape& shape, const std::string& name, const options& opt,
                              const fs::path& base, bool on_xfs) {
    const fs::path dir = base / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    uint64_t stored = 0;
    for (const vfs_bench::bench_file& f : shape.files) stored += f.size + f.replacement;
    const uint64_t disk_needed = stored * (opt.memory_limit ? 31 : 21) / 10 + (uint64_t(256) << 20);
    if (fs::space(dir).available < disk_needed)
        throw std::runtime_error(name + " needs about " + human(double(disk_needed)) + " of free disk in " +
                                 base.string() + (on_xfs ? "" : " (--dir chooses another place)"));
    fs::copy_file(opt.tool, dir / "insert_into_vfs", fs::copy_options::overwrite_existing);
    if (!opt.before.empty())
        fs::copy_file(opt.before, dir / "insert_into_vfs_before", fs::copy_options::overwrite_existing);
    return dir;
}

// What write_backup wrote, and the size of the backup's metadata.
struct written_backup {
    vfs_bench::written_shape written;
    uint64_t metadata = 0;
};

// Writes the shape's backup, replacement files and expected rebuild into
// dir, and says what it wrote.
written_backup write_backup(const vfs_bench::bench_shape& shape, const std::string& name, const fs::path& dir,
                            bool on_xfs) {
    std::cout << name << (on_xfs ? " on XFS with reflinks" : "") << ": " << shape.description << " ("
              << shape.files.size() << " files, " << shape.folders.size() << " folders)" << std::endl;
    const auto gen_start = std::chrono::steady_clock::now();
    written_backup b;
    b.written = vfs_bench::write_shape(shape, dir / "bench.vfs.original", dir / "bench", dir / "expected.vfs");
    ::sync();
    vfs_bench::throw_if_stopped();
    b.metadata = metadata_size(dir / "bench.vfs.original");
    const vfs_bench::written_shape& w = b.written;
    std::printf("  written: backup %s (metadata %s), %llu replacement files (%s), in %.1f s\n",
                human(double(w.backup_size)).c_str(), human(double(b.metadata)).c_str(),
                static_cast<unsigned long long>(w.replaced_files), human(double(w.replaced_bytes)).c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - gen_start).count());
    std::fflush(stdout);
    return b;
}

// One untimed run that checks the result: byte for byte the archive that
// the format's rules make of the backup (worked out by the benchmark
// itself), and readable.
void check_rebuild(const vfs_bench::bench_shape& shape, const std::string& name, const fs::path& dir,
                   const vfs_bench::written_shape& w) {
    const fs::path out_tool = dir / "bench.vfs";
    const fs::path expected = dir / "expected.vfs";
    vfs_bench::run_process({(dir / "insert_into_vfs").string(), "bench.vfs"}, dir, "/dev/null", dir / "stderr.txt");
    if (fs::file_size(out_tool) != w.expected_image_size)
        throw std::runtime_error(name + ": the rebuilt archive has " + std::to_string(fs::file_size(out_tool)) +
                                 " bytes, expected " + std::to_string(w.expected_image_size));
    if (!same_content(out_tool, w.expected_is_backup ? dir / "bench.vfs.original" : expected))
        throw std::runtime_error(name + ": the rebuilt archive differs from the expected one");
    fs::remove(expected);
    const vfs::input_file rebuilt = vfs::open_input_file(out_tool);
    if (vfs::parse_vfs_file_with_folders(rebuilt).files.size() != shape.files.size())
        throw std::runtime_error(name + ": the rebuilt archive does not read back");
}

// What a timed command stands for in the figures.
enum command_role { tool_cmd, cat_cmd, cp_cmd, peer_cmd, before_cmd, role_count };

// A timed command: what it runs, where its standard output goes, and the
// file it makes, deleted before and after it runs (unless it replaces it).
struct command {
    command_role role;
    std::vector<std::string> argv;
    fs::path out;
    fs::path removed;
};

// The tool, cat, cp and, for the shapes that time it, their peer, in this order,
// and the earlier build with --before.
using command_set = std::vector<command>;

// The timed commands in a shape's folder.
command_set timed_commands(const fs::path& dir, const vfs_bench::bench_shape& shape, bool with_before) {
    const fs::path null = "/dev/null";
    const fs::path out_cat = dir / "copy_cat.vfs";
    // Over an existing copy, cat's output is emptied by the shell that runs
    // it, inside the timed process, as `cat backup > copy` does: emptying a
    // large file costs as much as the tool's removal of its old archive.
    // Where nothing is there, the launcher opens cat's output itself.
    const command over_copy = {cat_cmd,
                               {"/bin/sh", "-c", "exec /bin/cat bench.vfs.original > " + out_cat.filename().string()},
                               null,
                               out_cat};
    command_set commands = {
        {tool_cmd, {(dir / "insert_into_vfs").string(), "bench.vfs"}, null, dir / "bench.vfs"},
        shape.replacing_run ? over_copy : command{cat_cmd, {"/bin/cat", "bench.vfs.original"}, out_cat, out_cat},
        {cp_cmd, {"/bin/cp", "bench.vfs.original", "copy_cp.vfs"}, null, dir / "copy_cp.vfs"},
    };
    // dd reads each MiB into a buffer of its own and writes it out again,
    // as the tool does with the pieces of a foreign layout, where cat and
    // cp let the kernel copy. It empties an existing copy itself.
    if (shape.with_dd)
        commands.push_back({peer_cmd,
                            {"/bin/dd", "if=bench.vfs.original", "of=copy_dd.vfs", "bs=1M", "status=none"},
                            null,
                            dir / "copy_dd.vfs"});
    // A large mod's floor: the backup copied as cat copies it, and every
    // replacement file read once (tar reads each file of the folder whole).
    if (shape.with_read_peer)
        commands.push_back({peer_cmd,
                            {"/bin/sh", "-c",
                             "/bin/cat bench.vfs.original > copy_peer.vfs && /bin/tar cf - bench | /bin/cat > "
                             "/dev/null"},
                            null,
                            dir / "copy_peer.vfs"});
    // The earlier build makes (and, in a replacing run, replaces) the same
    // archive as the tool.
    if (with_before)
        commands.push_back(
            {before_cmd, {(dir / "insert_into_vfs_before").string(), "bench.vfs"}, null, dir / "bench.vfs"});
    return commands;
}

// A replacing run starts with the outputs in place: the tool's from the
// checked rebuild (copied back from the reference, where the run under a
// memory limit keeps it), the copies made once here.
void place_first_outputs(const command_set& commands, const fs::path& dir, const options& opt) {
    if (opt.memory_limit) fs::copy_file(dir / "reference.vfs", dir / "bench.vfs");
    for (const command& c : commands)
        if (c.role != tool_cmd && c.role != before_cmd) vfs_bench::run_process(c.argv, dir, c.out, dir / "stderr.txt");
}

// The timed runs of each command, by role.
struct timed_runs {
    std::vector<double> times[role_count];
    std::vector<double> tool_cat, tool_cp, tool_peer, before_cat, tool_before;
    double peak = 0;
};

// One round's results, by role (those of commands not timed stay empty).
using round_results = std::array<vfs_bench::process_result, role_count>;

// The ratios of one round, and its line.
void note_round(timed_runs& t, const round_results& m, int round) {
    const double tool = m[tool_cmd].seconds;
    t.tool_cat.push_back(tool / m[cat_cmd].seconds);
    t.tool_cp.push_back(tool / m[cp_cmd].seconds);
    t.peak = std::max(t.peak, m[tool_cmd].peak_rss);
    std::printf("  run %d: tool %.3f s (%s), cat %.3f s, cp %.3f s", round + 1, tool,
                human(m[tool_cmd].peak_rss).c_str(), m[cat_cmd].seconds, m[cp_cmd].seconds);
    if (!t.times[peer_cmd].empty()) {
        t.tool_peer.push_back(tool / m[peer_cmd].seconds);
        std::printf(", peer %.3f s", m[peer_cmd].seconds);
    }
    if (!t.times[before_cmd].empty()) {
        t.before_cat.push_back(m[before_cmd].seconds / m[cat_cmd].seconds);
        t.tool_before.push_back(tool / m[before_cmd].seconds);
        std::printf(", before %.3f s (%s)", m[before_cmd].seconds, human(m[before_cmd].peak_rss).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Drops the page cache before a command of a cold shape, and checks that
// the backup has left it.
void drop_page_cache_of(const fs::path& backup) {
    vfs_bench::drop_page_cache();
    if (const uint64_t left = vfs_bench::cached_pages(backup); left > 0)
        throw std::runtime_error("the page cache was dropped, but " + std::to_string(left) + " pages of " +
                                 backup.string() + " are still in it");
}

// Runs the commands opt.runs times each, rotating their order so that no
// command always runs first, and reversing it every other round, so that
// each follows each about as often (a command that follows another pays
// for what that one left behind, such as the removal of its output in a
// replacing run), and prints each round. A cold shape drops the page
// cache before each command.
timed_runs time_commands(const command_set& commands, const options& opt, const fs::path& dir,
                         const vfs_bench::bench_shape& shape, size_t warm_bytes) {
    const fs::path err = dir / "stderr.txt";
    timed_runs t;
    const size_t n = commands.size();
    for (int r = 0; r < opt.runs; ++r) {
        round_results m{};
        for (size_t j = 0; j < n; ++j) {
            const command& c = commands[r % 2 == 0 ? (size_t(r) + j) % n : (size_t(r) + n - 1 - j) % n];
            if (!shape.replacing_run) fs::remove(c.removed);
            if (shape.cold_cache)
                drop_page_cache_of(dir / "bench.vfs.original");
            else if (opt.scale == 1)
                ::sync();
            if (opt.warm) warm_memory(warm_bytes);
            m[c.role] = vfs_bench::run_process(c.argv, dir, c.out, err);
            if (!shape.replacing_run) fs::remove(c.removed);
            t.times[c.role].push_back(m[c.role].seconds);
        }
        note_round(t, m, r);
    }
    return t;
}

void print_limited_run(const limited_run& l, const options& opt) {
    if (l.completed)
        std::printf("  under a %s memory limit: tool %.3f s (%s), cgroup peak %s, limit reached %llu times; %s\n",
                    human(double(opt.memory_limit)).c_str(), l.seconds, human(l.peak_rss).c_str(),
                    human(double(l.usage.peak)).c_str(), static_cast<unsigned long long>(l.usage.limit_hits),
                    l.same ? "same bytes as without the limit" : "DIFFERENT bytes from the run without the limit");
    else
        std::printf("  under a %s memory limit: did not complete: %s\n", human(double(opt.memory_limit)).c_str(),
                    l.failure.c_str());
    std::fflush(stdout);
}

// The medians of the timed runs, into the shape's result.
void set_medians(shape_result& res, const timed_runs& t) {
    res.tool = median(t.times[tool_cmd]);
    res.cat = median(t.times[cat_cmd]);
    res.cp = median(t.times[cp_cmd]);
    res.tool_cat = median(t.tool_cat);
    res.tool_cp = median(t.tool_cp);
    res.peak_rss = t.peak;
    if (!t.tool_peer.empty()) {
        res.peer = median(t.times[peer_cmd]);
        res.tool_peer = median(t.tool_peer);
    }
    if (t.tool_before.empty()) return;
    res.before = median(t.times[before_cmd]);
    res.before_cat = median(t.before_cat);
    res.tool_before = median(t.tool_before);
}

// Writes the shape into its folder below base, checks one rebuild, times
// the commands, rebuilds once more under the memory limit if one is given,
// and removes the folder unless it is kept.
shape_result run_shape(const vfs_bench::bench_shape& shape, const options& opt, const fs::path& base, bool on_xfs) {
    const std::string& name = shape.name;
    const fs::path dir = prepare_shape_folder(shape, name, opt, base, on_xfs);
    const written_backup b = write_backup(shape, name, dir, on_xfs);
    read_through(dir / "bench.vfs.original");
    check_rebuild(shape, name, dir, b.written);

    shape_result res;
    res.name = on_xfs ? name + " xfs" : name;
    res.on_xfs = on_xfs;
    res.image = double(b.written.expected_image_size);
    res.metadata = double(b.metadata);
    res.files = shape.files.size();
    // How much of the rebuilt archive the file system shares with the
    // backup instead of holding it twice.
    if (on_xfs) res.sharing = vfs_bench::extent_sharing_of(dir / "bench.vfs");
    // The run under a memory limit is compared with this rebuild.
    const fs::path reference = dir / "reference.vfs";
    if (opt.memory_limit) fs::rename(dir / "bench.vfs", reference);

    const command_set commands = timed_commands(dir, shape, !opt.before.empty());
    if (shape.replacing_run) place_first_outputs(commands, dir, opt);
    // The new file's page cache, with room to spare.
    const auto warm_bytes = static_cast<size_t>(b.written.expected_image_size + (256 << 20));
    set_medians(res, time_commands(commands, opt, dir, shape, warm_bytes));
    if (opt.memory_limit) {
        res.limited = rebuild_under_limit(opt, dir, dir / "insert_into_vfs", reference, warm_bytes);
        print_limited_run(res.limited, opt);
        fs::remove(reference);
    }
    if (!opt.keep) fs::remove_all(dir);
    return res;
}

// Whether the page cache can be dropped here (trying it once); where it
// cannot, says so and why in one line.
bool page_cache_can_be_dropped(const std::string& name) {
    try {
        vfs_bench::drop_page_cache();
        return true;
    } catch (const std::exception& e) {
        std::printf("%s: skipped, the page cache cannot be dropped here (%s; that needs root)\n", name.c_str(),
                    e.what());
        std::fflush(stdout);
        return false;
    }
}

// Runs one shape below base, and removes what it wrote there when it fails.
// A cold shape is skipped where the page cache cannot be dropped.
void run_one(const std::string& name, const options& opt, const fs::path& base, bool on_xfs,
             std::vector<shape_result>& results) {
    const vfs_bench::bench_shape shape = vfs_bench::make_shape(name, opt.scale);
    if (shape.cold_cache && !page_cache_can_be_dropped(name)) return;
    try {
        results.push_back(run_shape(shape, opt, base, on_xfs));
    } catch (...) {
        if (!opt.keep) fs::remove_all(base / name);
        throw;
    }
}

const char* const usage =
    "usage: vfs_bench [--shapes S1,S2,S3,S4,F1,C1,F2,F3,O3,R1,R1C,M2,U1,U2] [--runs N] [--dir DIR]\n"
    "                 [--tool PATH] [--before PATH] [--scale K] [--keep] [--cold-memory] [--xfs]\n"
    "                 [--xfs-shapes S1,O3,...] [--memory-limit MIB]\n"
    "  --before PATH       also time PATH, an earlier build of the tool, in the same rounds, and print\n"
    "                      both side by side with the medians of the per-round ratios after/before\n"
    "  --xfs               also run S1 on an XFS file system with reflinks: a sparse 8 GiB loop image below\n"
    "                      DIR, mounted for the run and removed after it (root; mkfs.xfs from xfsprogs)\n"
    "  --xfs-shapes LIST   --xfs with these shapes on XFS instead of S1 (O3: the tool's own output of a\n"
    "                      million small files as the backup)\n"
    "  --memory-limit MIB  rebuild each shape once more inside a memory cgroup limited to MIB MiB and\n"
    "                      compare the result with the rebuild without the limit (root; cgroup v1 or v2)";

options parse_options(int argc, char** argv) {
    options opt;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        const bool has_value = k + 1 < argc;
        if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--cold-memory") {
            opt.warm = false;
        } else if (a == "--xfs") {
            opt.xfs = true;
        } else if (a == "--xfs-shapes" && has_value) {
            opt.xfs = true;
            opt.xfs_shapes.clear();
            std::stringstream list(argv[++k]);
            for (std::string s; std::getline(list, s, ',');) opt.xfs_shapes.push_back(s);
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
        } else if (a == "--before" && has_value) {
            opt.before = fs::absolute(argv[++k]);
        } else if (a == "--scale" && has_value) {
            opt.scale = std::max<uint64_t>(1, std::stoull(argv[++k]));
        } else if (a == "--memory-limit" && has_value) {
            opt.memory_limit = std::stoull(argv[++k]) << 20;
            if (opt.memory_limit == 0) throw std::runtime_error(usage);
        } else {
            throw std::runtime_error(usage);
        }
    }
    for (const std::string& s : opt.shapes) (void)vfs_bench::make_shape(s, 1000000);  // unknown names fail here
    for (const std::string& s : opt.xfs_shapes) (void)vfs_bench::make_shape(s, 1000000);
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

const char* yes_no(bool yes) { return yes ? "yes" : "NO"; }

// v as printf's fmt prints it where there is a figure, "-" where there is none.
std::string figure_or_dash(bool have, const char* fmt, double v) {
    if (!have) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// The table of every shape's figures.
void print_table(const std::vector<shape_result>& results) {
    std::printf("\n%-7s %9s %8s %8s %8s %8s %9s %8s %9s %9s %8s %8s\n", "shape", "image", "files", "tool s", "cat s",
                "cp s", "tool/cat", "tool/cp", "peak RSS", "metadata", "peer s", "tool/peer");
    for (const shape_result& r : results)
        std::printf("%-7s %9s %8zu %8.3f %8.3f %8.3f %9.2f %8.2f %9s %9s %8s %8s\n", r.name.c_str(),
                    human(r.image).c_str(), r.files, r.tool, r.cat, r.cp, r.tool_cat, r.tool_cp,
                    human(r.peak_rss).c_str(), human(r.metadata).c_str(),
                    figure_or_dash(r.peer > 0, "%.3f", r.peer).c_str(),
                    figure_or_dash(r.peer > 0, "%.2f", r.tool_peer).c_str());
    std::printf("\nTimes are medians; tool/cat, tool/cp and tool/peer are medians of the per-run ratios. R1: tool\n"
                "and cat both over the output of the run before. C1: the page cache dropped before each command.\n"
                "metadata: the backup's header block, chunk tables and dictionary, all that the tool holds of an\n"
                "archive in memory. peer: F1 and C1 `dd bs=1M`, a copy through memory; U1 `cat backup > copy`\n"
                "plus one read of every replacement file (`tar cf - bench | cat > /dev/null`).\n");
}

// How much of each archive rebuilt on XFS is its own, and how much shared
// with the backup.
void print_xfs_sharing(const std::vector<shape_result>& results) {
    for (const shape_result& r : results) {
        if (!r.on_xfs) continue;
        const double share = double(r.sharing.unshared) / r.image;
        std::printf("\n%s: the rebuilt archive has %s (%.1f %%) in extents of its own, %s shared\n", r.name.c_str(),
                    human(double(r.sharing.unshared)).c_str(), 100.0 * share, human(double(r.sharing.shared)).c_str());
    }
}

// The table of the rebuilds under the memory limit, beside the times without it.
void print_limited_runs(const std::vector<shape_result>& results, const options& opt) {
    std::printf("\nUnder a memory limit of %s (a memory cgroup around the tool; the rebuild must complete and\n"
                "give the same bytes as without the limit):\n",
                human(double(opt.memory_limit)).c_str());
    std::printf("%-7s %9s %9s %8s %9s %12s %11s %9s\n", "shape", "completed", "same", "tool s", "peak RSS",
                "cgroup peak", "limit hits", "unlimited");
    for (const shape_result& r : results) {
        const limited_run& l = r.limited;
        if (!l.ran) continue;
        // A rebuild that did not complete has no time, memory or bytes to show.
        std::printf("%-7s %9s %9s %8s %9s %12s %11llu %8.3fs\n", r.name.c_str(), yes_no(l.completed),
                    l.completed ? yes_no(l.same) : "-", figure_or_dash(l.completed, "%.3f", l.seconds).c_str(),
                    l.completed ? human(l.peak_rss).c_str() : "-", human(double(l.usage.peak)).c_str(),
                    static_cast<unsigned long long>(l.usage.limit_hits), r.tool);
        if (!l.completed) std::printf("        %s\n", l.failure.c_str());
    }
}

// The table of the tool beside the earlier build.
void print_before_and_after(const std::vector<shape_result>& results, const options& opt) {
    std::printf("\nBefore (%s) and after (%s):\n", opt.before.string().c_str(), opt.tool.string().c_str());
    std::printf("%-7s %9s %9s %11s %10s %13s\n", "shape", "before s", "after s", "before/cat", "after/cat",
                "after/before");
    for (const shape_result& r : results)
        std::printf("%-7s %9.3f %9.3f %11.2f %10.2f %13.2f\n", r.name.c_str(), r.before, r.tool, r.before_cat,
                    r.tool_cat, r.tool_before);
    std::printf("Times are medians; the ratios are medians of the per-round ratios.\n");
}

void print_results(const std::vector<shape_result>& results, const options& opt) {
    print_table(results);
    if (!opt.before.empty()) print_before_and_after(results, opt);
    print_xfs_sharing(results);
    if (opt.memory_limit) print_limited_runs(results, opt);
}

// Where the benchmark runs, how, and on which kernel.
void print_banner(const options& opt) {
    struct utsname host {};
    ::uname(&host);
    std::cout << "insert_into_vfs benchmark in " << opt.dir.string() << "; " << opt.runs << " runs per shape"
              << (opt.warm ? "; memory warmed before each command" : "; cold memory")
              << (opt.scale > 1 ? "; sizes divided by " + std::to_string(opt.scale) : std::string()) << "\n"
              << "kernel " << host.release
              << ", transparent huge pages: " << first_line("/sys/kernel/mm/transparent_hugepage/enabled") << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], vfs_bench::launch_option) == 0) return vfs_bench::launch(argv + 2);
    options opt;
    try {
        vfs_bench::block_stop_signals();
        opt = parse_options(argc, argv);
        print_banner(opt);
        fs::create_directories(opt.dir);
        std::vector<shape_result> results;
        for (const std::string& name : opt.shapes) run_one(name, opt, opt.dir, false, results);
        if (opt.xfs) {
            vfs_bench::xfs_loop_mount xfs;
            vfs_bench::mount_xfs_loop(xfs, opt.dir, xfs_image_size);
            for (const std::string& name : opt.xfs_shapes) run_one(name, opt, xfs.mount_point, true, results);
        }
        if (!opt.keep) fs::remove(opt.dir);
        print_results(results, opt);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "vfs_bench: " << e.what() << std::endl;
        std::error_code ec;
        if (!opt.keep && !opt.dir.empty()) fs::remove(opt.dir, ec);  // when the failing shape left it empty
        return 1;
    }
}
