#include "vfs_rebuild.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "printable_text.h"
#include "progress.h"

namespace vfs {

compressed_file compress_file(std::span<const std::byte> unc_data) {
    compressed_file out{unc_data, {}};
    const size_t n = unc_data.size();
    out.block_sizes.assign(n / stored_chunk_size, -stored_chunk_size);
    if (const size_t r = n % stored_chunk_size; r != 0) out.block_sizes.push_back(-static_cast<int32_t>(r));
    return out;
}

std::string replacement_folder_for(std::string_view vfs_filename) {
    const size_t dot = vfs_filename.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(vfs_filename.substr(0, dot));
}

std::string inner_path(const file_record& r) { return r.location + "/" + r.filename; }

namespace {

bool is_reserved_device_name(std::string_view component) {
    // Windows opens a device for these names whatever follows a dot, and
    // ignores trailing spaces and dots.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    std::string upper;
    for (const char ch : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    static constexpr std::string_view plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(std::begin(plain), std::end(plain), upper) != std::end(plain)) return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    // COM1-9 and LPT1-9; Windows takes the superscript digits 1, 2 and 3
    // (U+00B9, U+00B2, U+00B3, here in UTF-8) for port numbers as well.
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Whether a last component leaves the path naming its folder: an empty
// name (an empty file name, or one ending in "/") or ".". Windows drops
// trailing dots and spaces from the last component, so there any name made
// of them alone ("...", ". .") is one of these too.
bool names_the_folder_itself(std::string_view last, bool windows_rules) {
    if (windows_rules) {
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.remove_suffix(1);
        return last.empty();
    }
    return last.empty() || last == ".";
}

}  // namespace

bool is_safe_inner_path(std::string_view inner, bool empty_base_folder, bool windows_rules) {
    if (inner.find('\0') != std::string_view::npos) return false;
    if (empty_base_folder && inner.starts_with('/')) return false;
    if (windows_rules && inner.find_first_of("\\:") != std::string_view::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t end = inner.find('/', start);
        const std::string_view component = inner.substr(start, end == std::string_view::npos ? end : end - start);
        if (component == "..") return false;
        if (windows_rules && is_reserved_device_name(component)) return false;
        if (end == std::string_view::npos) return !names_the_folder_itself(component, windows_rules);
        start = end + 1;
    }
}

namespace {

void pad_to_alignment(image_buffer& image, size_t block_start) {
    const uint64_t len = image.size - block_start;
    append_zeros(image, static_cast<size_t>(round_up_align(len) - len));
}

}  // namespace

bool stored_data_inside(const file_record& r, uint64_t file_size) {
    const bool wrapped = r.true_offset < r.offset;
    return !wrapped && r.true_offset <= file_size && r.cmp_size <= file_size - r.true_offset;
}

vfs_error stored_data_outside_error(const file_record& r, uint64_t file_size, std::string_view file_noun) {
    return vfs_error("the stored data of file record " + std::to_string(r.i) + " (\"" + inner_path(r) + "\"), " +
                     std::to_string(r.cmp_size) + " bytes at byte " + std::to_string(r.true_offset) +
                     ", runs past the end of the " + std::string(file_noun) + " (" + std::to_string(file_size) +
                     " bytes)");
}

vfs_error not_vfs3_error(std::string_view file_noun) {
    return vfs_error("the " + std::string(file_noun) + " is not a VFS3 archive (it does not begin with \"VFS3\")");
}

std::vector<size_t> file_positions_by_id(const std::vector<file_record>& all_files) {
    const size_t n = all_files.size();
    constexpr size_t no_record = SIZE_MAX;
    std::vector<size_t> file_i_by_id(n, no_record);
    for (size_t k = 0; k < n; ++k) {
        const int32_t id = all_files[k].file_id;
        if (id >= 0 && static_cast<size_t>(id) < n) file_i_by_id[static_cast<size_t>(id)] = k;
    }
    for (size_t id = 0; id < n; ++id)
        if (file_i_by_id[id] == no_record)
            throw vfs_error("no file record has file_id " + std::to_string(id) + "; the " + std::to_string(n) +
                            " file records must have the file_ids 0 to " + std::to_string(n - 1) + ", each once");
    return file_i_by_id;
}

std::vector<size_t> group_order(const std::vector<file_record>& files) {
    std::vector<size_t> order(files.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const file_record& x = files[a];
        const file_record& y = files[b];
        if (x.offset != y.offset) return x.offset < y.offset;
        if (x.unc_size != y.unc_size) return x.unc_size < y.unc_size;
        return a < b;
    });
    return order;
}

size_t group_end(const std::vector<file_record>& files, const std::vector<size_t>& order, size_t g) {
    size_t end = g + 1;
    while (end < order.size() && files[order[end]].offset == files[order[g]].offset &&
           files[order[end]].unc_size == files[order[g]].unc_size)
        ++end;
    return end;
}

namespace {

// Length of the new data block when every record is kept: each group's copy,
// rounded up to 16. Stored data that lies outside the backup is left out;
// its group fails when it is reached.
uint64_t kept_data_size(const std::vector<file_record>& files, const std::vector<size_t>& order,
                        uint64_t backup_size) {
    uint64_t total = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        const file_record& r = files[order[k]];
        const bool first_of_group =
            k == 0 || files[order[k - 1]].offset != r.offset || files[order[k - 1]].unc_size != r.unc_size;
        if (first_of_group && stored_data_inside(r, backup_size)) total += round_up_align(r.cmp_size);
    }
    return total;
}

// Room the image needs when every record is kept: reserved at once so the
// image is not grown piece by piece.
uint64_t kept_image_size(const std::vector<file_record>& files, uint64_t kept_data, uint64_t header_size,
                         uint64_t dictionary_size) {
    uint64_t total = header_size + 4 + dictionary_size + kept_data;
    for (const file_record& r : files) total += 4 + 4 * uint64_t(r.chunk_table.size());
    return total;
}

// The backup named as the messages name it: the front end names the
// archive, but the bytes at fault are the backup's.
std::string backup_noun(std::string_view vfs_filename) {
    return "backup \"" + std::string(vfs_filename) + ".original\"";
}

// Replacement files sit in the replacement folder's copy of the archive's
// folders. When a record's folder is absent there, no file below it can
// exist, so each folder is tested once and the records in an absent one
// skip their own test: an archive has far more records than a user has
// replacement folders.
bool folder_may_hold_replacements(std::unordered_map<std::string_view, bool>& present, const std::string& base_folder,
                                  const std::string& location) {
    const auto [it, added] = present.try_emplace(location, true);
    if (added) {
        const std::string folder = base_folder + location;
        it->second = folder.empty() || path_exists(path_from_utf8(folder));
    }
    return it->second;
}

// Copies stored data from the backup into the image. Small pieces come
// through a window of the backup that moves forward with the groups (they
// are visited in the order of their offsets), so that an archive of many
// small files costs few reads; larger ones are read straight into place.
void copy_stored_data(archive_cursor& window, uint64_t pos, std::span<std::byte> dst) {
    if (dst.size() >= archive_cursor::window_size) {
        read_at(*window.f, pos, dst);
        return;
    }
    window.pos = pos;
    std::memcpy(dst.data(), take(window, dst.size(), "stored data"), dst.size());
}

}  // namespace

