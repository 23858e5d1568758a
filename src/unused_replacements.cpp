#include "unused_replacements.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "file_paths.h"
#include "name_forms.h"
#include "printable_text.h"
#include "replacement_suggestions.h"

namespace vfs {

namespace fs = std::filesystem;

namespace {

bool is_separator(char ch, bool windows_rules) { return ch == '/' || (windows_rules && ch == '\\'); }

}  // namespace

namespace {

// Windows: a colon in the last component names a stream of the file before
// it ("x.bin:stream" one of x.bin), so the path is that file's; anywhere
// before, a drive, which no place inside a folder has.
std::optional<std::string_view> without_stream(std::string_view inner) {
    const size_t colon = inner.find(':');
    if (colon == std::string_view::npos) return inner;
    const size_t last_separator = inner.find_last_of("/\\");
    if (last_separator != std::string_view::npos && last_separator > colon) return std::nullopt;
    return inner.substr(0, colon);
}

}  // namespace

std::optional<std::string> replacement_place(std::string_view inner, bool windows_rules) {
    if (inner.find('\0') != std::string_view::npos) return std::nullopt;
    if (windows_rules) {
        const std::optional<std::string_view> file = without_stream(inner);
        if (!file) return std::nullopt;
        inner = *file;
    }
    const bool rooted = !inner.empty() && is_separator(inner[0], windows_rules);
    std::vector<std::string_view> parts;
    std::string_view last;
    for (size_t start = rooted ? 1 : 0;;) {
        size_t end = start;
        while (end < inner.size() && !is_separator(inner[end], windows_rules)) ++end;
        std::string_view part = inner.substr(start, end - start);
        // Windows drops the trailing dots of every component and the
        // trailing spaces of the last ("dir./a.txt. " is "dir/a.txt");
        // "." and ".." keep their meaning.
        const bool is_last = end >= inner.size();
        if (windows_rules && part != "." && part != "..")
            while (!part.empty() && (part.back() == '.' || (is_last && part.back() == ' '))) part.remove_suffix(1);
        last = part;
        // The first part of a relative path is joined to the folder's name
        // ("data" + "assets"): a name of its own, whatever it holds.
        const bool joined = !rooted && parts.empty() && start == 0;
        if (!joined && part == "..") {
            if (parts.size() <= (rooted ? 0U : 1U)) return std::nullopt;
            parts.pop_back();
        } else if (joined || (!part.empty() && part != ".")) {
            parts.push_back(part);
        }
        if (end >= inner.size()) break;
        start = end + 1;
    }
    if (last.empty() || last == "." || last == ".." || parts.empty()) return std::nullopt;
    std::string place = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) place.append(k == 0 ? "" : "/").append(parts[k]);
    return place;
}

namespace {

// A place as a folder that ignores letter case compares it with others.
std::string folded(std::string_view place) { return fold_case(place); }

// The files that file managers put into every folder they show (their
// thumbnails, a folder's look): never a modder's replacement file.
bool is_file_managers_own(std::string_view name) {
    static const std::string own[] = {folded("Thumbs.db"), folded("desktop.ini"), folded(".DS_Store")};
    return name.size() <= 11 && std::find(std::begin(own), std::end(own), folded(name)) != std::end(own);
}

// An entry that the walk found, and whether a folder on its way may take
// a name in another letter case for it.
struct found_entry {
    std::string place;
    unused_kind kind;
    bool may_fold;
    std::string target = {};  // a link's: the place inside the folder of the file it leads to
};

// The walk of the replacement folder: every entry that may be unused,
// with what it is; which of them the plan used is decided once all are
// known (see unused_of).
struct folder_walk {
    std::vector<found_entry> found;
    fs::path top = {};      // the folder walked, resolved: where links must lead to stay inside
    std::string base = {};  // the replacement folder
    std::string root = {};
    bool may_fold = false;
    // Folders that the plan listed already, by base + place: names there
    // compare byte for byte, and lookups in them work.
    const folder_listings* listed = nullptr;

