// libFuzzer target: list_vfs's reading of an archive, the listing and its
// checks, on arbitrary bytes. Either a listing comes out or
// vfs_error; anything else is a finding.
#include <cstddef>
#include <cstdint>

#include "file_paths.h"
#include "input_file.h"
#include "output_file.h"
#include "vfs_format.h"
#include "vfs_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const vfs::input_file f = vfs::memory_input_file({reinterpret_cast<const std::byte*>(data), size});
    // A replacement folder that cannot exist: every record is kept.
    constexpr const char* archive_name = "/nonexistent/fuzz-listing.vfs";
    for (const bool is_backup : {false, true}) {
        try {
            const vfs::parsed_vfs parsed = vfs::read_for_listing(f, is_backup);
            const vfs::vfs_listing listing = vfs::make_listing(parsed, archive_name);
            (void)vfs::format_listing(listing);
            vfs::check_listing(parsed, listing, size, is_backup ? "backup" : "archive");
        } catch (const vfs::vfs_error&) {}
    }
    return 0;
}
