// Archives for the benchmark: the four shapes it measures, written
// straight to disk with the project's own layout helpers. Nothing is built
// in memory at full size, so a shape of several gigabytes costs no more
// memory than its records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vfs_bench {

struct bench_folder {
    std::string name;
    int32_t parent_id = -1;
};

struct bench_file {
    std::string name;
    int32_t folder_id = 0;
    uint64_t size = 0;           // stored bytes
    int64_t shares_with = -1;    // index of an earlier file whose stored data this record shares
    uint64_t replacement = 0;    // > 0: a replacement file of that many bytes is put in place
};

struct bench_shape {
    std::string name;  // "S1" ... "S4"
    std::string description;
    std::vector<bench_folder> folders;
    std::vector<bench_file> files;
};

// The shapes. scale divides every size and count (1: the real benchmark;
// a large value gives a small copy of the shape for a smoke test).
bench_shape make_shape(const std::string& name, uint64_t scale = 1);

struct written_shape {
    uint64_t backup_size = 0;         // bytes of the archive written
    uint64_t expected_image_size = 0; // bytes of the archive a rebuild makes
    uint64_t replaced_files = 0;
    uint64_t replaced_bytes = 0;
};

// Writes the shape as `backup` (a VFS3 archive laid out the way the rebuild
// lays it out, so that without replacement files a rebuild reproduces it
// byte for byte) and its replacement files under replacement_folder.
written_shape write_shape(const bench_shape& shape, const std::filesystem::path& backup,
                          const std::filesystem::path& replacement_folder);

}  // namespace vfs_bench
