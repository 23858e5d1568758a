// A replacement file that another program writes while the rebuild copies
// it: what was copied is not the file the user put there, half of it may be
// missing, so the run fails with one line and the archive stays as it was.
// A file's length when it was opened is what must be copied.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_rebuild.h"

using namespace vfs_test;
namespace fs = std::filesystem;

TEST(ChangingReplacement, ALengthThatChangesWhileCopiedFails) {
    struct change_case {
        const char* what;
        size_t now;           // the file's length after it was opened (it had 200000 bytes)
        std::string message;  // empty: copied whole
    };
    const std::string path = "data/sub/f0.bin";
    const std::vector<change_case> cases = {
        {"unchanged", 200000, ""},
        {"cut short", 150000,
         "cannot read the replacement file: \"data/sub/f0.bin\": the file ended at byte 150000 while reading 200000 "
         "bytes at byte 0"},
        {"emptied", 0,
         "cannot read the replacement file: \"data/sub/f0.bin\": the file ended at byte 0 while reading 200000 bytes "
         "at byte 0"},
        {"grown", 250000,
         "cannot read the replacement file: \"data/sub/f0.bin\": the file grew past its 200000 bytes while it was "
         "read"},
    };
    for (const change_case& c : cases) {
        for (const bool to_file : {true, false}) {
            for (const bool kernel : {true, false}) {
                const std::string context = std::string(c.what) + (to_file ? ", into a file" : ", into memory") +
                                            (kernel ? "" : ", through a buffer");
                temp_dir dir;
                write_file(dir / "r.bin", byte_pattern(200000, 7));
                const vfs::input_file in = vfs::open_input_file(dir / "r.bin");
                // Another program writes the file after the tool opened it.
                fs::resize_file(dir / "r.bin", c.now);
                std::vector<std::byte> bytes;
                vfs::output_file out = to_file ? vfs::create_output_file(dir / "out.vfs", {.kernel_copy = kernel})
                                               : vfs::memory_output_file(bytes);
                std::string error;
                uint64_t stored = 0;
                try {
                    stored = vfs::store_replacement_file(in, path, out, 16);
                } catch (const std::exception& e) {
                    error = e.what();
                }
                EXPECT_EQ(error, c.message) << context;
                if (c.message.empty()) {
                    EXPECT_EQ(stored, 200000u) << context;
                }
            }
        }
    }
}

#ifdef __linux__
TEST(ChangingReplacement, FilesWhoseLengthLiesAreRefusedEndToEnd) {
    // Kernel files tell a length that is not their content's: the sysfs
    // files say 4096 bytes and hold a line, /proc files say 0. As
    // replacement files they show the tool's checks at work in a real run.
    struct lying_case {
        fs::path file;
        std::string message_part;
    };
    const std::vector<lying_case> cases = {
        {"/sys/kernel/mm/transparent_hugepage/enabled", "\": the file ended at byte "},
        {"/proc/version", "\": the file grew past its 0 bytes while it was read"},
    };
    const std::string original = canonical(files_in_sub({"stored 0", "stored 1"}));
    for (const lying_case& c : cases) {
        std::error_code ec;
        if (!fs::is_regular_file(c.file, ec)) {
            std::cout << "[ skipped  ] " << c.file << " is not here" << std::endl;
            continue;
        }
        for (const bool first_run : {true, false}) {
            const std::string context = c.file.string() + (first_run ? ", first run" : ", later run");
            temp_dir dir;
            write_file(dir / "data.vfs", original);
            if (!first_run) write_file(dir / "data.vfs.original", original);
            fs::create_directories(dir / "data/sub");
            fs::create_symlink(c.file, dir / "data/sub/f1.bin");
            const run_result r = run_tool_in(dir.path);
            EXPECT_EQ(r.status, 1) << context;
            EXPECT_TRUE(is_one_line(r.err)) << context << ": " << r.err;
            EXPECT_EQ(r.err.rfind("insert_into_vfs: data.vfs: cannot read the replacement file: \"data/sub/f1.bin" +
                                      c.message_part,
                                  0),
                      0u)
                << context << ": " << r.err;
            std::vector<std::string> names = {"data", "data.vfs", "data.vfs.original", "insert_into_vfs"};
            if (first_run) names.erase(names.begin() + 2);  // the backup made by the run is gone
            EXPECT_EQ(list_dir(dir.path), names) << context;
            EXPECT_TRUE(read_file(dir / "data.vfs") == original) << context;
        }
    }
}
#endif

// The new block's layout is made before a byte is written, for the length
// each replacement file has then; a file that another program rewrites
// with another length before the rebuild reaches it would not fit the place
// left for it, and the run fails.
TEST(ChangingReplacement, ALengthChangedSinceTheRebuildBeganFails) {
    for (const size_t now : {size_t(2), size_t(3), size_t(40)}) {
        temp_dir dir;
        const std::string archive = vfs::path_to_utf8(dir / "data.vfs");
        // As the tool names it: the replacement folder, then the archived path.
        const std::string replacement = vfs::path_to_utf8(dir / "data") + "/sub/f0.bin";
        write_file(replacement, std::string("new"));
        const std::vector<std::byte> backup = build_vfs(files_in_sub({"first", "second"}));
        std::string error;
        try {
            rebuild_image(backup, archive, [&](const vfs::rebuild_event& e) {
                if (e.what == vfs::rebuild_event::kind::replacing) write_file(replacement, std::string(now, 'x'));
            });
        } catch (const std::exception& e) {
            error = e.what();
        }
        const std::string expected = now == 3 ? ""
                                              : "cannot read the replacement file: \"" + replacement +
                                                    "\": the file is " + std::to_string(now) +
                                                    " bytes long now, where it was 3 bytes when the rebuild began";
        EXPECT_EQ(error, expected) << now;
    }
}
