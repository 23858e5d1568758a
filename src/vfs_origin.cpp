#include "vfs_origin.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "block_layout.h"
#include "file_paths.h"
#include "large_tables.h"
#include "rebuild_plan.h"

namespace vfs {

namespace {

// A read of the check that found no records or bytes to compare: the
// archive is damaged (the reader's words) or unreadable (the system's).
struct read_failure {
    archive_origin origin = archive_origin::unreadable;
    std::string message;
};
template <class T>
using checked = tl::expected<T, read_failure>;

tl::unexpected<read_failure> failed(archive_origin origin, const std::exception& e) {
    return tl::unexpected(read_failure{origin, e.what()});
}

// The reader fails with vfs_error for what the file holds and the file
// layer with file_read_error for what the system did; neither type is the
// other's base, so which clause takes a failure does not depend on order.
static_assert(!std::is_base_of_v<vfs_error, file_read_error> && !std::is_base_of_v<file_read_error, vfs_error>);

// The archive's records and their soundness, read as a value: damaged or
// unreadable where they cannot be had.
checked<parsed_vfs> read_sound_records(const input_file& f) {
    try {
        parsed_vfs records = parse_vfs_file_with_folders(f, name_check::not_kept);
        if (!records.has_magic)
            return tl::unexpected(read_failure{archive_origin::damaged, "it does not begin with \"VFS3\""});
        // What the reader rejects, or records that contradict each other,
        // are what a cut-short or partly zeroed file shows.
        check_records_sound(records, lay_out_block(records, plan_keeping_all(records.files), f.size()), f.size(),
                            "archive");
        return records;
    } catch (const vfs_error& e) {
        return failed(archive_origin::damaged, e);
    } catch (const file_read_error& e) {
        return failed(archive_origin::unreadable, e);
    }
}

// A comparison of bytes, read as a value: only the system can fail it.
template <class Compare>
auto read_bytes(Compare compare) -> checked<decltype(compare())> {
    try {
        return compare();
    } catch (const file_read_error& e) {
        return failed(archive_origin::unreadable, e);
    }
}

std::string record_name(const parsed_vfs& p, size_t k) {
    return "file record " + std::to_string(k) + " (\"" + inner_path(p, p.files[k]) + "\")";
}

// The first field that a rebuild keeps in which a differs from b ("<who>
// has crc 7, the backup 6"); empty when there is none.
template <class Record, size_t n>
std::string field_difference(const Record& a, const Record& b, const record_field<Record> (&fields)[n],
                             const std::string& who) {
    for (const record_field<Record>& f : fields)
        if (f.kept_by_rebuild && field_bits(a, f) != field_bits(b, f))
            return who + " has " + std::string(f.name) + " " + field_text(a, f) + ", the backup " + field_text(b, f);
    return {};
}

// Whether the n bytes at `at` of a are those at `from` of f (both ranges
// lie inside their files), read in parts.
bool same_bytes(const input_file& a, uint64_t at, const input_file& f, uint64_t from, uint64_t n) {
    constexpr uint64_t part = uint64_t(1) << 20;
    std::vector<std::byte> x(static_cast<size_t>(std::min(n, part))), y(x.size());
    for (uint64_t done = 0; done < n;) {
        const size_t want = static_cast<size_t>(std::min(n - done, part));
        read_at(a, at + done, {x.data(), want});
        read_at(f, from + done, {y.data(), want});
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(want), y.begin())) return false;
        done += want;
    }
    return true;
}

enum class dictionary_match { same, differs, cut_short };

// How the dictionaries (from dictionary_offset to the end of each file)
// compare; read in parts, so that memory holds a part. An archive's that
// is the beginning of the backup's was cut short: a damaged archive.
dictionary_match compare_dictionaries(const input_file& a, uint64_t a_start, const input_file& b, uint64_t b_start) {
    if (a_start > a.size() || b_start > b.size()) return dictionary_match::differs;
    const uint64_t a_n = a.size() - a_start;
    const uint64_t b_n = b.size() - b_start;
    if (!same_bytes(a, a_start, b, b_start, std::min(a_n, b_n))) return dictionary_match::differs;
    if (a_n == b_n) return dictionary_match::same;
    return a_n < b_n ? dictionary_match::cut_short : dictionary_match::differs;
}

