// libFuzzer target: the archive reader on arbitrary bytes. Any input must
// give either records or the reader's own vfs_error; any other exception,
// a crash, a hang, undefined behaviour or an allocation beyond the input's
// worth is a finding (the sanitizers and libFuzzer's limits report those).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "vfs_format.h"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vfs::input_file f = vfs::memory_input_file({reinterpret_cast<const std::byte*>(data), size});
    vfs::parsed_vfs p;
    try {
        p = vfs::parse_vfs_file_with_folders(f);
    } catch (const vfs::vfs_error&) {
        return 0;
    }
    if (!p.has_magic) {
        require(p.files.empty() && p.folders.empty());
        require(size < 4 || std::memcmp(data, "VFS3", 4) != 0);
        return 0;
    }
    require(size >= 4 && std::memcmp(data, "VFS3", 4) == 0);
    // The data block begins where the header's fields end, rounded up to 16.
    const uint64_t fields = 36 + 28 * uint64_t(p.folders.size()) + 40 * uint64_t(p.files.size());
    require(p.file_block_offset == (fields + 15) / 16 * 16);
    for (const vfs::file_record& r : p.files) {
        // A record's name and chunk table lie inside the buffers it points into.
        require(uint64_t(r.name_start) + r.name_size <= p.names.size());
        require(uint64_t(r.table_start) + r.table_size <= p.chunk_entries.size());
        require(r.folder_id >= 0 && size_t(r.folder_id) < p.folders.size());
        require(r.location(p) == p.folders[size_t(r.folder_id)].path);
    }
    return 0;
}
