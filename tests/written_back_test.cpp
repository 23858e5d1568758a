// The new archive on a drive that loses writes: it is written front to back,
// every byte once, so that a driver that loses a write at the start of a
// file after writes further on keeps it whole; and its header block is read
// back before it takes the archive's place, so that a drive that kept
// something else stops the run instead of leaving an archive no reader
// takes. The drives are the file layer's simulation of such drivers, on
// the test's own folder.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_file.h"
#include "rebuild_plan.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_rebuild.h"

using namespace vfs_test;
namespace fs = std::filesystem;
using lost = vfs::output_options::lost_writes;

namespace {

// Large enough for runs that the kernel copies and pieces that go through
// the writer's buffer, and a header block of some records.
test_archive archive_of_many_pieces() {
    std::vector<std::string> contents;
    for (uint32_t k = 0; k < 60; ++k) contents.push_back(byte_pattern(k % 3 == 0 ? 300000 : 700 + 37 * k, k));
    return files_in_sub(contents);
}

// The whole file that `out` holds, read as any reader would.
std::string bytes_of(const vfs::output_file& out) {
    const vfs::input_file in = vfs::reopen_for_reading(out);
    std::string bytes(static_cast<size_t>(in.size()), '\0');
    vfs::read_at(in, 0, std::as_writable_bytes(std::span<char>(bytes.data(), bytes.size())));
    return bytes;
}

}  // namespace

TEST(WrittenBack, ADriveThatLosesWritesKeepsTheArchiveOrStopsTheRun) {
    struct drive_case {
        const char* what;
        lost lose;
        std::string error;  // empty: the rebuild completes with the bytes a rebuild gives anywhere
    };
    const std::vector<drive_case> cases = {
        {"a drive that keeps every write", lost::none, ""},
        {"a drive that loses writes before the end of earlier ones", lost::behind_the_end, ""},
        {"a drive that loses the first write", lost::first,
         "the drive did not keep what was written: the new archive, read back, differs from what was written at "
         "byte 0 (its file system or driver loses writes); check the drive, or move the game to another drive, "
         "and run again"},
    };
    const test_archive original = archive_of_many_pieces();
    const std::string expected = canonical(with_data(original, 4, "the replacement"));
    for (const drive_case& c : cases) {
        for (const bool kernel : {true, false}) {
            for (const bool unnamed : {true, false}) {
                const std::string context = std::string(c.what) + (kernel ? "" : ", through a buffer") +
                                            (unnamed ? "" : ", a named temporary file");
                temp_dir dir;
                write_file(dir / "a.vfs.original", canonical(original));
                write_file(dir / "a/sub/f4.bin", "the replacement");
                const vfs::rebuild_request request = vfs::request_for(vfs::path_to_utf8(dir / "a.vfs"));
                vfs::backup_archive source = vfs::read_source(request);
                vfs::output_file out =
                    vfs::create_output_file(dir / "a.vfs",
                                            {.unnamed = unnamed, .kernel_copy = kernel, .lose_writes = c.lose});
                std::string error;
                try {
                    vfs::rebuild_vfs(source, request, out);
                } catch (const vfs::file_write_error& e) {
                    error = e.what();
                }
                EXPECT_EQ(error, c.error) << context;
                if (c.error.empty()) {
                    EXPECT_TRUE(bytes_of(out) == expected) << context;
                }
            }
        }
    }
}