// Which of the two forms that a rebuild gives a record its sizes and chunk
// table fit: the backup's (the record kept) and that of a file stored as it
// is (the record replaced). A record can fit both.
struct size_forms {
    bool as_in_backup = false;
    bool as_stored = false;
};

// What the comparison of the layout and of the stored data needs of the
// archive, taken from its records before they are let go of.
struct archive_placement {
    uint32_t header_size = 0;
    uint32_t version = 0;
    size_t folders = 0;
    size_t entries = 0;  // of all chunk tables
    uint64_t file_block_offset = 0;
    uint64_t chunk_table_offset = 0;
    uint64_t dictionary_offset = 0;
    uint64_t file_size = 0;
    std::vector<uint64_t> offsets;  // every record's
    std::vector<size_forms> forms;
    // The cmp_size of each record not in the backup's form, by position
    // (ascending); the others have the backup's.
    std::vector<std::pair<uint32_t, uint64_t>> stored_sizes;

    uint64_t cmp_size(const parsed_vfs& b, uint32_t k) const {
        if (forms[k].as_in_backup) return b.files[k].cmp_size;
        return std::lower_bound(stored_sizes.begin(), stored_sizes.end(), std::pair(k, uint64_t(0)))->second;
    }
};

// Whether the archive's records and header fields are the backup's, and
// it is as long: the backup itself put back in its place, or the output of
// a rebuild that kept every record of a backup in the rebuild's layout.
bool has_backup_records(const archive_placement& a, const parsed_vfs& b, const input_file& backup_file) {
    if (a.header_size != b.header_size || a.version != b.version || a.chunk_table_offset != b.chunk_table_offset ||
        a.dictionary_offset != b.dictionary_offset || a.file_size != backup_file.size())
        return false;
    for (size_t k = 0; k < a.offsets.size(); ++k)
        if (!a.forms[k].as_in_backup || a.offsets[k] != b.files[k].offset) return false;
    return true;
}

// The plan that a rebuild of the backup follows to give the archive's
// records their forms: a record in neither the backup's form nor stored
// as it is was refused before. A record whose sizes fit both forms counts
// as kept where it lies at its group's beginning, the lowest offset of the
// group's records (every piece of a group lies at or after it, and its
// first piece there).
rebuild_plan plan_for_forms(const archive_placement& a, const parsed_vfs& b) {
    rebuild_plan plan = plan_keeping_all(b.files);
    for (size_t j = 0; j < group_count(plan); ++j) {
        uint64_t start = UINT64_MAX;
        for (const uint32_t k : group_at(plan, j)) start = std::min(start, a.offsets[k]);
        for (const uint32_t k : group_at(plan, j))
            if (!a.forms[k].as_in_backup || (a.forms[k].as_stored && a.offsets[k] != start))
                plan.kinds[k] = record_kind::replaced;
    }
    return plan;
}

// The first place where the archive's layout is not the one a rebuild of
// the backup gives for the archive's own record sizes; empty when there is
// none.
std::string layout_difference(const archive_placement& a, const parsed_vfs& b, const rebuild_plan& plan,
                              const block_layout& layout) {
    if (a.header_size != written_header_size)
        return "its header_size is " + std::to_string(a.header_size) + ", where a rebuild writes " +
               std::to_string(written_header_size);
    if (a.version != written_version)
        return "its version is " + std::to_string(a.version) + ", where a rebuild writes " +
               std::to_string(written_version);
    for (size_t j = 0; j < group_count(plan); ++j)
        for (const uint32_t k : group_at(plan, j))
            if (a.offsets[k] != layout.offsets[k])
                return record_name(b, k) + " lies at byte " + std::to_string(a.offsets[k]) +
                       " of the data block, where a rebuild puts it at byte " + std::to_string(layout.offsets[k]);
    const uint64_t chunk_table_offset = round_up_align(header_fields_size(a.folders, a.offsets.size())) + layout.length;
    if (a.chunk_table_offset != chunk_table_offset)
        return "its chunk tables begin at byte " + std::to_string(a.chunk_table_offset) +
               ", where a rebuild puts them at byte " + std::to_string(chunk_table_offset);
    const uint64_t dictionary_offset = chunk_table_offset + 4 + 4 * uint64_t(a.offsets.size() + a.entries);
    if (a.dictionary_offset != dictionary_offset)
        return "its name dictionary begins at byte " + std::to_string(a.dictionary_offset) +
               ", where a rebuild puts it at byte " + std::to_string(dictionary_offset);
    return {};
}