void build_data_block(const input_file& f, std::vector<file_record>& all_files, const std::string& base_folder,
                      image_buffer& image, std::string_view archive_name, const std::vector<size_t>& order) {
    std::cout << "Rebuilding binary blob while replacing files, this takes some time..." << std::endl;
    const size_t block_start = image.size;

    std::unordered_map<std::string_view, bool> folder_present;
    archive_cursor window;
    window.f = &f;

    // Progress counts the backup's bytes that the groups stand for: each
    // group weighs the stored size of its first record.
    uint64_t progress_total = 0;
    for (size_t g = 0; g < order.size(); g = group_end(all_files, order, g))
        if (stored_data_inside(all_files[order[g]], f.size)) progress_total += all_files[order[g]].cmp_size;
    progress_display progress = progress_on_terminal("data block", progress_total);
    uint64_t progress_done = 0;
    report_progress(progress, 0);

    std::vector<size_t> to_skip;
    std::vector<size_t> to_replace;
    std::vector<std::string> replace_paths;
    for (size_t g = 0; g < order.size();) {
        const file_record& head = all_files[order[g]];
        // Taken before the group's records get their new offsets and sizes.
        const uint64_t group_weight = stored_data_inside(head, f.size) ? head.cmp_size : 0;
        const size_t g_end = group_end(all_files, order, g);

        to_skip.clear();
        to_replace.clear();
        replace_paths.clear();
        for (size_t k = g; k < g_end; ++k) {
            const file_record& r = all_files[order[k]];
            const std::string inner = inner_path(r);
            if (!is_safe_inner_path(inner, base_folder.empty(), host_uses_windows_rules)) {
                erase_progress(progress);
                std::cerr << "insert_into_vfs: " << printable_text(archive_name) << ": warning: file record " << r.i
                          << " has the unsafe path \"" << printable_text(inner)
                          << "\"; it is not looked up and is kept as stored" << std::endl;
                to_skip.push_back(order[k]);
                continue;
            }
            if (folder_may_hold_replacements(folder_present, base_folder, r.location) &&
                path_exists(path_from_utf8(base_folder + inner))) {
                to_replace.push_back(order[k]);
                replace_paths.push_back(base_folder + inner);
            } else {
                to_skip.push_back(order[k]);
            }
        }

        if (!to_skip.empty()) {
            const file_record& first = all_files[to_skip.front()];
            if (!stored_data_inside(first, f.size))
                throw stored_data_outside_error(first, f.size, backup_noun(archive_name));
            const uint64_t offset = image.size - block_start;
            for (const size_t k : to_skip) all_files[k].offset = offset;
            std::byte* dst = grow_image(image, static_cast<size_t>(first.cmp_size));
            // In pieces, so that a large file moves the progress line.
            for (uint64_t copied = 0; copied < first.cmp_size;) {
                const uint64_t piece = std::min<uint64_t>(first.cmp_size - copied, progress_piece_size);
                copy_stored_data(window, first.true_offset + copied, {dst + copied, static_cast<size_t>(piece)});
                copied += piece;
                report_progress(progress, progress_done + std::min(copied, group_weight));
            }
            pad_to_alignment(image, block_start);
        }

        for (size_t k = 0; k < to_replace.size(); ++k) {
            file_record& r = all_files[to_replace[k]];
            erase_progress(progress);
            std::cout << "Replacing " << printable_text(inner_path(r)) << std::endl;
            const size_t start = image.size;
            try {
                append_file(image, path_from_utf8(replace_paths[k]));
            } catch (const std::exception& e) {
                throw vfs_error("cannot read the replacement file: " + std::string(e.what()));
            }
            compressed_file stored = compress_file({image.data + start, image.size - start});
            r.offset = start - block_start;
            r.cmp_size = stored.data.size();
            r.unc_size = stored.data.size();
            r.chunk_table = std::move(stored.block_sizes);
            pad_to_alignment(image, block_start);
        }
        progress_done += group_weight;
        report_progress(progress, progress_done);
        g = g_end;
    }
}

