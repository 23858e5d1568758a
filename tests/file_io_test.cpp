// The read and write loops and the image memory. The OS cuts a single read
// or write of more than about 2 GiB short, so every transfer loops; the
// io_chunk seam caps each call at a few bytes here, which runs the same
// loops as a multi-gigabyte file does without needing one.
#include "file_io.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_io_platform.h"
#include "test_support.h"

using namespace vfs;
using namespace vfs_test;

namespace {

std::string pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 131 + seed * 7 + k / 251) & 0xff);
    return s;
}

std::string as_string(std::span<const std::byte> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string image_text(const image_buffer& image) { return as_string(image.bytes()); }

}  // namespace

TEST(ReadAt, ReadsExactRangesInCappedCalls) {
    temp_dir dir;
    const std::string content = pattern(10007);
    write_file(dir / "f", content);
    input_file f = open_input_file(dir / "f");
    ASSERT_EQ(f.size, content.size());
    struct range {
        uint64_t pos;
        size_t n;
    };
    for (const size_t chunk : {size_t(1), size_t(7), size_t(4096), default_io_chunk}) {
        f.io_chunk = chunk;
        for (const range r : {range{0, 10007}, range{3, 5000}, range{10006, 1}, range{4093, 4100}, range{10007, 0}}) {
            std::vector<std::byte> got(r.n);
            read_at(f, r.pos, got);
            EXPECT_EQ(as_string(got), content.substr(r.pos, r.n)) << "chunk " << chunk << " at " << r.pos;
        }
    }
}

TEST(ReadAt, FileThatShrankAfterOpeningStopsTheLoopWithAnError) {
    temp_dir dir;
    write_file(dir / "f", pattern(1000));
    input_file f = open_input_file(dir / "f");
    f.io_chunk = 7;
    std::filesystem::resize_file(dir / "f", 500);
    std::vector<std::byte> got(1000);
    try {
        read_at(f, 0, got);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ended at byte 500"), std::string::npos) << e.what();
    }
}

TEST(WriteFileAtomically, WritesEverythingInCappedCalls) {
    temp_dir dir;
    for (const size_t n : {size_t(0), size_t(1), size_t(4096), size_t(100003)}) {
        const std::string content = pattern(n, 3);
        const std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(content.data()),
                                           reinterpret_cast<const std::byte*>(content.data()) + n);
        write_file_atomically(dir / "out.vfs", bytes, 4093);
        EXPECT_EQ(read_file(dir / "out.vfs"), content) << n << " bytes";
        EXPECT_EQ(list_dir(dir.path), std::vector<std::string>{"out.vfs"}) << "no temporary file is left";
    }
}

TEST(AppendFile, ReadsTheWholeFileAfterWhatTheImageHolds) {
    temp_dir dir;
    // Around the cap of one call, and past the 64 KiB steps the loop takes
    // once the size read at opening is used up.
    for (const size_t n : {size_t(0), size_t(1), size_t(5), size_t(6), size_t(70001)}) {
        const std::string content = pattern(n, 5);
        write_file(dir / "r.bin", content);
        image_buffer image;
        std::memcpy(grow_image(image, 3), "abc", 3);
        append_file(image, dir / "r.bin", 5);
        EXPECT_EQ(image_text(image), "abc" + content) << n << " bytes";
    }
}

TEST(AppendFile, FailureLeavesTheImageAsItWas) {
    temp_dir dir;
    image_buffer image;
    std::memcpy(grow_image(image, 3), "abc", 3);
    EXPECT_THROW(append_file(image, dir / "missing.bin"), std::runtime_error);
    std::filesystem::create_directory(dir / "folder");
    EXPECT_THROW(append_file(image, dir / "folder"), std::runtime_error);
    EXPECT_EQ(image_text(image), "abc");
}

TEST(ImageBuffer, GrowingKeepsEveryByteAcrossRemaps) {
    // Steps from one byte to several megabytes carry the image over page
    // and huge-page sizes, so it is remapped and moved several times.
    image_buffer image;
    std::string expected;
    size_t step = 1;
    unsigned seed = 0;
    while (image.size < (size_t(24) << 20)) {
        const std::string piece = pattern(step, ++seed);
        std::memcpy(grow_image(image, piece.size()), piece.data(), piece.size());
        expected += piece;
        step = step * 3 + 1;
    }
    ASSERT_EQ(image.size, expected.size());
    EXPECT_GE(image.capacity, image.size);
    EXPECT_TRUE(image_text(image) == expected);
}

TEST(ImageBuffer, ReservedRoomIsUsedWithoutMoving) {
    image_buffer image;
    reserve_image(image, size_t(5) << 20);
    ASSERT_GE(image.capacity, size_t(5) << 20);
    const std::byte* const start = image.data;
    const std::string piece = pattern(size_t(1) << 20);
    for (int k = 0; k < 5; ++k) std::memcpy(grow_image(image, piece.size()), piece.data(), piece.size());
    EXPECT_EQ(image.data, start);
    EXPECT_EQ(image.size, size_t(5) << 20);
    reserve_image(image, 16);  // never shrinks
    EXPECT_EQ(image.size, size_t(5) << 20);
    EXPECT_TRUE(image_text(image).substr(size_t(4) << 20) == piece);
}

TEST(ImageBuffer, AppendedZerosAreZeroWhereBytesWereWrittenBefore) {
    // append_file shortens the image after a short read; the bytes past
    // the end then still hold data, and padding written there must be zero.
    image_buffer image;
    std::memset(grow_image(image, 100), 0xff, 100);
    image.size = 10;
    append_zeros(image, 90);
    append_zeros(image, 0);
    ASSERT_EQ(image.size, 100u);
    EXPECT_EQ(image_text(image), std::string(10, '\xff') + std::string(90, '\0'));
}

TEST(ImageBuffer, MovingHandsTheMemoryOver) {
    image_buffer a;
    std::memcpy(grow_image(a, 5), "hello", 5);
    image_buffer b(std::move(a));
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(image_text(b), "hello");
    image_buffer c;
    std::memcpy(grow_image(c, 3), "old", 3);
    c = std::move(b);
    EXPECT_EQ(image_text(c), "hello");
    EXPECT_EQ(b.data, nullptr);
}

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
    temp_dir dir;
    std::filesystem::create_directory(dir / "folder");
    try {
        rename_by_link(dir / "folder", dir / "other");
        ADD_FAILURE() << "a folder was renamed through a hard link";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("the file system offers neither a rename that keeps what is at the new "
                                             "name nor a hard link for it: Operation not permitted"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}
#endif
