// The small archive bundled as the README's sample, described once for the
// test that keeps the bundled copy in step and for the end-to-end tests.
#pragma once

#include "vfs_builder.h"

namespace vfs_test {

inline test_archive sample_archive() {
    test_archive a;
    a.folders = {{.name = ""}, {.name = "text", .parent_id = 0}, {.name = "images", .parent_id = 0}};
    std::string logo(1000, '\0');
    for (size_t k = 0; k < logo.size(); ++k) logo[k] = static_cast<char>(k * 31 + 7);
    a.files = {{.name = "readme.txt", .folder_id = 0, .data = "This is the archived readme.\n"},
               {.name = "greeting.txt", .folder_id = 1, .data = "Hello from the archive!\n"},
               {.name = "logo.bin", .folder_id = 2, .data = logo}};
    return a;
}

inline const char* sample_replacement_inner_path() { return "/text/greeting.txt"; }
inline const char* sample_replacement_content() { return "Hello from a replacement file!\n"; }

}  // namespace vfs_test
