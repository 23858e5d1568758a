// What a rebuild tells its caller as it goes, for the front ends that print
// it and for the walk for unused replacement files, which learns from it
// which records were replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "vfs_format.h"

namespace vfs {

// What a rebuild tells its caller as it goes; it prints nothing itself.
struct rebuild_event {
    enum class kind {
        step,         // line: one of the three progress lines
        replacing,    // record: its replacement file is about to be stored
        unsafe_path,  // record: its replacement path is never looked up; it is kept
        bytes_done,   // done of total bytes of stored data copied so far
    };
    kind what = kind::step;
    std::string_view line = {};
    const file_record* record = nullptr;
    const parsed_vfs* archive = nullptr;  // the records that `record` is one of, for its accessors
    uint64_t done = 0;
    uint64_t total = 0;
};
using rebuild_reporter = std::function<void(const rebuild_event&)>;

}  // namespace vfs