// The header fields of the archive that the comparisons need.
archive_placement placement_of(const archive_summary& archive) {
    const parsed_vfs& a = archive.records;
    return {a.header_size,
            a.version,
            a.folders.size(),
            a.chunk_entries.size(),
            a.file_block_offset,
            a.chunk_table_offset,
            a.dictionary_offset,
            archive.file.size(),
            large_vector<uint64_t>(a.files.size()),
            std::vector<size_forms>(a.files.size()),
            {}};
}

// The first difference between the archive's records and the backup's
// (empty: none) in the fields that a rebuild keeps, or in the sizes and
// chunk tables; fills in what the comparison of the layout needs.
std::string record_difference(const parsed_vfs& records, const parsed_vfs& backup, archive_placement& l) {
    if (records.folders.size() != backup.folders.size())
        return "it has " + std::to_string(records.folders.size()) + " folder records, the backup " +
               std::to_string(backup.folders.size());
    for (size_t k = 0; k < records.folders.size(); ++k)
        if (std::string d = field_difference(records.folders[k], backup.folders[k], folder_fields,
                                             "folder record " + std::to_string(k));
            !d.empty())
            return d;
    if (records.files.size() != backup.files.size())
        return "it has " + std::to_string(records.files.size()) + " file records, the backup " +
               std::to_string(backup.files.size());
    for (size_t k = 0; k < records.files.size(); ++k) {
        const file_record& a = records.files[k];
        const file_record& b = backup.files[k];
        for (const record_field<file_record>& f : file_fields)
            if (f.kept_by_rebuild && field_bits(a, f) != field_bits(b, f))
                return field_difference(a, b, file_fields, record_name(backup, k));
        const std::span<const int32_t> table = a.chunk_table(records), backup_table = b.chunk_table(backup);
        size_forms& forms = l.forms[k];
        forms.as_in_backup = a.cmp_size == b.cmp_size && a.unc_size == b.unc_size &&
                             std::equal(table.begin(), table.end(), backup_table.begin(), backup_table.end());
        forms.as_stored = a.cmp_size == a.unc_size && is_stored_chunk_table(table, a.cmp_size);
        if (!forms.as_in_backup && !forms.as_stored)
            return record_name(backup, k) +
                   " has sizes and a chunk table that are neither the backup's nor those of a file stored as it is";
        l.offsets[k] = a.offset;
        if (!forms.as_in_backup) l.stored_sizes.emplace_back(static_cast<uint32_t>(k), a.cmp_size);
    }
    return {};
}

// Reads of one file at ascending places through one buffer: each read
// fills the whole buffer from the place asked for, so that many pieces
// cost one large sequential read.
class sequential_reads {
public:
    sequential_reads(const input_file& f, size_t buffer_size) : f_(f), buffer_(buffer_size) {}

    // The n bytes at pos, which lie inside the file; n is at most the
    // buffer's size. Valid until the next call.
    std::span<const std::byte> bytes(uint64_t pos, size_t n) {
        if (pos < start_ || pos - start_ + n > held_) {
            held_ = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), f_.size() - pos));
            read_at(f_, pos, {buffer_.data(), held_});
            start_ = pos;
        }
        return {buffer_.data() + (pos - start_), n};
    }

private:
    const input_file& f_;
    std::vector<std::byte> buffer_;
    uint64_t start_ = 0;
    size_t held_ = 0;
};

constexpr size_t comparison_buffer_size = size_t(4) << 20;

// Where the archive holds the bytes that a copy step of the layout takes
// from the backup.
using archive_place = std::function<uint64_t(const layout_step&)>;


// Whether the n bytes at `at` of the archive are the whole of the file at
// path. A file that cannot be opened holds nothing that matches; a failed
// read throws file_read_error.
bool holds_file(const input_file& archive, uint64_t at, uint64_t n, const std::filesystem::path& path) {
    input_file f;
    try {
        f = open_input_file(path);
    } catch (const std::runtime_error&) {
        return false;
    }
    return f.size() == n && same_bytes(archive, at, f, 0, n);
}