namespace {

void append_chunk_table_block(image_buffer& image, const std::vector<file_record>& all_files) {
    const size_t n = all_files.size();
    const std::vector<size_t> file_i_by_id = file_positions_by_id(all_files);
    uint64_t tables_size = 0;
    for (size_t id = 0; id < n; ++id) tables_size += 4 + 4 * uint64_t(all_files[file_i_by_id[id]].chunk_table.size());
    if (tables_size > UINT32_MAX)
        throw vfs_error("the chunk tables would take " + std::to_string(tables_size) +
                        " bytes, more than the chunk-table block can hold (4294967295)");
    std::byte* p = grow_image(image, static_cast<size_t>(4 + tables_size));
    store_u32(p, static_cast<uint32_t>(tables_size));
    p += 4;
    for (size_t id = 0; id < n; ++id) {
        const std::vector<int32_t>& table = all_files[file_i_by_id[id]].chunk_table;
        store_u32(p, static_cast<uint32_t>(4 * table.size()));
        p += 4;
        for (const int32_t entry : table) {
            store_i32(p, entry);
            p += 4;
        }
    }
}

void fill_header_block(std::byte* p, uint64_t header_size, const std::vector<file_record>& files,
                       const std::vector<folder_record>& folders, uint64_t chunk_table_offset,
                       uint64_t dictionary_offset) {
    std::byte* const start = p;
    std::memcpy(p, vfs_magic, 4);
    store_u32(p + 4, written_header_size);
    store_u32(p + 8, written_version);
    store_u32(p + 12, static_cast<uint32_t>(folders.size()));
    p += 16;
    for (const folder_record& r : folders) {
        store_u32(p, r.crc);
        store_i32(p + 4, r.folder_id);
        store_i32(p + 8, r.parent_id);
        store_i32(p + 12, r.first_child);
        store_i32(p + 16, r.num_children);
        store_i32(p + 20, r.unk0);
        store_i32(p + 24, r.num_files);
        p += folder_record_size;
    }
    store_u32(p, static_cast<uint32_t>(files.size()));
    p += 4;
    for (const file_record& r : files) {
        store_u64(p, r.offset);
        store_u64(p + 8, r.cmp_size);
        store_u64(p + 16, r.unc_size);
        store_u32(p + 24, r.crc);
        store_i32(p + 28, r.file_id);
        store_i32(p + 32, r.flags);
        store_i32(p + 36, r.folder_id);
        p += file_record_size;
    }
    store_u64(p, chunk_table_offset);
    store_u64(p + 8, dictionary_offset);
    p += 16;
    std::memset(p, 0, static_cast<size_t>(header_size - static_cast<uint64_t>(p - start)));
}

}  // namespace

