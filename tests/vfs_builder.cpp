/*
 * Turns a described test archive into the bytes of a VFS3 file: header, file data, chunk tables,
 * then dictionary. One helper builds the regions, a second works out where each begins, and
 * build_vfs joins them, so the last two must agree on order and gaps. Optional fields in the
 * description replace derived values, which lets a test write an archive whose parts contradict
 * each other. The remaining functions make common descriptions and convert between strings and
 * bytes.
 */
#include "vfs_builder.h"

#include <algorithm>
#include <cstring>

#include "vfs_format.h"

namespace vfs_test {

namespace {

// Writes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void put_u32(std::string& out, uint32_t v) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}
void put_u64(std::string& out, uint64_t v) {
    put_u32(out, static_cast<uint32_t>(v));
    put_u32(out, static_cast<uint32_t>(v >> 32));
}

struct built {
    std::string header;  // without the two offsets and alignment
    std::string data_block;
    std::string chunk_block;
    std::string dictionary;
    // Position of each file's data counted from the start of data_block, by index in the file list
    // and not by file id.
    std::vector<uint64_t> offsets;
};

built build_parts(const test_archive& a) {
    built b;
    b.offsets.resize(a.files.size());
    for (size_t k = 0; k < a.files.size(); ++k) {
        const test_file& f = a.files[k];
        // A given offset is taken as it is, so files may overlap or leave gaps; otherwise the file
        // starts at the next aligned position after the data so far.
        const uint64_t at = f.offset.value_or(vfs::round_up_align(b.data_block.size()));
        if (!f.data.empty()) {
            // The block only grows here: a gap is filled with zeros, and a file placed over
            // earlier data overwrites it. An empty file adds nothing, so the next file without a
            // given offset can share its position.
            if (b.data_block.size() < at + f.data.size()) b.data_block.resize(at + f.data.size(), '\0');
            std::copy(f.data.begin(), f.data.end(), b.data_block.begin() + static_cast<long>(at));
        }
        b.offsets[k] = at;
    }
    b.data_block.resize(vfs::round_up_align(b.data_block.size()), '\0');

    std::vector<std::vector<int32_t>> tables;
    if (a.chunk_tables) {
        tables = *a.chunk_tables;
    } else {
        for (size_t k = 0; k < a.files.size(); ++k) {
            const test_file& f = a.files[k];
            // Tables are placed by file id, not by list position. Skipped ids get empty tables,
            // and of two files with the same id the later one wins. The id serves as an index, so
            // it must not be negative; a test with such ids has to give both chunk_tables and
            // filenames.
            const auto id = static_cast<size_t>(f.file_id.value_or(static_cast<int32_t>(k)));
            if (tables.size() <= id) tables.resize(id + 1);
            // By default a file gets one entry, its negated stored size: 10 bytes give -10, and
            // size 0 gives a table with no entries. An overridden cmp_size changes this entry too.
            const uint64_t size = f.cmp_size.value_or(f.data.size());
            tables[id] = f.chunk_table.value_or(size ? std::vector<int32_t>{-static_cast<int32_t>(size)}
                                                     : std::vector<int32_t>{});
        }
    }
    std::string t;
    for (const auto& table : tables) {
        // The length counts bytes, not entries, so a table of two entries is preceded by 8.
        put_u32(t, static_cast<uint32_t>(4 * table.size()));
        for (int32_t e : table) put_u32(t, static_cast<uint32_t>(e));
    }
    // The total covers the tables with their length fields but not itself: two tables of one entry
    // each give 16.
    put_u32(b.chunk_block, a.chunk_table_size.value_or(static_cast<uint32_t>(t.size())));
    b.chunk_block += t;

    std::vector<std::string> filenames, dirnames;
    if (a.filenames) {
        filenames = *a.filenames;
    } else {
        for (size_t k = 0; k < a.files.size(); ++k) {
            // Names follow the same id rule as the tables; an id that no file uses gets an empty
            // name.
            const auto id = static_cast<size_t>(a.files[k].file_id.value_or(static_cast<int32_t>(k)));
            if (filenames.size() <= id) filenames.resize(id + 1);
            filenames[id] = a.files[k].name;
        }
    }
    if (a.dirnames) {
        dirnames = *a.dirnames;
    } else {
        for (size_t k = 0; k < a.folders.size(); ++k) {
            const auto id = static_cast<size_t>(a.folders[k].folder_id.value_or(static_cast<int32_t>(k)));
            if (dirnames.size() <= id) dirnames.resize(id + 1);
            dirnames[id] = a.folders[k].name;
        }
    }
    put_u32(b.dictionary, static_cast<uint32_t>(filenames.size()));
    for (const auto& n : filenames) {
        put_u32(b.dictionary, static_cast<uint32_t>(n.size()));
        b.dictionary += n;
    }
    put_u32(b.dictionary, static_cast<uint32_t>(dirnames.size()));
    for (const auto& n : dirnames) {
        put_u32(b.dictionary, static_cast<uint32_t>(n.size()));
        b.dictionary += n;
    }
    b.dictionary += a.trailing;

    b.header = "VFS3";
    put_u32(b.header, a.header_size);
    put_u32(b.header, a.version);
    put_u32(b.header, static_cast<uint32_t>(a.folders.size()));
    // The records through the format's own encoders, which take their
    // fields from the format's tables of them.
    std::vector<std::byte> records;
    for (size_t k = 0; k < a.folders.size(); ++k) {
        const test_folder& f = a.folders[k];
        vfs::append_folder_record(records, {.crc = f.crc,
                                            .folder_id = f.folder_id.value_or(static_cast<int32_t>(k)),
                                            .parent_id = f.parent_id,
                                            .first_child = f.first_child,
                                            .num_children = f.num_children,
                                            .unk0 = f.unk0,
                                            .num_files = f.num_files});
    }
    b.header += to_string(records);
    put_u32(b.header, static_cast<uint32_t>(a.files.size()));
    records.clear();
    for (size_t k = 0; k < a.files.size(); ++k) {
        const test_file& f = a.files[k];
        // The record takes the overridden size even when it differs from the data actually stored,
        // and unc_size follows it unless given separately.
        const uint64_t cmp = f.cmp_size.value_or(f.data.size());
        vfs::append_file_record(records, {.offset = b.offsets[k],
                                          .cmp_size = cmp,
                                          .unc_size = f.unc_size.value_or(cmp),
                                          .crc = f.crc,
                                          .file_id = f.file_id.value_or(static_cast<int32_t>(k)),
                                          .flags = f.flags,
                                          .folder_id = f.folder_id});
    }
    b.header += to_string(records);
    return b;
}

}  // namespace

// Gives the real positions of the regions, ignoring any offsets the description overrides. The 16
// bytes are the two 64-bit offsets that build_vfs appends to the header.
region_offsets layout_of(const test_archive& a) {
    const built b = build_parts(a);
    region_offsets l{};
    l.file_block_offset = vfs::round_up_align(b.header.size() + 16);
    l.chunk_table_offset = l.file_block_offset + b.data_block.size() + a.gap_before_chunk_tables.size();
    l.dictionary_offset = l.chunk_table_offset + b.chunk_block.size() + a.gap_before_dictionary.size();
    return l;
}

std::vector<std::byte> build_vfs(const test_archive& a) {
    const built b = build_parts(a);
    const region_offsets l = layout_of(a);
    std::string out = b.header;
    // An override changes only what the header claims; the region itself stays where layout_of
    // puts it.
    put_u64(out, a.chunk_table_offset.value_or(l.chunk_table_offset));
    put_u64(out, a.dictionary_offset.value_or(l.dictionary_offset));
    // Pads up to the file block. This never cuts anything off, since the offset was rounded up
    // from the header size including both offsets.
    out.resize(l.file_block_offset, static_cast<char>(a.alignment_byte));
    out += b.data_block;
    out += a.gap_before_chunk_tables;
    out += b.chunk_block;
    out += a.gap_before_dictionary;
    out += b.dictionary;
    return to_bytes(out);
}

// Folder 0 is the unnamed root and folder 1 is "sub" below it; the files in "sub" are named
// f0.bin, f1.bin and so on, in the order of contents.
test_archive files_in_sub(const std::vector<std::string>& contents) {
    test_archive a;
    a.folders = {{.name = ""}, {.name = "sub", .parent_id = 0}};
    for (size_t k = 0; k < contents.size(); ++k)
        a.files.push_back({.name = "f" + std::to_string(k) + ".bin", .folder_id = 1, .data = contents[k]});
    return a;
}

test_archive files_in_root(const std::vector<std::string>& names) {
    test_archive a;
    a.folders = {{.name = ""}};
    for (const std::string& n : names) a.files.push_back({.name = n, .data = "stored " + n});
    return a;
}

// Works on its own copy, so the caller's archive is unchanged. Dropping the file's chunk table
// lets it be derived again from the new data, but a given cmp_size or archive-wide chunk_tables
// still takes precedence. The index must be within a.files.
test_archive with_data(test_archive a, size_t file, const std::string& data) {
    a.files[file].data = data;
    a.files[file].chunk_table.reset();
    return a;
}

std::string canonical(const test_archive& a) { return to_string(build_vfs(a)); }

std::vector<std::byte> to_bytes(const std::string& s) {
    std::vector<std::byte> out(s.size());
    if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());  // data() of an empty vector may be null
    return out;
}

std::string to_string(const std::vector<std::byte>& b) {
    // The size is passed explicitly because archive bytes contain zeros, which would otherwise end
    // the string early.
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace vfs_test