// Whether the n bytes at `at` of the archive are record k's stored data in
// the backup: a record that a rebuild stored apart from the data it shared,
// with the bytes it had.
bool holds_backup_data(const input_file& archive, uint64_t at, uint64_t n, const input_file& backup,
                       const parsed_vfs& b, uint32_t k) {
    const file_record& r = b.files[k];
    return r.cmp_size == n && stored_data_inside(b, r, backup.size()) &&
           same_bytes(archive, at, backup, r.true_offset(b), n);
}

// The replacement file that a record's stored data may be: the file at
// its replacement path, where that path is looked up at all.
struct replacement_files {
    const parsed_vfs& backup;
    const std::string& folder;  // empty: none is looked up

    std::optional<std::filesystem::path> of(uint32_t k) const {
        if (folder.empty()) return std::nullopt;
        const std::string inner = inner_path(backup, backup.files[k]);
        if (!is_safe_inner_path(inner, false, host_uses_windows_rules)) return std::nullopt;
        return path_from_utf8(folder + inner);
    }
    bool held_at(const input_file& archive, uint64_t at, const layout_step& step) const {
        const std::optional<std::filesystem::path> path = of(step.record);
        return path && holds_file(archive, at, step.n, *path);
    }
};

// The first step of the layout whose bytes in the archive a rebuild does
// not give (empty: none): a copy whose bytes are not the backup's, unless
// may_differ holds for its record and they are its replacement file's; a
// stored replacement whose bytes are not the file now at its path. A copy
// whose bytes lie outside the backup is left out: the rebuild stops there.
std::string stored_data_difference(const input_file& archive, const input_file& backup, const parsed_vfs& b,
                                   const block_layout& layout, const archive_place& place_of,
                                   const std::vector<bool>& may_differ, const replacement_files& files) {
    advise_sequential(archive);
    advise_sequential(backup);
    sequential_reads archive_bytes(archive, comparison_buffer_size), backup_bytes(backup, comparison_buffer_size);
    for (const layout_step& step : layout.steps) {
        if (step.n == 0 || step.what == layout_step::kind::keep_unsafe) continue;
        const uint64_t at = place_of(step);
        if (at > archive.size() || step.n > archive.size() - at)
            return record_name(b, step.record) + " has stored data beyond the end of the file";
        if (step.what == layout_step::kind::store) {
            if (holds_backup_data(archive, at, step.n, backup, b, step.record) || files.held_at(archive, at, step))
                continue;
            return record_name(b, step.record) +
                   (files.of(step.record) && path_exists(*files.of(step.record))
                        ? " holds other stored data than its replacement file"
                        : " holds stored data that is not the backup's, and no replacement file of it is there now");
        }
        if (step.from == outside_backup || step.from > backup.size() || step.n > backup.size() - step.from) continue;
        for (uint64_t done = 0; done < step.n;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(step.n - done, comparison_buffer_size));
            const std::span<const std::byte> x = archive_bytes.bytes(at + done, n),
                                             y = backup_bytes.bytes(step.from + done, n);
            if (std::memcmp(x.data(), y.data(), n) != 0) {
                if (may_differ[step.record] && files.held_at(archive, at, step)) break;
                const auto first =
                    static_cast<uint64_t>(std::mismatch(x.begin(), x.end(), y.begin()).first - x.begin());
                return record_name(b, step.record) + " holds other stored data than the backup (from byte " +
                       std::to_string(done + first) + " of its " + std::to_string(step.n) + " bytes)";
            }
            done += n;
        }
    }
    return {};
}

// The records whose stored data a rebuild may have replaced by a file of the
// same length: a copy's bytes may then differ from the backup's where every
// record at its place fits the form of a file stored as it is. Only where
// the layout is the rebuild's own: a backup in another layout put back holds
// every byte as the backup does.
std::vector<bool> may_be_replaced(const archive_placement& a, const rebuild_plan& plan) {
    std::vector<bool> may_differ(a.offsets.size());
    for (size_t j = 0; j < group_count(plan); ++j) {
        const std::span<const uint32_t> group = group_at(plan, j);
        const auto copied =
            std::find_if(group.begin(), group.end(), [&](uint32_t k) { return plan.kinds[k] == record_kind::kept; });
        if (copied == group.end()) continue;
        may_differ[*copied] = std::all_of(group.begin(), group.end(), [&](uint32_t k) {
            return a.offsets[k] != a.offsets[*copied] || a.forms[k].as_stored;
        });
    }
    return may_differ;
}

