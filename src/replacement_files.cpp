// The replacement files' side of a rebuild: their lengths, and each read
// or copied into its place, refused when it changed meanwhile.
#include "replacement_files.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <span>
#include <string_view>

#include "file_paths.h"
#include "output_file.h"
#include "replacement_rules.h"
#include "vfs_rebuild.h"

namespace vfs {

namespace {

// A replacement file that another program changed while it was read: it
// ended before the n bytes it had when it was opened, or grew past them.
vfs_error ended_early(std::string_view path, uint64_t got, uint64_t n) {
    return unreadable_replacement_error("\"" + std::string(path) + "\": the file ended at byte " + std::to_string(got) +
                                        " while reading " + std::to_string(n) + " bytes at byte 0");
}

vfs_error grew_past(std::string_view path, uint64_t n) {
    return unreadable_replacement_error("\"" + std::string(path) + "\": the file grew past its " + std::to_string(n) +
                                        " bytes while it was read");
}

}  // namespace

uint64_t store_replacement_file(const input_file& replacement, std::string_view path, output_file& out, uint64_t to,
                                const std::function<void(uint64_t done)>& on_part) {
    uint64_t copied = 0;
    try {
        copied = copy_whole_file(replacement, out, to, on_part);
    } catch (const std::exception& e) {
        // A failure to write the new archive names that file and passes on
        // unchanged; any other is the replacement file's.
        if (dynamic_cast<const file_write_error*>(&e) != nullptr) throw;
        throw unreadable_replacement_error("\"" + std::string(path) + "\": " + e.what());
    }
    // A file that another program writes while it is copied would be stored
    // half old, half new, or cut short: the size seen when the file was
    // opened must be what was copied.
    if (copied < replacement.size()) throw ended_early(path, copied, replacement.size());
    if (copied > replacement.size()) throw grew_past(path, replacement.size());
    return copied;
}

void read_replacement_file(const input_file& replacement, std::string_view path, std::span<std::byte> room) {
    size_t got = 0, beyond = 0;
    std::byte probe{};
    try {
        got = read_up_to(replacement, 0, room);
        if (got == room.size()) beyond = read_up_to(replacement, room.size(), {&probe, 1});
    } catch (const std::exception& e) {
        throw unreadable_replacement_error("\"" + std::string(path) + "\": " + e.what());
    }
    if (got < room.size()) throw ended_early(path, got, room.size());
    if (beyond != 0) throw grew_past(path, room.size());
}

input_file open_replacement(const std::string& path, uint64_t n) {
    input_file replacement;
    try {
        replacement = open_input_file(path_from_utf8(path));
    } catch (const std::exception& e) {
        throw unreadable_replacement_error(e.what());
    }
    // The layout was made for the length the file had when the rebuild
    // began; a file changed since would not fit its place.
    if (replacement.size() != n)
        throw unreadable_replacement_error("\"" + path + "\": the file is " + std::to_string(replacement.size()) +
                                           " bytes long now, where it was " + std::to_string(n) +
                                           " bytes when the rebuild began");
    return replacement;
}

std::vector<std::pair<uint32_t, uint64_t>> replacement_lengths(const parsed_vfs& parsed, const rebuild_plan& plan,
                                                               const std::string& replacement_folder) {
    const std::vector<file_record>& all_files = parsed.files;
    // The replaced records by folder, in list order within each.
    std::vector<std::pair<uint64_t, uint32_t>> by_folder;
    for (size_t k = 0; k < all_files.size(); ++k)
        if (plan.kinds[k] == record_kind::replaced)
            by_folder.emplace_back(uint64_t(uint32_t(all_files[k].folder_id)), static_cast<uint32_t>(k));
    std::sort(by_folder.begin(), by_folder.end());
    std::vector<std::pair<uint32_t, uint64_t>> lengths;
    lengths.reserve(by_folder.size());
    std::vector<std::string_view> names;
    for (size_t j = 0; j < by_folder.size();) {
        const file_record& first = all_files[by_folder[j].second];
        size_t end = j;
        names.clear();
        // A file name with a "/" in it is looked up in the folder too: a
        // path relative to it.
        while (end < by_folder.size() && by_folder[end].first == by_folder[j].first)
            names.push_back(all_files[by_folder[end++].second].filename(parsed));
        const std::vector<std::optional<uint64_t>> found =
            file_lengths_in(path_from_utf8(replacement_folder + std::string(first.location(parsed))), names);
        for (size_t i = 0; i < found.size(); ++i) lengths.emplace_back(by_folder[j + i].second, found[i].value_or(0));
        j = end;
    }
    std::sort(lengths.begin(), lengths.end());
    return lengths;
}

}  // namespace vfs
