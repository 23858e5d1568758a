// What the writer asks of the page cache to tell a backup in memory from
// one on the disk: it must answer alike on every file system, those that
// refuse a read that takes only what memory holds (overlayfs, FUSE)
// included, so that a cold backup is read ahead there too and a warm one
// is not advised about. The test runs wherever TMPDIR lies.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "input_file.h"
#include "test_support.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>
#endif

using namespace vfs_test;

TEST(PageCache, BytesInMemoryAreSo) {
    const std::string bytes = byte_pattern(1000, 2);
    const vfs::input_file f = vfs::memory_input_file(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
    EXPECT_TRUE(vfs::reads_tell_whether_in_memory(f));
    EXPECT_EQ(vfs::in_memory(f, 0, 1000), true);
    EXPECT_EQ(vfs::in_memory(f, 900, 5000), true);
}

#ifdef __linux__
// A file read is in memory; once the system dropped its pages, all of them
// or its second half, it is not, and bytes past its end count as in
// memory. Skipped on a file system in memory (tmpfs), which keeps the
// pages, and where the system cannot tell.
TEST(PageCache, TellsAFileInMemoryFromOneWhosePagesWereDropped) {
    temp_dir dir;
    constexpr size_t size = size_t(1) << 20;
    write_file(dir / "f", byte_pattern(size, 4));
    const vfs::input_file f = vfs::open_input_file(dir / "f");
    std::vector<std::byte> dst(size);
    vfs::read_at(f, 0, dst);
    const std::optional<bool> warm = vfs::in_memory(f, 0, size);
    if (!warm) GTEST_SKIP() << "the system cannot tell here which pages it holds";
    struct statfs fs_info {};
    ASSERT_EQ(::statfs(dir.path.c_str(), &fs_info), 0);
    if (fs_info.f_type == TMPFS_MAGIC || fs_info.f_type == RAMFS_MAGIC)
        GTEST_SKIP() << "a file system in memory (tmpfs) keeps its pages when told to drop them";
    EXPECT_EQ(warm, true);
    EXPECT_EQ(vfs::in_memory(f, size - 10, 1000), true) << "past the end";
    EXPECT_EQ(vfs::in_memory(f, size + 4096, 1000), true) << "wholly past the end";
    for (const off_t dropped_from : {off_t(0), off_t(size / 2)}) {
        const int fd = ::open((dir / "f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ::fdatasync(fd);
        ASSERT_EQ(::posix_fadvise(fd, dropped_from, 0, POSIX_FADV_DONTNEED), 0);
        ::close(fd);
        EXPECT_EQ(vfs::in_memory(f, 0, size), false) << "dropped from byte " << dropped_from;
        EXPECT_EQ(vfs::in_memory(f, 0, 4096), dropped_from != 0) << "dropped from byte " << dropped_from;
        vfs::read_at(f, 0, dst);
        EXPECT_EQ(vfs::in_memory(f, 0, size), true) << "read again after dropped from byte " << dropped_from;
    }
}

// Reads tell whether they waited on ext4; overlayfs and FUSE refuse reads
// that take only what memory holds, and there the writer asks the page
// cache instead. Other file systems are not known here.
TEST(PageCache, ReadsTellWhetherTheyWaitedWhereTheSystemAnswers) {
    temp_dir dir;
    write_file(dir / "f", byte_pattern(5000, 4));
    const vfs::input_file f = vfs::open_input_file(dir / "f");
    struct statfs fs_info {};
    ASSERT_EQ(::statfs(dir.path.c_str(), &fs_info), 0);
    if (fs_info.f_type == EXT4_SUPER_MAGIC) {
        EXPECT_TRUE(vfs::reads_tell_whether_in_memory(f));
    } else if (fs_info.f_type == OVERLAYFS_SUPER_MAGIC || fs_info.f_type == FUSE_SUPER_MAGIC) {
        EXPECT_FALSE(vfs::reads_tell_whether_in_memory(f));
    } else {
        GTEST_SKIP() << "not known here whether this file system answers such reads";
    }
}
#endif
