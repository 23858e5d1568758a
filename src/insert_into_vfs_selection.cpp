// Which archives a run of insert_into_vfs processes: the archive that an
// argument names, and in batch mode the archives of the tool's folder.
#include "insert_into_vfs.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "file_paths.h"
#include "replacement_rules.h"

namespace vfs {

namespace {

constexpr std::string_view archive_suffix = ".vfs";

char fold_case(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

bool equal_text(std::string_view a, std::string_view b, bool ignore_case) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return ignore_case ? fold_case(x) == fold_case(y) : x == y;
           });
}

bool ends_with(std::string_view name, std::string_view suffix, bool ignore_case) {
    return name.size() >= suffix.size() && equal_text(name.substr(name.size() - suffix.size()), suffix, ignore_case);
}

// The name up to the first ".original"; the whole name when there is none.
std::string_view cut_backup_suffix(std::string_view name, bool ignore_case) {
    if (!ignore_case) return name.substr(0, name.find(backup_suffix));
    for (size_t k = 0; k + backup_suffix.size() <= name.size(); ++k)
        if (equal_text(name.substr(k, backup_suffix.size()), backup_suffix, true)) return name.substr(0, k);
    return name;
}

bool is_archive_name(std::string_view name) { return ends_with(name, archive_suffix, true); }

}  // namespace

namespace {

// The argument up to the first ".original" in its last component: a folder
// on the way (a game kept in "Game.original") is part of the name.
std::string cut_argument(std::string_view argument) {
    const std::string_view separators = host_uses_windows_rules ? "/\\" : "/";
    const size_t last = argument.find_last_of(separators);
    const size_t file = last == std::string_view::npos ? 0 : last + 1;
    return std::string(argument.substr(0, file)) + std::string(cut_backup_suffix(argument.substr(file), false));
}

}  // namespace

std::optional<std::string> archive_from_argument(std::string_view argument) {
    const std::string name = cut_argument(argument);
    if (!is_archive_name(name)) return std::nullopt;
    if (!path_exists(path_from_utf8(name)) && !path_exists(path_from_utf8(backup_name_for(name)))) return std::nullopt;
    return name;
}

std::string nothing_to_do_notice(std::string_view argument, const std::filesystem::path& dir) {
    const std::string prefix = "insert_into_vfs: nothing to do: ";
    const std::string name = cut_argument(argument);
    const auto quote = [](std::string_view text) {
        std::string quoted = "\"";
        return quoted.append(text).append("\"");
    };
    if (name.size() != argument.size() && !is_archive_name(name))
        return prefix + quote(argument) + " is taken for the backup of " + quote(name) +
               ", which is no archive (a name ending in \".vfs\")";
    if (!is_archive_name(name))
        return prefix + quote(argument) + " is neither an archive (a name ending in \".vfs\") nor its backup (\".vfs" +
               std::string(backup_suffix) + "\")";
    std::filesystem::path archive = dir / path_from_utf8(name);
    archive.make_preferred();
    const std::string file = path_to_utf8(archive.filename());
    return prefix + "no " + quote(file) + " or " + quote(backup_name_for(file)) + " in " +
           quote(path_to_utf8(archive.parent_path()));
}

std::string no_archive_notice(const std::filesystem::path& dir) {
    return "insert_into_vfs: nothing to do: no archive (a name ending in \".vfs\" or \".vfs" +
           std::string(backup_suffix) + "\") in \"" + path_to_utf8(dir) + "\"";
}

std::string not_rebuilt_notice(const std::vector<std::string>& archives, size_t first) {
    std::string line = "insert_into_vfs: the run stopped there; not rebuilt: ";
    for (size_t k = first; k < archives.size(); ++k) line += (k == first ? "" : ", ") + archives[k];
    return line;
}

std::vector<std::string> select_batch_archives(const std::vector<std::string>& entry_names, bool ignore_case) {
    struct candidate {
        std::string name;
        bool listed_as_archive;
        std::string key = {};  // equal for names that count as one
    };
    std::vector<candidate> found;
    for (const std::string& name : entry_names) {
        if (name.starts_with('.')) continue;
        if (ends_with(name, archive_suffix, ignore_case)) found.push_back({name, true});
        const std::string backup_pattern = std::string(archive_suffix) + std::string(backup_suffix);
        if (ends_with(name, backup_pattern, ignore_case)) {
            // A name like "x.original.vfs.original" cuts to "x", which is no
            // archive name; it is skipped as the argument "x" would be.
            const std::string_view cut = cut_backup_suffix(name, ignore_case);
            if (is_archive_name(cut)) found.push_back({std::string(cut), false});
        }
    }
    // Code-point order of UTF-8 text is its byte order. Among names that
    // count as one, the one listed as an archive comes first, then the
    // lowest in code-point order.
    for (candidate& c : found) c.key = ignore_case ? case_key(c.name) : c.name;
    std::sort(found.begin(), found.end(), [](const candidate& a, const candidate& b) {
        if (a.key != b.key) return a.key < b.key;
        if (a.listed_as_archive != b.listed_as_archive) return a.listed_as_archive;
        return a.name < b.name;
    });
    std::vector<std::string> out;
    for (size_t k = 0; k < found.size(); ++k)
        if (k == 0 || found[k].key != found[k - 1].key) out.push_back(found[k].name);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> list_batch_archives(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(path_to_utf8(it->path().filename()));
    if (ec) return {};
    return select_batch_archives(names, host_uses_windows_rules);
}

}  // namespace vfs