    // A place used byte for byte where no folder may fold names needs no
    // second look (most files of most mods): it is not kept.
    const std::unordered_set<std::string>* used = nullptr;
    void note(const std::string& place, unused_kind kind) {
        if (!may_fold && kind == unused_kind::file && used != nullptr && used->contains(place)) return;
        found.push_back({place, kind, may_fold});
    }

    // A symbolic link: to a folder it is not followed (it may lead
    // anywhere, round in circles included) and never named; to a file it is
    // a replacement file, one that leads out of the folder named as such.
    void visit_link(const std::string& place, const fs::path& path) {
        std::error_code ec;
        const fs::file_status target = fs::status(path, ec);
        if (target.type() == fs::file_type::directory) return;
        if (ec || target.type() == fs::file_type::not_found) return note(place, unused_kind::link_to_nothing);
        if (target.type() != fs::file_type::regular) return note(place, unused_kind::special);
        const fs::path resolved = fs::canonical(path, ec);
        const fs::path inside = ec ? fs::path() : resolved.lexically_relative(top);
        const bool leads_out = inside.empty() || *inside.begin() == "..";
        // Kept whether used or not: the file it leads to is read through
        // it, and is used where the link is.
        found.push_back({place, leads_out ? unused_kind::link_outside : unused_kind::file, may_fold});
        if (leads_out) return;
        std::string inner_target = path_to_utf8(inside);
        if (host_uses_windows_rules) std::replace(inner_target.begin(), inner_target.end(), '\\', '/');
        found.back().target = root + "/" + inner_target;
    }

    // One entry of a folder, of the type its listing gives; where the
    // listing does not say, the entry itself (not followed) is looked up.
    void visit_entry(const fs::path& path, entry_type type, std::string& place) {
        if (type == entry_type::unknown) {
            std::error_code ec;
            const fs::file_type found = fs::symlink_status(path, ec).type();
            if (ec || found == fs::file_type::not_found) return;
            type = found == fs::file_type::symlink     ? entry_type::link
                   : found == fs::file_type::directory ? entry_type::folder
                   : found == fs::file_type::regular   ? entry_type::file
                                                       : entry_type::other;
        }
        switch (type) {
            case entry_type::link: return visit_link(place, path);
            case entry_type::folder: return visit_folder(path, place);
            case entry_type::file: return note(place, unused_kind::file);
            default: return note(place, unused_kind::special);
        }
    }

    void visit_folder(const fs::path& dir, std::string& place) {
        // A folder that the plan listed is not listed again: a mod of
        // thousands of folders would cost each its listing twice.
        if (listed != nullptr)
            if (const auto at = listed->find(base + place); at != listed->end())
                return visit_entries(dir, at->second, place);
        // The entries' types come with the folder's listing where the file
        // system gives them: no lookup of each file. A folder that is not
        // known to compare names byte for byte may fold them, and so may
        // every folder below it.
        const bool outer_may_fold = may_fold;
        std::optional<std::vector<folder_entry>> entries = list_folder_compared_as_bytes(dir);
        if (!entries) {
            entries = list_folder(dir);
            may_fold = true;
        }
        if (entries && !entries->empty() && !searchable(dir, entries->front().name)) {
            note(place, unused_kind::unsearchable);
            entries.reset();
        }
        if (entries) visit_entries(dir, *entries, place);
        may_fold = outer_may_fold;
    }

    void visit_entries(const fs::path& dir, const std::vector<folder_entry>& entries, std::string& place) {
        for (const folder_entry& entry : entries) {
            if (is_file_managers_own(entry.name)) continue;
            const size_t length = place.size();
            place.append(1, '/').append(entry.name);
            // A file's or a special's path is not needed: its type and place
            // say all (most entries of a mod are files).
            if (entry.type == entry_type::file || entry.type == entry_type::other)
                note(place, entry.type == entry_type::file ? unused_kind::file : unused_kind::special);
            else
                visit_entry(dir / path_from_utf8(entry.name), entry.type, place);
            place.resize(length);
        }
    }

