// What the benchmark needs from the system around it (Linux): running a
// command and reading its peak memory, stopping cleanly on Ctrl-C, dropping
// the page cache, a memory cgroup that limits one command, an XFS file
// system with reflinks on a loop image, and how much of a file shares its
// extents with other files. Dropping the cache, the cgroup and the mount
// need root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vfs_bench {

// Blocks SIGINT, SIGTERM and SIGHUP in the benchmark, so that a stop request
// waits until throw_if_stopped() turns it into an exception and everything
// set up is taken down on the way out. Commands the benchmark runs get the
// signals as usual (Ctrl-C stops the command and then the benchmark).
void block_stop_signals();

// Throws when a stop signal is pending.
void throw_if_stopped();

struct process_result {
    double seconds = 0;
    double peak_rss = 0;  // bytes, from wait4
};

// The first argument that makes the benchmark's program a launcher: it
// runs the command that follows as its child and reports on descriptor 3
// how that child ended, its wall time and its peak memory (see run_process).
inline constexpr const char* launch_option = "--launch-measured";

// The launcher's part; argv is the command, ending in nullptr. Returns the
// launcher's exit status.
int launch(char** argv);

// Runs argv (argv[0] a path or a name looked up in PATH) in cwd with
// standard input from /dev/null, standard output into out_path and standard
// error into err_path, through the launcher: the time is from the
// launcher's fork of the command to its exit, the peak memory the
// command's own. With a cgroup_procs file, the child writes its process id
// into it before it starts the launcher, so the command runs inside that
// cgroup from its first instruction. Throws when the command does not exit
// with status 0, with its error output in the message.
process_result run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           const std::filesystem::path& out_path, const std::filesystem::path& err_path,
                           const std::filesystem::path& cgroup_procs = {});

// Writes every dirty page back (sync) and then drops the whole machine's
// clean page cache, directory entries and inodes (3 into
// /proc/sys/vm/drop_caches), so that the next command reads its files, its
// program and its libraries from the disk. Throws, saying why, where this
// process may not: that takes root, and a container may refuse root too.
void drop_page_cache();

// How many of the file's pages are in the page cache (mincore over a
// mapping of the file, which reads none of it in).
uint64_t cached_pages(const std::filesystem::path& file);

// A memory cgroup below the benchmark's own, removed again when this goes
// out of scope. On cgroup v2 (/sys/fs/cgroup is cgroup2) the limit is
// memory.max; on v1 (/sys/fs/cgroup/memory) memory.limit_in_bytes. The
// limit counts the command's own memory and the page cache it fills.
struct memory_cgroup {
    std::filesystem::path dir;
    int version = 0;  // 1 or 2

    memory_cgroup() = default;
    memory_cgroup(const memory_cgroup&) = delete;
    memory_cgroup& operator=(const memory_cgroup&) = delete;
    ~memory_cgroup();
};

// Creates the group (named after this process) with a limit of limit_bytes.
void create_memory_cgroup(memory_cgroup& g, uint64_t limit_bytes);

// The file a process id is written into to move that process into g.
std::filesystem::path procs_file(const memory_cgroup& g);

struct cgroup_usage {
    uint64_t peak = 0;        // bytes charged to the group at most (0: the kernel does not say)
    uint64_t limit_hits = 0;  // how often a charge met the limit and memory had to be reclaimed first
};

cgroup_usage read_cgroup_usage(const memory_cgroup& g);

// A sparse image file formatted as XFS with reflinks and mounted through a
// loop device; unmounted and deleted when this goes out of scope.
struct xfs_loop_mount {
    std::filesystem::path image;
    std::filesystem::path mount_point;
    bool mounted = false;

    xfs_loop_mount() = default;
    xfs_loop_mount(const xfs_loop_mount&) = delete;
    xfs_loop_mount& operator=(const xfs_loop_mount&) = delete;
    ~xfs_loop_mount();
};

// Makes dir/xfs.img (size bytes, sparse), formats it with mkfs.xfs -m
// reflink=1 and mounts it on dir/xfs-mount.
void mount_xfs_loop(xfs_loop_mount& m, const std::filesystem::path& dir, uint64_t size);

struct extent_sharing {
    uint64_t shared = 0;    // bytes in extents that other files share too
    uint64_t unshared = 0;  // bytes in extents of this file alone
    uint64_t extents = 0;
};

// Reads the file's extents with `filefrag -v` (after a sync, so that every
// extent is allocated) and adds up their lengths by the "shared" flag.
extent_sharing extent_sharing_of(const std::filesystem::path& file);

}  // namespace vfs_bench
