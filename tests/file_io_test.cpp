// The read, write and copy loops and the output file. The OS cuts a single
// read, write or copy of more than about 2 GiB short, so every transfer
// loops; the io_chunk option caps each call at a few bytes here, which runs the
// same loops as a multi-gigabyte file does without needing one. The
// kernel_copy option runs the copy through memory, as on systems without a
// kernel copy.
#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "file_io_platform.h"
#include "test_support.h"

using namespace vfs;
using namespace vfs_test;

namespace {

std::string as_string(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

TEST(ReadAt, ReadsExactRangesInCappedCalls) {
    temp_dir dir;
    const std::string content = byte_pattern(10007, 1);
    write_file(dir / "f", content);
    struct range {
        uint64_t pos;
        size_t n;
    };
    for (const size_t chunk : {size_t(1), size_t(7), size_t(4096), default_io_chunk}) {
        const input_file f = open_input_file(dir / "f", {.io_chunk = chunk});
        ASSERT_EQ(f.size(), content.size());
        for (const range r : {range{0, 10007}, range{3, 5000}, range{10006, 1}, range{4093, 4100}, range{10007, 0}}) {
            std::vector<std::byte> got(r.n);
            read_at(f, r.pos, got);
            EXPECT_EQ(as_string(got), content.substr(r.pos, r.n)) << "chunk " << chunk << " at " << r.pos;
        }
    }
}

TEST(ReadAt, FileThatShrankAfterOpeningStopsTheLoopWithAnError) {
    temp_dir dir;
    write_file(dir / "f", byte_pattern(1000, 1));
    const input_file f = open_input_file(dir / "f", {.io_chunk = 7});
    std::filesystem::resize_file(dir / "f", 500);
    std::vector<std::byte> got(1000);
    try {
        read_at(f, 0, got);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ended at byte 500"), std::string::npos) << e.what();
    }
}

// Many small ranges read together give what a read of each gives: more
// ranges than one call takes, spread over more than one view of the file,
// in ascending and in any order, some empty.
TEST(ReadRanges, ManyRangesFarApartReadAsEachOnItsOwn) {
    temp_dir dir;
    constexpr uint64_t size = uint64_t(40) << 20;
    std::vector<byte_range> ranges;
    for (uint64_t k = 0; k < 3000; ++k) ranges.push_back({k * (size / 3000) + k % 4093, k % 17});
    write_file(dir / "f", std::string());
    std::filesystem::resize_file(dir / "f", size);
    // Bytes that differ from range to range, in the file's holes.
    {
        std::fstream file(dir / "f", std::ios::in | std::ios::out | std::ios::binary);
        for (const byte_range& r : ranges) {
            file.seekp(static_cast<std::streamoff>(r.pos));
            const std::string bytes = byte_pattern(static_cast<size_t>(r.n), static_cast<uint32_t>(r.pos));
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    std::vector<byte_range> shuffled(ranges.rbegin(), ranges.rend());
    std::swap(shuffled[5], shuffled[2500]);
    const input_file f = open_input_file(dir / "f");
    for (const std::vector<byte_range>* order : {&ranges, &shuffled}) {
        uint64_t total = 0;
        for (const byte_range& r : *order) total += r.n;
        std::vector<std::byte> together(static_cast<size_t>(total));
        read_ranges(f, *order, together.data());
        size_t at = 0;
        for (const byte_range& r : *order) {
            std::vector<std::byte> alone(static_cast<size_t>(r.n));
            read_at(f, r.pos, alone);
            ASSERT_EQ(as_string({together.data() + at, alone.size()}), as_string(alone)) << "range at " << r.pos;
            at += alone.size();
        }
    }
}

// A file shortened after it was opened: the ranges read together meet its
// end, and then each is read on its own, so that the failure names where
// the file ended, as a single read's does.
TEST(ReadRanges, AFileShortenedSinceItWasOpenedNamesWhereItEnded) {
    temp_dir dir;
    write_file(dir / "f", byte_pattern(100000, 3));
    const input_file f = open_input_file(dir / "f");
    std::filesystem::resize_file(dir / "f", 50000);
    const std::vector<byte_range> ranges = {{100, 10}, {30000, 10}, {60000, 10}, {90000, 10}};
    std::vector<std::byte> dst(40);
    try {
        read_ranges(f, ranges, dst.data());
        ADD_FAILURE() << "no error";
    } catch (const file_read_error& e) {
        EXPECT_NE(std::string(e.what()).find("ended at byte 50000 while reading 10 bytes at byte 60000"),
                  std::string::npos)
            << e.what();
    }
}

// A read into several places: each part takes the bytes that follow the
// part before it, parts passed over take none; from a file in calls of
// every size, through scratch buffers as short as the longest part passed
// over and longer, and from memory.
TEST(ReadScattered, EveryPartTakesItsBytesInCallsOfEverySize) {
    temp_dir dir;
    const std::string content = byte_pattern(200000, 9);
    write_file(dir / "f", content);
    // (length, taken): a piece of the file, read or passed over.
    const std::vector<std::pair<size_t, bool>> pieces = {{10, true},    {3, false},  {0, true},   {5000, true},
                                                         {1, false},    {1, true},   {0, false},  {4096, false},
                                                         {70000, true}, {17, false}, {2000, true}};
    const uint64_t pos = 777;
    std::vector<std::byte> bytes(content.size());
    std::memcpy(bytes.data(), content.data(), bytes.size());
    for (const size_t chunk : {size_t(3), size_t(4096), default_io_chunk})
        for (const size_t scratch_size : {size_t(4096), size_t(5000), size_t(1) << 20})
            for (const bool in_memory : {false, true}) {
                const input_file f = in_memory ? memory_input_file(bytes)
                                               : open_input_file(dir / "f", {.io_chunk = chunk});
                std::vector<std::vector<std::byte>> dst;
                std::vector<read_part> parts;
                for (const auto& [n, taken] : pieces) dst.emplace_back(taken ? n : 0);
                for (size_t k = 0; k < pieces.size(); ++k)
                    parts.push_back({pieces[k].second ? dst[k].data() : nullptr, pieces[k].first});
                std::vector<std::byte> scratch(scratch_size);
                read_scattered(f, pos, parts, scratch);
                uint64_t at = pos;
                for (size_t k = 0; k < pieces.size(); at += pieces[k].first, ++k) {
                    if (!pieces[k].second) continue;
                    ASSERT_EQ(as_string(dst[k]), content.substr(at, pieces[k].first))
                        << "part " << k << ", chunk " << chunk << ", scratch " << scratch_size
                        << (in_memory ? ", in memory" : "");
                }
            }
}

TEST(ReadScattered, RefusesWhatDoesNotFitAndNamesWhereAShortenedFileEnded) {
    temp_dir dir;
    write_file(dir / "f", byte_pattern(100000, 3));
    const input_file f = open_input_file(dir / "f");
    std::vector<std::byte> dst(100), scratch(64);
    const std::vector<read_part> passing_over_more = {{dst.data(), 10}, {nullptr, 65}, {dst.data(), 10}};
    EXPECT_THROW(read_scattered(f, 0, passing_over_more, scratch), std::invalid_argument);
    const std::vector<read_part> past_the_end = {{dst.data(), 50}, {nullptr, 10}, {dst.data(), 50}};
    EXPECT_THROW(read_scattered(f, 99900, past_the_end, scratch), file_read_error);
    std::filesystem::resize_file(dir / "f", 50000);
    try {
        read_scattered(f, 49950, past_the_end, scratch);
        ADD_FAILURE() << "no error";
    } catch (const file_read_error& e) {
        EXPECT_NE(std::string(e.what()).find("ended at byte 50000 while reading 110 bytes at byte 49950"),
                  std::string::npos)
            << e.what();
    }
}

#ifdef __linux__
namespace {

// How many of the pages of the file's bytes [from, from + n) the page cache
// holds, as mincore() sees them through a mapping of the file.
size_t pages_in_memory(const std::filesystem::path& path, size_t from, size_t n) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    void* map = ::mmap(nullptr, from + n, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return 0;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((from + n + page - 1) / page);
    const bool known = ::mincore(map, from + n, resident.data()) == 0;
    ::munmap(map, from + n);
    if (!known) return 0;
    size_t count = 0;
    for (size_t k = from / page; k < resident.size(); ++k) count += resident[k] & 1;
    return count;
}

// Tells the system to drop the file's pages from byte `from` on, after
// writing them out.
void drop_pages(const std::filesystem::path& path, off_t from) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    EXPECT_EQ(::posix_fadvise(fd, from, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
}

// Why a read of this file, whose bytes are all in memory, cannot tell here
// whether it found them there; empty where it can. A file system may keep
// its pages whatever it is told (tmpfs: they are the file) or answer no read
// that may not wait (overlayfs, FUSE).
std::string why_memory_cannot_be_told(const std::filesystem::path& path, size_t size) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    if (pages_in_memory(path, 0, size) * page < size) return "the file just written is not all in memory";
    std::vector<std::byte> buffer(page);
    iovec iov{buffer.data(), buffer.size()};
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = fd < 0 ? -1 : ::preadv2(fd, &iov, 1, 0, RWF_NOWAIT);
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (got < 0)
        return std::string("a read that may not wait fails on a file in memory here (") + std::strerror(error) + ")";
    drop_pages(path, 0);
    if (pages_in_memory(path, 0, size) != 0) return "the file system keeps a file's pages that it is told to drop";
    return {};
}

}  // namespace

// A read says whether it waited for the disk: not for a file in memory, but
// for one whose pages, all of them or the second half, the system was told
// to drop (which it does with pages written out). Skipped where the file
// system cannot show the difference.
TEST(ReadScattered, TellsWhetherTheBytesWereInMemory) {
    temp_dir dir;
    constexpr size_t size = size_t(1) << 20;
    write_file(dir / "f", byte_pattern(size, 4));
    if (const std::string why = why_memory_cannot_be_told(dir / "f", size); !why.empty())
        GTEST_SKIP() << why << ": " << dir.path;
    const input_file f = open_input_file(dir / "f");
    std::vector<std::byte> dst(size);
    const read_part all{dst.data(), dst.size()};
    EXPECT_TRUE(read_scattered(f, 0, {&all, 1}, {})) << "all dropped by the check";
    EXPECT_FALSE(read_scattered(f, 0, {&all, 1}, {}));
    for (const off_t dropped_from : {off_t(0), off_t(size / 2)}) {
        drop_pages(dir / "f", dropped_from);
        ASSERT_EQ(pages_in_memory(dir / "f", size_t(dropped_from), size - size_t(dropped_from)), 0u);
        EXPECT_TRUE(read_scattered(f, 0, {&all, 1}, {})) << "dropped from byte " << dropped_from;
        EXPECT_EQ(as_string(dst), byte_pattern(size, 4));
    }
}
#endif

// Both ways a copy can go: by the kernel, and through the buffer used where
// the system has no copy of its own.
constexpr bool copy_ways[] = {true, false};

TEST(OutputFile, WritesAndCopiesInCappedCallsAndCommitsInOneRename) {
    temp_dir dir;
    const std::string source = byte_pattern(300007, 9);
    write_file(dir / "in.bin", source);
    const input_file in = open_input_file(dir / "in.bin");
    for (const bool kernel : copy_ways) {
        for (const size_t chunk : {size_t(4093), default_io_chunk}) {
            write_file(dir / "out.vfs", "the old archive");
            output_file out = create_output_file(dir / "out.vfs", {.io_chunk = chunk, .kernel_copy = kernel});
            // A gap left unwritten reads as zeros; pieces go in any order.
            const std::string head = byte_pattern(100, 4);
            copy_range(in, 5, out, 200, 250000);
            write_at(out, 0, {reinterpret_cast<const std::byte*>(head.data()), head.size()});
            copy_range(in, 0, out, 250200, 0);
            copy_range(in, 300000, out, 250200, 7);
            // Both places equally far from a 4 KiB boundary: the head up to it
            // is copied on its own.
            copy_range(in, 4096 * 3 + 1000, out, 4096 * 64 + 1000, 20000);
            EXPECT_EQ(read_file(dir / "out.vfs"), "the old archive") << "nothing shows before the commit";
            commit_output_file(out, dir / "out.vfs");
            std::string expected = head + std::string(100, '\0') + source.substr(5, 250000) + source.substr(300000);
            expected.resize(4096 * 64 + 1000, '\0');
            expected += source.substr(4096 * 3 + 1000, 20000);
            EXPECT_TRUE(read_file(dir / "out.vfs") == expected) << "kernel " << kernel << ", chunk " << chunk;
            EXPECT_EQ(list_dir(dir.path), (std::vector<std::string>{"in.bin", "out.vfs"})) << "no temporary file";
        }
    }
}

TEST(OutputFile, DroppedWithoutCommitLeavesTheTargetAndNothingElse) {
    temp_dir dir;
    write_file(dir / "out.vfs", "the old archive");
    {
        output_file out = create_output_file(dir / "out.vfs");
        const std::string bytes = byte_pattern(5000, 1);
        write_at(out, 0, {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
        output_file moved = std::move(out);  // the file goes with the move
    }
    EXPECT_EQ(read_file(dir / "out.vfs"), "the old archive");
    EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.vfs"});
}

TEST(OutputFile, TemporaryNameFitsWhereverTheTargetsNameFits) {
    temp_dir dir;
    for (const size_t length : {size_t(200), size_t(230), size_t(255)}) {
        const std::string name = std::string(length - 4, 'n') + ".vfs";
        output_file out = create_output_file(dir / name);
        write_at(out, 0, std::as_bytes(std::span<const char>("x", 1)));
        commit_output_file(out, dir / name);
        EXPECT_EQ(read_file(dir / name), "x") << length << " bytes";
        std::filesystem::remove(dir / name);
    }
}

TEST(CopyRange, ARangePastTheEndOfTheInputIsAnError) {
    temp_dir dir;
    write_file(dir / "in.bin", byte_pattern(1000, 1));
    input_file in = open_input_file(dir / "in.bin");
    for (const bool kernel : copy_ways) {
        std::vector<std::byte> bytes;
        output_file out = memory_output_file(bytes);
        EXPECT_THROW(copy_range(in, 900, out, 0, 101), file_read_error);
        output_file to_file = create_output_file(dir / "out.vfs", {.kernel_copy = kernel});
        std::filesystem::resize_file(dir / "in.bin", 500);  // shrank after it was opened
        try {
            copy_range(in, 0, to_file, 0, 1000);
            FAIL() << "no error";
        } catch (const file_read_error& e) {
            EXPECT_NE(std::string(e.what()).find("ended at byte 500"), std::string::npos) << e.what();
        }
        write_file(dir / "in.bin", byte_pattern(1000, 1));
    }
}

TEST(CopyWholeFile, CopiesToTheRealEndInEveryWay) {
    temp_dir dir;
    // Around the cap of one call and past the buffer a copy through memory
    // uses.
    for (const size_t n : {size_t(0), size_t(1), size_t(5), size_t(6), size_t(70001), size_t(3) << 20}) {
        const std::string content = byte_pattern(n, 5);
        write_file(dir / "r.bin", content);
        for (const bool kernel : copy_ways) {
            const input_file in = open_input_file(dir / "r.bin");
            output_file out = create_output_file(dir / "out.vfs",
                                                 {.io_chunk = n > 100000 ? 65537 : size_t(5), .kernel_copy = kernel});
            // At 4096 the kernel copies; at 3, shifted within the blocks, the
            // buffer does.
            EXPECT_EQ(copy_whole_file(in, out, 3), n);
            EXPECT_EQ(copy_whole_file(in, out, 4096 * 1024), n);
            commit_output_file(out, dir / "r.bin");
            // Nothing written: the file stays empty.
            std::string expected = n == 0 ? "" : std::string(3, '\0') + content;
            if (n != 0) expected.resize(4096 * 1024, '\0');
            EXPECT_TRUE(read_file(dir / "out.vfs") == (n == 0 ? "" : expected + content)) << n << " bytes";
        }
    }
}

TEST(CopyWholeFile, FileThatGrewAfterOpeningIsCopiedWhole) {
    temp_dir dir;
    write_file(dir / "r.bin", byte_pattern(1000, 1));
    const input_file in = open_input_file(dir / "r.bin");
    write_file(dir / "r.bin", byte_pattern(5000, 1));  // the same file, longer now
    for (const bool kernel : copy_ways) {
        output_file out = create_output_file(dir / "out.vfs", {.kernel_copy = kernel});
        EXPECT_EQ(copy_whole_file(in, out, 0), 5000u) << "kernel " << kernel;
        commit_output_file(out, dir / "r.bin");
        EXPECT_EQ(read_file(dir / "out.vfs"), byte_pattern(5000, 1)) << "kernel " << kernel;
    }
    std::vector<std::byte> bytes;
    output_file out = memory_output_file(bytes);
    EXPECT_EQ(copy_whole_file(in, out, 0), 5000u);
    EXPECT_EQ(as_string(bytes), byte_pattern(5000, 1));
}

#ifdef __linux__
TEST(KernelCopy, ARefusalAtTheStartOrPartwayFallsBackToTheSameBytes) {
    // A system that filters the kernel copy (EPERM in many containers), or
    // a pair of files that it cannot copy between, at the first call or
    // after some bytes: the rest goes through memory, and the copy is the
    // same. io_chunk makes the kernel copy go in several calls.
    struct refusal_case {
        int error;
        uint64_t after;
    };
    const std::vector<refusal_case> cases = {
        {EPERM, 0},  {EACCES, 0},    {EBADF, 0},         {ETXTBSY, 0}, {EXDEV, 0},
        {ENOSYS, 0}, {EXDEV, 70001}, {EOPNOTSUPP, 4096}, {EINVAL, 1},
    };
    temp_dir dir;
    const std::string content = byte_pattern(200003, 7);
    write_file(dir / "in.bin", content);
    const input_file in = open_input_file(dir / "in.bin");
    for (const refusal_case& c : cases) {
        const std::string context = std::string(std::strerror(c.error)) + " after " + std::to_string(c.after);
        output_file out =
            create_output_file(dir / "out.vfs", {.io_chunk = 65536, .refuse_kernel_copy = {c.error, c.after}});
        // Places that lie alike within their blocks, which the kernel gets.
        copy_range(in, 5, out, 4096 + 5, content.size() - 5);
        EXPECT_EQ(copy_whole_file(in, out, 50 * 4096), content.size()) << context;
        commit_output_file(out, dir / "in.bin");
        std::string expected = std::string(4096 + 5, '\0') + content.substr(5);
        expected.resize(50 * 4096, '\0');
        EXPECT_TRUE(read_file(dir / "out.vfs") == expected + content) << context;
    }

    // After the kernel has copied part, a refusal is a real failure (a
    // file made immutable meanwhile), not a reason to copy again.
    for (const int error : {EPERM, EACCES, EBADF, ETXTBSY}) {
        output_file out = create_output_file(dir / "out.vfs", {.refuse_kernel_copy = {error, 4096}});
        try {
            copy_range(in, 0, out, 0, content.size());
            FAIL() << std::strerror(error) << ": no error";
        } catch (const file_write_error& e) {
            EXPECT_NE(std::string(e.what()).find(std::strerror(error)), std::string::npos) << e.what();
        }
    }
}
#endif

#ifndef _WIN32
TEST(OutputFile, TakesThePermissionBitsOfTheFileItReplaces) {
    temp_dir dir;
    for (const auto mode : {std::filesystem::perms(0640), std::filesystem::perms(0444), std::filesystem::perms(0604)}) {
        write_file(dir / "like", "x");
        std::filesystem::permissions(dir / "like", mode);
        output_file out = create_output_file(dir / "out.vfs");
        commit_output_file(out, dir / "like");
        EXPECT_EQ(std::filesystem::status(dir / "out.vfs").permissions(), mode);
        std::filesystem::remove(dir / "like");
    }
}

TEST(OutputFile, TakesTheOwnerOfTheFileItReplacesWhereTheUserMay) {
    // Only a privileged user may give a file away.
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    temp_dir dir;
    write_file(dir / "like", "x");
    const uid_t owner = 65534;  // nobody
    const gid_t group = 65534;
    ASSERT_EQ(::chown((dir / "like").c_str(), owner, group), 0);
    output_file out = create_output_file(dir / "out.vfs");
    commit_output_file(out, dir / "like");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "out.vfs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
}

// The new file's writes go on a thread of their own, which the signals on
// which a run undoes its work never reach: their handler runs where the run
// holds them off around its renames, never beside them. The thread that
// starts it keeps its own mask.
TEST(OutputFile, TheWritingThreadHoldsOffTheSignalsThatUndoARun) {
    sigset_t seen;
    sigemptyset(&seen);
    std::jthread quiet = start_quiet_thread([&] { ::pthread_sigmask(SIG_BLOCK, nullptr, &seen); });
    quiet.join();
    sigset_t mine;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_TRUE(sigismember(&seen, sig)) << "signal " << sig;
        EXPECT_FALSE(sigismember(&mine, sig)) << "signal " << sig;
    }
}
#endif

namespace {

using rename_function = rename_outcome (*)(const std::filesystem::path&, const std::filesystem::path&);

void expect_renames_without_replacing(rename_function rename, const std::string& what) {
    temp_dir dir;
    const auto a = dir / "a";
    const auto b = dir / "b";
    write_file(a, "from");
    EXPECT_EQ(rename(a, b), rename_outcome::renamed) << what;
    EXPECT_FALSE(std::filesystem::exists(a)) << what;
    EXPECT_EQ(read_file(b), "from") << what;

    write_file(a, "new");
    EXPECT_EQ(rename(a, b), rename_outcome::target_exists) << what;
    EXPECT_EQ(read_file(a), "new") << what;
    EXPECT_EQ(read_file(b), "from") << what;
#ifndef _WIN32
    // A dangling link is something there as well.
    std::filesystem::create_symlink("nowhere", dir / "link");
    EXPECT_EQ(rename(a, dir / "link"), rename_outcome::target_exists) << what;
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link")) << what;
#endif

    EXPECT_EQ(rename(dir / "missing", dir / "c"), rename_outcome::source_missing) << what;
    EXPECT_FALSE(std::filesystem::exists(dir / "c")) << what;
}

}  // namespace

TEST(RenameWithoutReplacing, NeverReplacesWhatIsThere) {
    expect_renames_without_replacing(rename_without_replacing, "rename_without_replacing");
#ifndef _WIN32
    expect_renames_without_replacing(rename_by_link, "rename_by_link");
#endif
}

#ifndef _WIN32
TEST(RenameWithoutReplacing, TheLinkFallbackRefusesAFolderAndChangesNothing) {
    // A folder has no second name; the claim of the new name that stands in
    // for one is taken back when the folder cannot be renamed onto it.
    temp_dir dir;
    std::filesystem::create_directory(dir / "folder");
    try {
        rename_by_link(dir / "folder", dir / "other");
        ADD_FAILURE() << "a folder was renamed through a hard link";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"" + (dir / "other").string() + "\": Not a directory"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}
#endif