image_buffer rebuild_image(const input_file& backup, std::string_view vfs_filename) {
    parsed_vfs parsed;
    try {
        parsed = parse_vfs_file_with_folders(backup);
    } catch (const vfs_error& e) {
        throw vfs_error("the " + backup_noun(vfs_filename) + " is damaged: " + e.what());
    }
    if (!parsed.has_magic) throw not_vfs3_error(backup_noun(vfs_filename));
    std::vector<file_record>& all_files = parsed.files;
    const std::string base_folder = replacement_folder_for(vfs_filename);
    for (size_t k = 0; k < all_files.size(); ++k) all_files[k].i = k;

    // The header's length follows from the counts alone, so the data block
    // can be read straight into its final place; the header is filled in
    // last.
    const uint64_t header_size = round_up_align(header_fields_size(parsed.folders.size(), all_files.size()));
    const uint64_t dictionary_size = backup.size - parsed.dictionary_offset;
    // Groups with one offset and several unc_size values each get a copy of
    // the same bytes, and a lying header can make thousands of groups copy
    // the whole backup: more than twice the backup (and a margin for small
    // archives) is refused before any memory is taken for it.
    const std::vector<size_t> order = group_order(all_files);
    const uint64_t kept_data = kept_data_size(all_files, order, backup.size);
    const uint64_t kept_data_limit = 2 * backup.size + (uint64_t(64) << 20);
    if (kept_data > kept_data_limit)
        throw vfs_error("the " + backup_noun(vfs_filename) +
                        " is damaged: the stored data that its file records point to overlaps so much that the "
                        "new data block would take " + std::to_string(kept_data) + " bytes, more than twice its " +
                        std::to_string(backup.size) + " bytes");
    image_buffer image;
    reserve_image(image, static_cast<size_t>(kept_image_size(all_files, kept_data, header_size, dictionary_size)));
    grow_image(image, static_cast<size_t>(header_size));

    build_data_block(backup, all_files, base_folder, image, vfs_filename, order);
    std::cout << "Rebuilding file tables..." << std::endl;

    const uint64_t new_chunk_table_offset = image.size;
    try {
        append_chunk_table_block(image, all_files);
    } catch (const vfs_error& e) {
        throw vfs_error("the " + backup_noun(vfs_filename) + " is damaged: " + e.what());
    }
    std::cout << "Rebuilding " << printable_text(vfs_filename) << "..." << std::endl;

    const uint64_t new_dictionary_offset = image.size;
    std::byte* dictionary = grow_image(image, static_cast<size_t>(dictionary_size));
    read_at(backup, parsed.dictionary_offset, {dictionary, static_cast<size_t>(dictionary_size)});
    fill_header_block(image.data, header_size, all_files, parsed.folders, new_chunk_table_offset,
                      new_dictionary_offset);
    return image;
}

image_buffer rebuild_vfs(std::string_view vfs_filename) {
    const std::string backup_name = std::string(vfs_filename) + ".original";
    input_file backup;
    try {
        backup = open_input_file(path_from_utf8(backup_name));
    } catch (const std::exception& e) {
        throw vfs_error(std::string("cannot open the backup: ") + e.what());
    }
    try {
        return rebuild_image(backup, vfs_filename);
    } catch (const vfs_error&) {
        throw;
    } catch (const std::runtime_error& e) {
        // Only reads of the backup fail with a plain runtime_error here.
        throw vfs_error("the backup \"" + backup_name + "\": " + e.what());
    }
}

}  // namespace vfs