// The first difference (empty: none); nullopt when the archive's dictionary
// was cut short. The archive's records are let go of on the way. Reads of
// the files may throw file_read_error.
std::optional<std::string> difference_of(archive_summary& archive, const parsed_vfs& backup,
                                         const input_file& backup_file, const stored_data_check& check) {
    archive_placement l = placement_of(archive);
    if (std::string d = record_difference(archive.records, backup, l); !d.empty()) return d;
    archive.records = {};
    const bool backup_records = has_backup_records(l, backup, backup_file);
    const rebuild_plan plan = backup_records ? plan_keeping_all(backup.files) : plan_for_forms(l, backup);
    // The stored data's place in the backup moves no offset of the new block.
    const block_layout layout =
        lay_out_block(backup, plan, UINT64_MAX, [&](uint32_t k) { return l.cmp_size(backup, k); });
    const std::string layout_differs = layout_difference(l, backup, plan, layout);
    if (!backup_records && !layout_differs.empty()) return layout_differs;
    switch (compare_dictionaries(archive.file, l.dictionary_offset, backup_file, backup.dictionary_offset)) {
        case dictionary_match::same: break;
        case dictionary_match::differs: return std::string("the name dictionary differs");
        case dictionary_match::cut_short: return std::nullopt;
    }
    if (!check.read) return std::string();
    // The backup put back where a rebuild lays it out otherwise (it came
    // from another packer) is the backup itself: its stored data lies where
    // the backup has it, every byte the backup's.
    if (!layout_differs.empty())
        return stored_data_difference(archive.file, backup_file, backup, layout,
                                      [](const layout_step& step) { return step.from; },
                                      std::vector<bool>(l.offsets.size()), {backup, std::string()});
    return stored_data_difference(archive.file, backup_file, backup, layout,
                                  [&](const layout_step& step) {
                                      return l.file_block_offset + layout.offsets[step.record];
                                  },
                                  may_be_replaced(l, plan), {backup, check.replacement_folder});
}

// "VFS" followed by anything but "3": an archive of another version of the
// format, which this tool cannot have written. The version, or empty.
std::string other_version_mark(const input_file& f) {
    if (f.size() < 4) return {};
    std::byte mark[4];
    read_at(f, 0, mark);
    if (std::memcmp(mark, "VFS", 3) != 0 || mark[3] == std::byte{'3'}) return {};
    return std::string(reinterpret_cast<const char*>(mark), 4);
}

}  // namespace

archive_reading summarize_archive(const std::filesystem::path& archive) {
    archive_summary summary;
    try {
        summary.file = open_input_file(archive);
    } catch (const std::runtime_error& e) {
        // Gone since it was seen: nothing to keep. Anything else that keeps
        // it from being read (permissions, a folder) may hide an update.
        if (!path_exists(archive)) return {};
        return {std::nullopt, {archive_origin::unreadable, e.what()}};
    }
    const checked<std::string> mark = read_bytes([&] { return other_version_mark(summary.file); });
    if (!mark) return {std::nullopt, {mark.error().origin, mark.error().message}};
    if (!mark->empty())
        return {std::nullopt,
                {archive_origin::other, "it begins with \"" + *mark + "\", another version of the format"}};
    checked<parsed_vfs> records = read_sound_records(summary.file);
    if (!records) return {std::nullopt, {records.error().origin, records.error().message}};
    summary.records = std::move(*records);
    return {std::move(summary), {archive_origin::rebuilt, {}}};
}

origin_finding compare_with_backup(archive_summary& archive, const input_file& backup_file, const parsed_vfs& backup,
                                   const stored_data_check& check) {
    if (!backup.has_magic) return {};
    const checked<std::optional<std::string>> difference =
        read_bytes([&] { return difference_of(archive, backup, backup_file, check); });
    if (!difference) return {difference.error().origin, difference.error().message};
    if (!*difference) return {};
    if ((*difference)->empty()) return {archive_origin::rebuilt, {}};
    return {archive_origin::other, **difference};
}

origin_finding find_archive_origin(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                   const stored_data_check& check) {
    archive_reading reading = summarize_archive(archive);
    if (!reading.summary) return reading.finding;
    const input_file backup_file = open_input_file(backup);
    const parsed_vfs backup_records = parse_vfs_file_with_folders(backup_file);
    return compare_with_backup(*reading.summary, backup_file, backup_records, check);
}

}  // namespace vfs
