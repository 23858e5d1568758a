// Every field of every record kind, taken from the format's own tables of
// the fields: each one changed alone in the tool's own output makes an
// archive that no rebuild of the backup gives, which the check refuses;
// and a backup with that change is rebuilt with the change carried over.
// A field that the reader, an encoder or the comparison left out would let
// one of these through.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "vfs_builder.h"
#include "vfs_format.h"
#include "vfs_origin.h"

using namespace vfs_test;

namespace {

// Two roots ("" and "r") with a folder each ("a" and "b"), and a file in
// each of those; the two folder records 2 and 3, and the two file records,
// differ in every field, and swapping any one field between them leaves a
// sound archive.
test_archive two_trees() {
    test_archive a;
    a.folders = {
        {.name = ""},
        {.name = "r"},
        {.name = "a", .parent_id = 0, .crc = 11, .first_child = 1, .num_children = 2, .unk0 = 3, .num_files = 1},
        {.name = "b", .parent_id = 1, .crc = 12, .first_child = 4, .num_children = 5, .unk0 = 6, .num_files = 2},
    };
    a.files = {
        {.name = "x.bin", .folder_id = 2, .data = "five!", .crc = 21, .flags = 1},
        {.name = "y.bin", .folder_id = 3, .data = "seven!!", .crc = 22, .flags = 2},
    };
    return a;
}

struct field_at {
    std::string name;    // "folder record crc"
    size_t first = 0;    // where the field lies in the first record of the two
    size_t second = 0;   // and in the second
    uint32_t width = 0;  // bytes
};

// Every field of both kinds, at its places in the archive's records 2 and
// 3 (folders) and 0 and 1 (files).
std::vector<field_at> every_field(const test_archive& a) {
    std::vector<field_at> fields;
    const size_t folders_at = 16;
    for (const auto& f : vfs::folder_fields)
        fields.push_back({"folder record " + std::string(f.name), folders_at + 2 * vfs::folder_record_size + f.offset,
                          folders_at + 3 * vfs::folder_record_size + f.offset, f.width()});
    const size_t files_at = folders_at + a.folders.size() * vfs::folder_record_size + 4;
    for (const auto& f : vfs::file_fields)
        fields.push_back({"file record " + std::string(f.name), files_at + f.offset,
                          files_at + vfs::file_record_size + f.offset, f.width()});
    return fields;
}

std::string swapped(std::string bytes, const field_at& f) {
    std::string first = bytes.substr(f.first, f.width);
    bytes.replace(f.first, f.width, bytes.substr(f.second, f.width));
    bytes.replace(f.second, f.width, first);
    return bytes;
}

vfs::parsed_vfs records_of(const std::string& bytes) {
    const std::vector<std::byte> b = to_bytes(bytes);
    const vfs::input_file f = vfs::memory_input_file(b);
    return vfs::parse_vfs_file_with_folders(f);
}

}  // namespace

TEST(RecordFields, EveryFieldChangedAloneIsRefused) {
    const test_archive a = two_trees();
    const std::string backup = canonical(a);
    for (const field_at& field : every_field(a)) {
        const std::string changed = swapped(backup, field);
        ASSERT_NE(changed, backup) << field.name;
        temp_dir dir;
        write_file(dir / "data.vfs.original", backup);
        write_file(dir / "data.vfs", changed);
        const vfs::origin_finding found = vfs::find_archive_origin(dir / "data.vfs", dir / "data.vfs.original");
        EXPECT_EQ(found.origin, vfs::archive_origin::other) << field.name << ": " << found.difference;
    }
}

TEST(RecordFields, EveryFieldOfABackupIsCarriedOver) {
    const test_archive a = two_trees();
    for (const field_at& field : every_field(a)) {
        const std::string backup = swapped(canonical(a), field);
        temp_dir dir;
        const rebuild_output r = rebuild_in_memory(to_bytes(backup), (dir / "data.vfs").string());
        ASSERT_EQ(r.error, "") << field.name;
        const vfs::parsed_vfs before = records_of(backup), after = records_of(r.image);
        ASSERT_EQ(after.folders.size(), before.folders.size()) << field.name;
        for (size_t k = 0; k < before.folders.size(); ++k)
            for (const auto& f : vfs::folder_fields)
                EXPECT_EQ(field_bits(after.folders[k], f), field_bits(before.folders[k], f))
                    << field.name << ": " << f.name;
        ASSERT_EQ(after.files.size(), before.files.size()) << field.name;
        for (size_t k = 0; k < before.files.size(); ++k) {
            const vfs::file_record &was = before.files[k], &is = after.files[k];
            // The rebuild lays the stored data out anew: what it keeps is
            // every other field and the bytes at the new place.
            for (const auto& f : vfs::file_fields) {
                if (f.name == "offset") continue;
                EXPECT_EQ(field_bits(is, f), field_bits(was, f)) << field.name << ": " << f.name;
            }
            EXPECT_EQ(r.image.substr(is.true_offset(after), is.cmp_size),
                      backup.substr(was.true_offset(before), was.cmp_size))
                << field.name;
        }
    }
}
