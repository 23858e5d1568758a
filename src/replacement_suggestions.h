// The archived file that an unused replacement file was likely meant for:
// the same path in another Unicode form or letter case, under the root
// folder's name, the same name in another folder, or a name a letter or two
// off in the same folder.
#pragma once

#include <vector>

#include "replacement_rules.h"
#include "unused_replacements.h"
#include "vfs_format.h"

namespace vfs {

// Sets the suggestion of every entry of `shown` to the one archived file it
// was most likely meant for, where one is clearly the likeliest; records
// whose path is unsafe (kinds) are never suggested. One pass over the
// records for all entries.
void find_suggestions(const parsed_vfs& parsed, const std::vector<record_kind>& kinds,
                      std::vector<unused_replacement>& shown);

}  // namespace vfs
