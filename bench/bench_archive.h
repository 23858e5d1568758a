// Archives for the benchmark: the shapes it measures, written straight to
// disk through the format's own encoders. Nothing is built in memory at
// full size, so a shape of several gigabytes costs no more memory than its
// records.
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
    uint64_t size = 0;         // stored bytes
    int64_t shares_with = -1;  // index of an earlier file whose stored data this record shares
    uint64_t unc_extra = 0;    // a sharing record's unc_size is the data's size plus this (> 0: a group of its own)
    uint64_t replacement = 0;  // > 0: a replacement file of that many bytes is put in place
};

// How the backup's stored data is laid out.
enum class data_layout {
    own,      // as the rebuild lays it out: records in data order, 16-byte steps, zero padding
    foreign,  // as another packer may: pieces in another order than the records, at any byte,
              // with bytes other than zero between them
    rebuilt,  // the tool's own rebuild of the foreign layout
};

struct bench_shape {
    std::string name;  // "S1" ... "S4", "F1", "C1" ...
    std::string description;
    std::vector<bench_folder> folders;
    std::vector<bench_file> files;
    data_layout layout = data_layout::own;
    // The tool runs over its own previous output, and cat and cp over an
    // existing copy: every run after a modder's first.
    bool replacing_run = false;
    // Files put into the replacement folder at paths that no record has
    // (a mod copied into a folder of its own), which the tool walks to name
    // them.
    uint64_t stray_files = 0;
    // `dd bs=1M` is timed too: a copy whose bytes pass through memory, as
    // the pieces of a foreign layout pass through the tool's buffer.
    bool with_dd = false;
    // Also timed: `cat` of the backup plus one read of every replacement
    // file, the I/O floor of a large mod (shown in the peer columns).
    bool with_read_peer = false;
    // The page cache is dropped before each timed command, so that every
    // one of them reads the backup (and its own program) from the disk.
    bool cold_cache = false;
};

// The shapes. scale divides every size and count (1: the real benchmark;
// a large value gives a small copy of the shape for a smoke test).
bench_shape make_shape(const std::string& name, uint64_t scale = 1);

// Every shape's name, in the order the benchmark runs them by default.
std::vector<std::string> shape_names();

struct written_shape {
    uint64_t backup_size = 0;          // bytes of the archive written
    uint64_t expected_image_size = 0;  // bytes of the archive a rebuild makes
    uint64_t replaced_files = 0;
    uint64_t replaced_bytes = 0;
    bool expected_is_backup = false;  // a rebuild gives back the backup's bytes (no expected file written)
};

// Writes the shape as `backup`, its replacement files under
// replacement_folder and, unless a rebuild gives back the backup itself,
// the archive that a rebuild must make as `expected` (laid out
// independently of the tool, from the shape's own description).
written_shape write_shape(const bench_shape& shape, const std::filesystem::path& backup,
                          const std::filesystem::path& replacement_folder, const std::filesystem::path& expected);

}  // namespace vfs_bench