    // Whether the names that a folder lists can be looked up in it: a
    // listing needs read permission, a lookup search permission.
    static bool searchable(const fs::path& dir, const std::string& name) {
        std::error_code ec;
        (void)fs::symlink_status(dir / path_from_utf8(name), ec);
        return ec != std::errc::permission_denied;
    }

    // Walks the replacement folder + root ("" or a root folder's name).
    void walk(const std::string& base, const std::string& root) {
        const fs::path dir = path_from_utf8(base + root);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return;
        top = fs::canonical(dir, ec);
        this->base = base;
        this->root = root;
        may_fold = host_uses_windows_rules;
        std::string place = root;
        visit_folder(dir, place);
    }
};

// Which found entries the plan did not use. Used is a file at the place of
// a replaced record, byte for byte; and one that a folder which may fold
// names found under another case: its place folds to a replaced record's
// place, and no file is at one of those places byte for byte (a folder that
// tells case apart holds both, and its lookup found the exact one).
std::vector<std::pair<std::string, unused_kind>> unused_of(std::vector<found_entry>& found,
                                                           const std::unordered_set<std::string>& used) {
    // The folded keys only where a folder may fold names: elsewhere (most
    // Linux drives) a place is used byte for byte or not at all.
    std::unordered_set<std::string> used_folded, claimed;
    if (std::any_of(found.begin(), found.end(), [](const found_entry& f) { return f.may_fold; })) {
        for (const std::string& p : used) used_folded.insert(folded(p));
        for (const found_entry& f : found)
            if (f.kind != unused_kind::unsearchable && used.contains(f.place)) claimed.insert(folded(f.place));
    }
    const auto is_used = [&](const found_entry& f) {
        if (f.kind == unused_kind::unsearchable) return false;
        if (used.contains(f.place)) return true;
        const std::string key = f.may_fold ? folded(f.place) : std::string();
        return f.may_fold && used_folded.contains(key) && !claimed.contains(key);
    };
    // A file that a used link leads to was read through it.
    std::unordered_set<std::string> reached;
    for (const found_entry& f : found)
        if (!f.target.empty() && is_used(f)) reached.insert(f.target);
    std::vector<std::pair<std::string, unused_kind>> unused;
    for (found_entry& f : found)
        if (!is_used(f) && !reached.contains(f.place)) unused.emplace_back(std::move(f.place), f.kind);
    return unused;
}

// The names (first components) of the archive's root folders where they
// have one: their files' replacement paths are the replacement folder's
// name + that name + "/...", a folder beside the replacement folder, walked
// as well. Usually none (the root folder's name is empty), else one. Taken
// from the folder records, which are far fewer than the files.
std::vector<std::string> named_roots(const std::vector<folder_record>& folders) {
    std::vector<std::string> roots;
    std::unordered_set<std::string> seen;  // as the host compares names
    for (const folder_record& f : folders) {
        if (f.path.empty() || f.path[0] == '/') continue;
        std::string root = f.path.substr(0, f.path.find('/'));
        if (!is_safe_file_name(root, host_uses_windows_rules)) continue;
        if (seen.insert(host_uses_windows_rules ? folded(root) : root).second) roots.push_back(std::move(root));
    }
    return roots;
}

// Whether an inner path is its own place (replacement_place would give it
// unchanged), as most are: it begins with "/", and none of its components
// is empty, "." or ".."; under Windows rules the question is not asked.
bool is_own_place(std::string_view inner, bool windows_rules) {
    if (windows_rules || inner.size() < 2 || inner[0] != '/' || inner.find('\0') != std::string_view::npos)
        return false;
    for (size_t start = 1; start <= inner.size();) {
        const size_t end = std::min(inner.find('/', start), inner.size());
        const std::string_view part = inner.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// A place as the host's folders compare it: in one letter case on Windows.
std::string place_key(std::string_view place) { return host_uses_windows_rules ? folded(place) : std::string(place); }

// For the shown entries at the place of an archived file whose path is
// unsafe: that file's inner path.
void find_unsafe_records(const parsed_vfs& parsed, const std::vector<record_kind>& kinds,
                         std::vector<unused_replacement>& shown) {
    const std::vector<file_record>& files = parsed.files;
    std::unordered_map<std::string, size_t> shown_at;
    for (size_t e = 0; e < shown.size(); ++e) shown_at.emplace(place_key(shown[e].inner), e);
    for (size_t k = 0; k < std::min(files.size(), kinds.size()); ++k) {
        if (kinds[k] != record_kind::unsafe) continue;
        const std::string inner = inner_path(parsed, files[k]);
        const std::optional<std::string> place = replacement_place(inner, host_uses_windows_rules);
        if (!place) continue;
        const auto at = shown_at.find(place_key(*place));
        if (at != shown_at.end() && shown[at->second].unsafe_record.empty()) shown[at->second].unsafe_record = inner;
    }
}

}  // namespace

namespace {

// Whether a folder of the walk can be there, for a replacement folder that
// is absent: one listing of the folder that would hold it shows whether any
// entry there begins with its name (a named root's folder, "dataassets"),
// and which folder has its name in another letter case.
struct beside_the_folder {
    bool any_named_root = false;
    std::string other_case;
};

beside_the_folder look_beside(const std::string& replacement_folder) {
    const fs::path folder = path_from_utf8(replacement_folder);
    const std::string name = path_to_utf8(folder.filename());
    const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
    beside_the_folder beside;
    const std::optional<std::vector<folder_entry>> entries = list_folder(parent);
    if (!entries || name.empty()) return beside;
    const std::string key = folded(name);
    for (const folder_entry& e : *entries) {
        if (e.type == entry_type::file || e.type == entry_type::other) continue;
        if (e.name.size() > name.size() && place_key(e.name).starts_with(place_key(name))) beside.any_named_root = true;
        std::error_code ec;
        if (e.name != name && folded(e.name) == key && fs::is_directory(parent / path_from_utf8(e.name), ec))
            beside.other_case = e.name;
    }
    return beside;
}

}  // namespace

unused_replacements find_unused_replacements(const parsed_vfs& parsed, const std::vector<record_kind>& kinds,
                                             const std::string& replacement_folder, size_t limit,
                                             const folder_listings* listed) {
    unused_replacements result;
    if (replacement_folder.empty()) return result;
    std::error_code ec;
    if (!fs::is_directory(path_from_utf8(replacement_folder), ec)) {
        const beside_the_folder beside = look_beside(replacement_folder);
        result.other_case_folder = beside.other_case;
        if (!beside.any_named_root) return result;
    }
    const std::vector<file_record>& files = parsed.files;

    // Used: the places of the records that the plan replaces, the paths it
    // looked up, in the form in which the walk meets them.
    std::unordered_set<std::string> used;
    used.reserve(static_cast<size_t>(std::count(kinds.begin(), kinds.end(), record_kind::replaced)));
    for (size_t k = 0; k < std::min(files.size(), kinds.size()); ++k) {
        if (kinds[k] != record_kind::replaced) continue;
        std::string inner = inner_path(parsed, files[k]);
        if (is_own_place(inner, host_uses_windows_rules)) {
            used.insert(std::move(inner));
        } else if (std::optional<std::string> place = replacement_place(inner, host_uses_windows_rules)) {
            used.insert(std::move(*place));
        }
    }

    folder_walk walk;
    walk.used = &used;
    walk.listed = listed;
    walk.walk(replacement_folder, "");
    for (const std::string& root : named_roots(parsed.folders)) walk.walk(replacement_folder, root);
    std::vector<std::pair<std::string, unused_kind>> unused = unused_of(walk.found, used);

    std::sort(unused.begin(), unused.end());
    result.count = unused.size();
    for (size_t k = 0; k < std::min(limit, unused.size()); ++k)
        result.shown.push_back({.inner = std::move(unused[k].first), .kind = unused[k].second});
    if (result.shown.empty()) return result;
    find_suggestions(parsed, kinds, result.shown);
    find_unsafe_records(parsed, kinds, result.shown);
    return result;
}

void reported_kinds::note(const rebuild_event& e) {
    if (e.record == nullptr) return;
    if (e.what != rebuild_event::kind::replacing && e.what != rebuild_event::kind::unsafe_path) return;
    const size_t k = e.record->position_in(*e.archive);
    if (kinds.size() <= k) kinds.resize(k + 1, record_kind::kept);
    kinds[k] = e.what == rebuild_event::kind::replacing ? record_kind::replaced : record_kind::unsafe;
}

namespace {

std::string_view kind_words(unused_kind kind) {
    switch (kind) {
        case unused_kind::file: return {};
        case unused_kind::link_outside: return "a symbolic link to a file outside the replacement folder";
        case unused_kind::link_to_nothing: return "a symbolic link to nothing";
        case unused_kind::special: return "not a regular file";
        case unused_kind::unsearchable:
            return "a folder that this user may list but not search, so none of its files can be used: allow "
                   "searching it, chmod +x";
    }
    return {};
}

}  // namespace

std::string describe_unused(const unused_replacements& unused, std::string_view shown_folder, bool after_rebuild) {
    if (!unused.other_case_folder.empty() && unused.count == 0) {
        const std::string other =
            path_to_utf8(path_from_utf8(shown_folder).parent_path() / path_from_utf8(unused.other_case_folder));
        return "there is no replacement folder \"" + shown_path(shown_folder) + "\", but there is \"" +
               shown_path(other) + "\": names here tell letter case apart, so nothing in it " +
               (after_rebuild ? "was" : "will be") + " used; rename it to \"" + shown_path(shown_folder) + "\"\n";
    }
    if (unused.count == 0) return {};
    const bool one = unused.count == 1;
    std::string text = std::to_string(unused.count) + (one ? " file in \"" : " files in \"") +
                       printable_text(shown_folder) + (one ? "\" matches" : "\" match") + " no archived file and " +
                       (after_rebuild ? (one ? "was not used:\n" : "were not used:\n") : "will not be used:\n");
    const std::string folder(shown_folder);
    for (const unused_replacement& u : unused.shown) {
        std::vector<std::string> notes;
        if (const std::string_view words = kind_words(u.kind); !words.empty()) notes.emplace_back(words);
        if (!u.unsafe_record.empty())
            notes.push_back("the archived file " + printable_text(u.unsafe_record) +
                            " has an unsafe path and is never looked up");
        if (!u.suggestion.empty())
            notes.push_back("did you mean " + shown_path(folder + u.suggestion) + "?" +
                            (u.other_form ? " the names differ only in their Unicode form" : ""));
        text += "  " + shown_path(folder + u.inner);
        for (size_t k = 0; k < notes.size(); ++k) text += (k == 0 ? " (" : "; ") + notes[k];
        text += notes.empty() ? "\n" : ")\n";
    }
    if (unused.count > unused.shown.size())
        text += "  ... and " + std::to_string(unused.count - unused.shown.size()) + " more\n";
    return text;
}

std::string notice_after_rebuild(std::string_view vfs_filename, const parsed_vfs& parsed,
                                 const std::vector<record_kind>& kinds, const folder_listings* listed) {
    const std::string folder = replacement_folder_for(vfs_filename);
    const std::string prefix = "insert_into_vfs: " + printable_text(vfs_filename) + ": ";
    try {
        const std::string block =
            describe_unused(find_unused_replacements(parsed, kinds, folder, shown_unused_limit, listed), folder, true);
        return block.empty() ? block : prefix + block;
    } catch (const std::exception& e) {
        // The archive is rebuilt; a notice that cannot be made does not
        // undo that.
        return prefix + "the replacement folder could not be checked for unused files: " + printable_text(e.what()) +
               "\n";
    }
}

}  // namespace vfs
