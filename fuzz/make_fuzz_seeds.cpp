// Writes the seed corpus of the fuzz targets into the folder given as the
// only argument: small archives made by the tests' archive builder, one for
// each shape of the format worth starting from.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "sample_archive.h"
#include "vfs_builder.h"

using namespace vfs_test;

namespace {

std::vector<std::pair<std::string, test_archive>> seeds() {
    std::vector<std::pair<std::string, test_archive>> out;
    out.emplace_back("sample", sample_archive());
    out.emplace_back("empty", test_archive{});
    {
        test_archive a;
        a.folders = {{.name = "assets"}};
        out.emplace_back("one_folder", a);
    }
    {
        // Shared data: one group of two records, one record of the same
        // offset with another unc_size, one empty record, ids out of order.
        test_archive a;
        a.folders = {{.name = ""}, {.name = "maps", .parent_id = 0}};
        a.files = {{.name = "p", .folder_id = 1, .data = "shared bytes of p and r", .file_id = 2},
                   {.name = "q", .folder_id = 0, .data = "q's own data", .file_id = 0},
                   {.name = "r", .folder_id = 1, .offset = 0, .cmp_size = 23, .file_id = 1},
                   {.name = "s", .folder_id = 1, .offset = 0, .cmp_size = 5, .unc_size = 99, .file_id = 3},
                   {.name = "empty", .folder_id = 0, .file_id = 4}};
        out.emplace_back("groups", a);
    }
    {
        // Tables read only because chunk_table_size counts its own 4 bytes,
        // the last one empty; odd header_size and version; non-zero
        // alignment bytes; gaps between the regions; bytes after the names.
        test_archive a;
        a.header_size = 99;
        a.version = 7;
        a.alignment_byte = 0xAA;
        a.folders = {{.name = "root", .crc = 5, .first_child = 1, .num_children = 1, .unk0 = 3, .num_files = 2}};
        a.files = {{.name = "x.bin", .data = std::string(40, 'x'), .chunk_table = std::vector<int32_t>{-20, -20}},
                   {.name = "y.bin", .data = "", .chunk_table = std::vector<int32_t>{}}};
        a.chunk_table_size = 4 + 12 + 4;
        a.gap_before_chunk_tables = "gap!";
        a.gap_before_dictionary = "more gap";
        a.trailing = "trailing bytes";
        out.emplace_back("quirks", a);
    }
    {
        // A chain of folders with UTF-8 names, and a second root.
        test_archive a;
        a.folders = {{.name = "r\xC3\xA9pertoire"}};
        for (int k = 1; k < 12; ++k) a.folders.push_back({.name = "d" + std::to_string(k), .parent_id = k - 1});
        a.folders.push_back({.name = "\xE2\x82\xAC"});
        a.files = {{.name = "deep.txt", .folder_id = 11, .data = "deep"},
                   {.name = "other.txt", .folder_id = 12, .data = "other root"}};
        out.emplace_back("deep", a);
    }
    {
        // Data in several 16-byte multiples, and unsafe names the rebuild
        // keeps as stored.
        test_archive a;
        a.folders = {{.name = ""}, {.name = "..", .parent_id = 0}};
        a.files = {{.name = "sixteen", .folder_id = 0, .data = std::string(16, 's')},
                   {.name = "up", .folder_id = 1, .data = std::string(33, 'u')},
                   {.name = "con", .folder_id = 0, .data = std::string(1, 'c')}};
        out.emplace_back("unsafe_names", a);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_fuzz_seeds FOLDER\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    for (const auto& [name, archive] : seeds()) {
        const std::string bytes = to_string(build_vfs(archive));
        std::ofstream(dir / (name + ".vfs"), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    return 0;
}
