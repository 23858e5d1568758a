// A read of the archive that fails while the check reads it is never taken
// for damage: what the check cannot read may be an update, so the run
// refuses it with one line and changes nothing. Each read that the check
// makes fails in turn (through a library loaded with LD_PRELOAD), until a
// run makes fewer reads than the one to fail, which rebuilds the archive.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vfs_builder.h"

using namespace vfs_test;
namespace fs = std::filesystem;

namespace {

// A backup whose first file is packed, so that the check compares its
// stored bytes too, and a second file that the mod replaces.
test_archive packed_backup() {
    test_archive a = files_in_sub({"packed", "one", std::string(200000, 'x')});
    a.files[0].unc_size = 20;
    a.files[0].chunk_table = std::vector<int32_t>{6};
    return a;
}

std::map<std::string, std::string> archives_in(const fs::path& dir) {
    return {{"data.vfs", read_file(dir / "data.vfs")}, {"data.vfs.original", read_file(dir / "data.vfs.original")}};
}

}  // namespace

TEST(ReadFailures, EveryReadOfTheCheckThatFailsRefusesTheArchive) {
    if (sanitized_build) GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
    temp_dir dir;
    write_file(dir / "data.vfs.original", canonical(packed_backup()));
    write_file(dir / "data/sub/f1.bin", "the modder's");
    ASSERT_EQ(run_tool_in(dir.path).status, 0);  // the tool's own output beside its backup
    write_file(dir / "data/sub/f1.bin", "the modder's second");
    const fs::path count_file = dir / "reads.txt";
    const auto run_failing = [&](long n) {
        return run_program("/usr/bin/env",
                           {"LD_PRELOAD=" READ_FAILURE_SHIM, "VFS_FAIL_READ=" + std::to_string(n),
                            "VFS_READ_COUNT=" + count_file.string(), "./insert_into_vfs"},
                           dir.path);
    };
    long n = 1;
    for (;; ++n) {
        const std::map<std::string, std::string> before = archives_in(dir.path);
        const run_result r = run_failing(n);
        const long reads = std::stol(read_file(count_file));
        if (reads < n) {
            EXPECT_EQ(r.status, 0) << r.err;  // no read failed: rebuilt
            break;
        }
        EXPECT_EQ(r.status, 1) << "read " << n;
        EXPECT_TRUE(is_one_line(r.err)) << r.err;
        EXPECT_NE(r.err.find("data.vfs cannot be read to check that it was built from data.vfs.original ("),
                  std::string::npos)
            << "read " << n << ": " << r.err;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        EXPECT_TRUE(archives_in(dir.path) == before) << "read " << n;
        EXPECT_EQ(temp_files_in(dir.path), std::vector<std::string>{}) << "read " << n;
        ASSERT_LT(n, 100) << "the check reads the archive in few large reads";
    }
    // The header and records, the chunk tables, the names, the mark, the
    // dictionary compared and the packed file's bytes: each a read.
    EXPECT_GE(n, 5);
    EXPECT_TRUE(read_file(dir / "data.vfs").find("the modder's second") != std::string::npos);
}
