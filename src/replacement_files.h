// The replacement files of a rebuild: their lengths when it begins, and
// each opened again, still that long, when its place in the block comes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "input_file.h"
#include "rebuild_plan.h"
#include "vfs_format.h"

namespace vfs {

// Replacement files up to this length are read straight into the writer's
// buffer, among the stored data around them (a large mod has tens of
// thousands of small files: a write of their own each would cost more than
// they); longer ones are copied on their own, by the kernel where it can.
inline constexpr uint64_t buffered_replacement = uint64_t(64) << 10;

// Opens the replacement file at path, which must still be the n bytes
// long that the layout gave it.
input_file open_replacement(const std::string& path, uint64_t n);

// The length of every replacement file that the plan stores, by record, in
// list order: each as long as it is now. One that cannot be read counts as
// empty; its store then fails where it is opened. The files of one archive
// folder are looked up in it together (file_lengths_in), the folder once.
std::vector<std::pair<uint32_t, uint64_t>> replacement_lengths(const parsed_vfs& parsed, const rebuild_plan& plan,
                                                               const std::string& replacement_folder);

}  // namespace vfs
