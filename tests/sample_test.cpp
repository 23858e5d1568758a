#include <gtest/gtest.h>

#include "sample_archive.h"
#include "test_support.h"

// The archive bundled for the README's first command is the one described
// in sample_archive.h, and its replacement file is in place.
TEST(BundledSample, MatchesItsDescription) {
    const std::filesystem::path sample_dir = SAMPLE_DIR;
    EXPECT_EQ(vfs_test::read_file(sample_dir / "data.vfs"),
              vfs_test::to_string(vfs_test::build_vfs(vfs_test::sample_archive())));
    EXPECT_EQ(vfs_test::read_file(sample_dir / ("data" + std::string(vfs_test::sample_replacement_inner_path()))),
              vfs_test::sample_replacement_content());
}
