/*
 * Keeps the table of spoiled archives, each a builder of its bytes paired with the message that
 * reading or rebuilding it should give. Most rows start from one small archive and change either
 * its description before it is built or four bytes afterwards; a few supply raw text or build a
 * large archive of their own. A row stores the core of its message, and the functions at the end
 * complete it for a rebuild from a backup, a first run or a listing. Which words they add depends
 * on the stage that finds the damage, so a row's `found_by` value and its text must change
 * together.
 */
#include "malformed_archives.h"

#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_format.h"

namespace vfs_test {

namespace {

// The archive most rows spoil: folders "" and "sub", files f0.bin ("one")
// and f1.bin ("two") in "sub". Fields end at 172; the data block is
// 176..208, the chunk tables 208..228, the names from 228.
test_archive base() { return files_in_sub({"one", "two"}); }

// The change is made to the description, before build_vfs turns it into bytes, so a longer name or
// an extra record also shifts what is laid out after it. Each call starts from a new base(), so
// rows cannot affect one another.
std::function<std::vector<std::byte>()> spoiled(std::function<void(test_archive&)> change) {
    return [change] {
        test_archive a = base();
        change(a);
        return build_vfs(a);
    };
}

// The bytes are taken as a std::string so that they may hold zeros. A plain literal would end at
// its first zero, which is why the header_size row passes a length: "VFS3\0\0" with 6 keeps both
// zeros, and the file ends at byte 6.
std::function<std::vector<std::byte>()> raw(std::string bytes) {
    return [bytes] { return to_bytes(bytes); };
}

// The base archive with the u32 at `at` overwritten.
std::function<std::vector<std::byte>()> with_u32(size_t at, uint32_t value) {
    // Overwrites finished bytes, so the layout stays as it was and just this field disagrees with
    // it. There is no bounds check: with 267 bytes in the base archive, `at` may be at most 263.
    // The rows use 12 for num_folders, 16 + 2 * 28 = 72 for num_files, and 212 for the size of
    // table 0.
    return [at, value] {
        std::vector<std::byte> b = build_vfs(base());
        vfs::store_u32(b.data() + at, value);
        return b;
    };
}

// The byte numbers in the messages follow from the layout of base(), so a change there means
// working them out again. File name 1, for example, begins at 246: the names start at 228, then
// come 4 bytes of count, 4 of length, 6 of "f0.bin" and 4 of the next length.
std::vector<malformed_archive> make_table() {
    using enum found_by;
    // Goes between two positions: where the name starts, and the first byte that cannot be
    // decoded. "bad\xC3(" starts at 246 and fails three bytes later, at 249; where the first byte
    // is already wrong, both numbers are the same. Each row adds the closing bracket itself.
    const std::string not_utf8 = " is not valid UTF-8 (byte ";
    // In the row with too many folders, record 7 would start at 16 + 7 * 28 = 212, inside the
    // chunk tables. The -3 in its message is a table entry there, that of a three-byte file stored
    // as is.
    return {
        // Not an archive at all.
        {"not VFS3", raw("PK\3\4 not an archive"), magic, "is not a VFS3 archive (it does not begin with \"VFS3\")", "",
         true},

        // Cut short: a field runs past the end of the file.
        {"cut short in the counts", raw("VFS3 but cut short"), reader,
         "truncated archive: folder record 0 at byte 16 needs 28 bytes, but the file ends at byte 18", "", true},
        {"cut in header_size", raw(std::string("VFS3\0\0", 6)), reader,
         "truncated archive: header_size at byte 4 needs 4 bytes, but the file ends at byte 6"},
        {"num_folders far too large", with_u32(12, 0xFFFFFFFF), reader,
         // The bytes after the records read as folder records, until one cannot be one.
         "folder record 7 has folder_id -3, but there are 4294967295 folders"},
        {"num_files far too large", with_u32(16 + 2 * 28, 0xFFFFFFF0), reader,
         "file record 2 has file_id 0, which an earlier file record has; the 4294967280 file records must have the "
         "file_ids 0 to 4294967279, each once"},
        {"chunk_table_offset past the end", spoiled([](test_archive& a) { a.chunk_table_offset = 1u << 30; }), reader,
         "truncated archive: chunk_table_size at byte 1073741824 needs 4 bytes, but the file ends at byte 267"},
        {"dictionary_offset past the end", spoiled([](test_archive& a) { a.dictionary_offset = ~uint64_t(0); }), reader,
         "truncated archive: num_filenames at byte 18446744073709551615 needs 4 bytes, but the file ends at byte 267"},

        // Folder records that do not make a tree.
        {"two folders naming each other as parent", spoiled([](test_archive& a) { a.folders[0].parent_id = 1; }),
         reader, "the parent_id links from folder record 0 never reach a root", "", true},
        {"a folder its own parent", spoiled([](test_archive& a) { a.folders[1].parent_id = 1; }), reader,
         "the parent_id links from folder record 1 never reach a root"},
        {"parent_id outside the folder list", spoiled([](test_archive& a) { a.folders[1].parent_id = 2; }), reader,
         "folder record 1 has parent_id 2, but there are 2 folders"},
        {"folder_id outside the folder list", spoiled([](test_archive& a) { a.folders[1].folder_id = 5; }), reader,
         "folder record 1 has folder_id 5, but there are 2 folders"},
        {"folder_id outside the folder names",
         spoiled([](test_archive& a) { a.dirnames = std::vector<std::string>{""}; }), reader,
         "folder record 1 has folder_id 1, but there are 1 folder names"},

        // File records that point nowhere.
        {"folder_id of a file equal to the folder count", spoiled([](test_archive& a) { a.files[0].folder_id = 2; }),
         reader, "file record 0 has folder_id 2, but there are 2 folders"},
        {"negative folder_id of a file", spoiled([](test_archive& a) { a.files[0].folder_id = -1; }), reader,
         "file record 0 has folder_id -1, but there are 2 folders"},
        {"file_id beyond the file names", spoiled([](test_archive& a) {
             // With two names given outright, the valid ids are 0 and 1, so 2 is the first one
             // past the end.
             a.files[1].file_id = 2;
             a.filenames = std::vector<std::string>{"f0.bin", "f1.bin"};
         }),
         reader, "file record 1 has file_id 2, but there are 2 file names"},
        {"negative file_id", spoiled([](test_archive& a) {
             // Tables and names are both given outright, two of each, so that neither list has to
             // be worked out from an id of -1.
             a.files[1].file_id = -1;
             a.filenames = std::vector<std::string>{"f0.bin", "f1.bin"};
             a.chunk_tables = std::vector<std::vector<int32_t>>{{}, {}};
         }),
         reader, "file record 1 has file_id -1, but there are 2 file names"},
        {"two empty last tables, both left out by the stored size", spoiled([](test_archive& a) {
             // Table 0 takes 8 bytes, and the two empty ones 4 each. One table is still read at
             // the bound, which accounts for table 1; f2.bin is then left without one.
             a.files.push_back({.name = "f2.bin", .folder_id = 1});
             a.files[1].data.clear();
             a.chunk_table_size = 12;  // the bound where table 1 begins
         }),
         reader, "file record 2 has file_id 2, but only 2 chunk tables were read"},

        // Chunk tables.
        {"table_size not a multiple of 4", with_u32(208 + 4, 6), reader,
         "table_size of chunk table 0 at byte 212 is 6, not a multiple of 4"},
        {"chunk_table_size reaching into the names", spoiled([](test_archive& a) { a.chunk_table_size = 100; }), reader,
         "table_size of chunk table 2 at byte 228 is 2, not a multiple of 4"},

        // Names that are no UTF-8.
        {"a byte that ends no sequence in a file name", spoiled([](test_archive& a) { a.files[1].name = "bad\xC3("; }),
         reader, "file name 1 at byte 246" + not_utf8 + "249)", "", true},
        {"invalid UTF-8 in an unused name", spoiled([](test_archive& a) {
             // No record uses the third name, so this row shows that names are checked whether or
             // not a file refers to them.
             a.filenames = std::vector<std::string>{"f0.bin", "f1.bin", "bad\xff"};
         }),
         reader, "file name 2 at byte 256" + not_utf8 + "259)"},
        {"an overlong encoding", spoiled([](test_archive& a) { a.files[0].name = "\xc0\xaf"; }), reader,
         "file name 0 at byte 236" + not_utf8 + "236)"},
        {"a UTF-16 surrogate", spoiled([](test_archive& a) { a.files[0].name = "\xed\xa0\x80"; }), reader,
         "file name 0 at byte 236" + not_utf8 + "236)"},
        {"a code point above U+10FFFF in a folder name",
         spoiled([](test_archive& a) { a.folders[1].name = "\xf4\x90\x80\x80"; }), reader,
         "folder name 1 at byte 264" + not_utf8 + "264)"},

        // Records whose paths, names and tables would take far more memory
        // than the archive's size can account for.
        {"a deep chain of folders, paths quadratic in its depth",
         [] {
             // A folder at depth k has a path of k names and k - 1 separators, 65k - 1 bytes. Over
             // 20000 folders that adds up to 13000630000, and the message gives twice as much.
             test_archive a;
             a.folders.push_back({.name = std::string(64, 'd')});
             for (int k = 1; k < 20000; ++k) a.folders.push_back({.name = std::string(64, 'd'), .parent_id = k - 1});
             return build_vfs(a);
         },
         reader,
         "the folder and file records would take 26001260000 bytes of memory for their paths, names and chunk tables, "
         "more than the 97829568 bytes allowed for records and names of this size"},
        {"thousands of records sharing one 1 MiB chunk table",
         [] {
             test_archive a;
             a.folders = {{.name = ""}};
             // Ids below the count are each once; the one above it is shared.
             for (int k = 0; k < 2000; ++k) a.files.push_back({.name = "f", .file_id = 2000});
             // Ids 0 to 1999 get empty tables, and the one pushed next becomes table 2000, which
             // the records share. Its 1 << 18 entries take 1048576 bytes; 2000 times that, plus
             // one byte of name per record, is the 2097154000 in the message.
             a.chunk_tables = std::vector<std::vector<int32_t>>(2000);
             a.chunk_tables->push_back(std::vector<int32_t>(1 << 18, -1));
             a.filenames = std::vector<std::string>(2001, "f");
             return build_vfs(a);
         },
         reader,
         "the folder and file records would take 2097154000 bytes of memory for their paths, names and chunk tables, "
         "more than the 68678160 bytes allowed for records and names of this size"},

        // Found by the rebuild.
        {"stored data past the end of the file", spoiled([](test_archive& a) { a.files[1].cmp_size = 1 << 20; }),
         rebuild,
         "the stored data of file record 1 (\"/sub/f1.bin\"), 1048576 bytes at byte 192, runs past the end of the {backup} "
         "(267 bytes)",
         blob_line, true},
        {"stored data at an offset that wraps around", spoiled([](test_archive& a) {
             // Without its data the file is 16 bytes shorter, 251 instead of 267. The offset is
             // 2^64 - 9, so adding the size of 16 in 64 bits would give 7, which looks like a
             // position inside the block.
             a.files[1].data.clear();
             a.files[1].offset = ~uint64_t(0) - 8;
             a.files[1].cmp_size = 16;
         }),
         rebuild,
         // Counted from the block start, the offset is beyond what 64 bits hold.
         "the stored data of file record 1 (\"/sub/f1.bin\"), 16 bytes at byte 18446744073709551607 of the data block, "
         "beyond the end of any file, runs past the end of the {backup} (251 bytes)",
         blob_line},
        {"a file_id twice", spoiled([](test_archive& a) {
             // Ids 0 and 1 both have a table and a name, which leaves the repeated id as the only
             // thing wrong.
             a.files[1].file_id = 0;
             a.chunk_tables = {{-3}, {-3}};
             a.filenames = {"f0.bin", "f1.bin"};
         }),
         reader,
         "file record 1 has file_id 0, which an earlier file record has; the 2 file records must have the file_ids 0 "
         "to 1, each once",
         "", true},
        {"a file_id beyond the records and one missing", spoiled([](test_archive& a) {
             // Three tables and three names give id 2 an entry in both lists, so the reader
             // accepts the record and the gap at id 1 is left for the rebuild to find.
             a.files[1].file_id = 2;
             a.chunk_tables = {{-3}, {-3}, {-3}};
             a.filenames = {"f0.bin", "f1.bin", "f2.bin"};
         }),
         rebuild_damage, "no file record has file_id 1; the 2 file records must have the file_ids 0 to 1, each once",
         blob_line + tables_line, true},
        {"thousands of records each copying most of the file",
         [] {
             // Only f0 brings data. Record k points 16 * k bytes into it and runs to its end, so
             // each range lies within the file, yet copying them separately takes 2000 * 1048576 -
             // 16 * 1999000 = 2065168000 bytes.
             test_archive a;
             a.folders = {{.name = ""}};
             a.files.push_back({.name = "f0", .data = byte_pattern(1 << 20, 5)});
             for (int k = 1; k < 2000; ++k)
                 a.files.push_back({.name = "f" + std::to_string(k),
                                    .offset = uint64_t(16 * k),
                                    .cmp_size = uint64_t((1 << 20) - 16 * k),
                                    .chunk_table = std::vector<int32_t>{-1}});
             return build_vfs(a);
         },
         rebuild_damage,
         "the stored data that its file records point to overlaps so much that the new data block would take 2065168000 "
         "bytes, more than twice its 1161546 bytes",
         "", true, false},
    };
}

}  // namespace

std::vector<malformed_archive> malformed_archives() { return make_table(); }

namespace {

// Replaces the first placeholder only, the 8 being the length of "{backup}". A message without one
// comes back unchanged.
std::string with_backup_named(std::string message, std::string_view name) {
    if (const size_t at = message.find("{backup}"); at != std::string::npos) message.replace(at, 8, name);
    return message;
}

}  // namespace

// For "data.vfs" the file is called backup "data.vfs.original", with the quotes as part of the
// message.
std::string rebuild_message(const malformed_archive& m, std::string_view archive) {
    return message_naming(m, "backup \"" + std::string(archive) + ".original\"");
}

// Here the archive itself is the file being read, so the message calls it that and gives no file
// name.
std::string first_run_message(const malformed_archive& m) { return message_naming(m, "archive"); }

// Magic and reader messages are predicates or details that need a beginning, and only the latter
// are introduced as damage. Rows marked `rebuild` are whole sentences that name the file through
// the placeholder, so they leave the switch and have it filled in.
std::string message_naming(const malformed_archive& m, const std::string& backup) {
    switch (m.by) {
        case found_by::magic: return "the " + backup + " " + m.message;
        case found_by::reader:
        case found_by::rebuild_damage: return "the " + backup + " is damaged: " + m.message;
        case found_by::rebuild: break;
    }
    return with_backup_named(m.message, backup);
}

// The listing calls the file just "backup", without its name, and puts no "is damaged" before the
// reader's text. An empty result means that the row has no message for a listing.
std::string listing_message(const malformed_archive& m) {
    if (!m.listed) return "";
    return m.by == found_by::magic ? "the backup " + m.message : with_backup_named(m.message, "backup");
}

}  // namespace vfs_test
