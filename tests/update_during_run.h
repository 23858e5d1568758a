// A game update that lands while a run rebuilds the archive: the table of
// the moments it can land at, for any folder (a scratch folder, or a drive
// mounted through FUSE).
#pragma once

#include <filesystem>

namespace vfs_test {

// Runs the tool in this process on dir/data.vfs, first runs and later runs,
// with an update (a new file renamed over data.vfs, as an updater writes
// it, or the old file changed in place) landing at each moment a run can
// meet it; checks that the update stays, the original stays or is still
// the archive, and the run stops with its one line.
void expect_updates_during_runs_kept(const std::filesystem::path& dir);

}  // namespace vfs_test
