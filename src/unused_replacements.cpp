#include "unused_replacements.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "file_paths.h"
#include "printable_text.h"

namespace vfs {

namespace fs = std::filesystem;

namespace {

bool is_separator(char ch, bool windows_rules) { return ch == '/' || (windows_rules && ch == '\\'); }

}  // namespace

std::optional<std::string> replacement_place(std::string_view inner, bool windows_rules) {
    if (inner.find('\0') != std::string_view::npos) return std::nullopt;
    if (windows_rules) {
        // A colon in the last component names a stream of the file before
        // it ("x.bin:stream" one of x.bin); anywhere before, a drive.
        const size_t colon = inner.find(':');
        if (colon != std::string_view::npos) {
            const size_t last_separator = inner.find_last_of("/\\");
            if (last_separator != std::string_view::npos && last_separator > colon) return std::nullopt;
            inner = inner.substr(0, colon);
        }
    }
    const bool rooted = !inner.empty() && is_separator(inner[0], windows_rules);
    std::vector<std::string_view> parts;
    std::string_view last;
    for (size_t start = rooted ? 1 : 0;;) {
        size_t end = start;
        while (end < inner.size() && !is_separator(inner[end], windows_rules)) ++end;
        const std::string_view part = inner.substr(start, end - start);
        last = part;
        if (!rooted && parts.empty() && start == 0) {
            // Joined to the folder's name ("data" + "assets"): a name of its
            // own, whatever it holds.
            parts.push_back(part);
        } else if (part == "..") {
            if (parts.size() <= (rooted ? 0u : 1u)) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end >= inner.size()) break;
        start = end + 1;
    }
    if (windows_rules) {
        // Windows drops the trailing dots and spaces of a path's last
        // component: "a.txt." is "a.txt".
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.remove_suffix(1);
        if (!parts.empty()) parts.back() = last;
    }
    if (last.empty() || last == "." || last == ".." || parts.empty()) return std::nullopt;
    std::string place = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) place.append(k == 0 ? "" : "/").append(parts[k]);
    return place;
}

namespace {

// A place as one folder compares it with others: in one letter case where
// names ignore it, as it stands elsewhere.
std::string place_key(std::string_view place) { return host_uses_windows_rules ? case_key(place) : std::string(place); }

char fold(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

// The walk of the replacement folder: every entry that the plan did not
// choose, with what it is.
struct folder_walk {
    const std::string& base;                      // the replacement folder
    const std::unordered_set<std::string>& used;  // place_key of every replaced record's place
    std::vector<std::pair<std::string, unused_kind>> found;
    // The used places by their case-folded key, built when a file is first
    // not found among them (see is_used).
    std::unordered_multimap<std::string, std::string> used_by_folded_key = {};
    bool folded_keys_made = false;
    fs::path top = {};  // the folder walked, resolved: where links must lead to stay inside

    bool is_used(const std::string& place, const fs::path& path) {
        if (used.contains(place_key(place))) return true;
        if (host_uses_windows_rules) return false;
        // A file system that ignores letter case (exFAT, a folder with
        // case folding) finds a record's place under another case, and a
        // link in the way can lead to the same file: ask the file system
        // whether one of the places that differ from this one in letter
        // case alone is this file.
        if (!folded_keys_made) {
            for (const std::string& p : used) used_by_folded_key.emplace(case_key(p), p);
            folded_keys_made = true;
        }
        const auto [first, last] = used_by_folded_key.equal_range(case_key(place));
        for (auto it = first; it != last; ++it) {
            std::error_code ec;
            if (fs::equivalent(path, path_from_utf8(base + it->second), ec)) return true;
        }
        return false;
    }

    void note(const std::string& place, const fs::path& path, unused_kind kind) {
        if (!is_used(place, path)) found.emplace_back(place, kind);
    }

    // A symbolic link: to a folder it is not followed (it may lead
    // anywhere, round in circles included) and never named; to a file it is
    // a replacement file, one that leads out of the folder named as such.
    void visit_link(const std::string& place, const fs::path& path) {
        std::error_code ec;
        const fs::file_status target = fs::status(path, ec);
        if (target.type() == fs::file_type::directory) return;
        if (ec || target.type() == fs::file_type::not_found) return note(place, path, unused_kind::link_to_nothing);
        if (target.type() != fs::file_type::regular) return note(place, path, unused_kind::special);
        const fs::path resolved = fs::canonical(path, ec);
        const fs::path inside = ec ? fs::path() : resolved.lexically_relative(top);
        const bool leads_out = inside.empty() || *inside.begin() == "..";
        note(place, path, leads_out ? unused_kind::link_outside : unused_kind::file);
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
            case entry_type::file: return note(place, path, unused_kind::file);
            default: return note(place, path, unused_kind::special);
        }
    }

    void visit_folder(const fs::path& dir, std::string& place) {
        // The entries' types come with the folder's listing where the file
        // system gives them: no lookup of each file.
        const std::optional<std::vector<folder_entry>> entries = list_folder(dir);
        if (!entries) return;
        for (const folder_entry& entry : *entries) {
            const size_t length = place.size();
            place.append(1, '/').append(entry.name);
            visit_entry(dir / path_from_utf8(entry.name), entry.type, place);
            place.resize(length);
        }
    }

    // Walks the replacement folder + root ("" or a root folder's name).
    void walk(const std::string& root) {
        const fs::path dir = path_from_utf8(base + root);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return;
        top = fs::canonical(dir, ec);
        std::string place = root;
        visit_folder(dir, place);
    }
};

// The names (first components) of the archive's root folders where they
// have one: their files' replacement paths are the replacement folder's
// name + that name + "/...", a folder beside the replacement folder, walked
// as well. Usually none (the root folder's name is empty), else one. Taken
// from the folder records, which are far fewer than the files.
std::vector<std::string> named_roots(const std::vector<folder_record>& folders) {
    std::vector<std::string> roots;
    for (const folder_record& f : folders) {
        if (f.path.empty() || f.path[0] == '/') continue;
        const std::string root = f.path.substr(0, f.path.find('/'));
        if (!is_safe_file_name(root, host_uses_windows_rules)) continue;
        if (std::none_of(roots.begin(), roots.end(),
                         [&](const std::string& r) { return place_key(r) == place_key(root); }))
            roots.push_back(root);
    }
    return roots;
}

// The edit distance of two names, letter case aside, with the swap of two
// neighbouring letters as one edit; any value above `most` when the
// distance is larger than that.
size_t edit_distance(std::string_view a, std::string_view b, size_t most) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return most + 1;
    std::vector<size_t> before_last(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        size_t lowest = row[0];
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = fold(a[i - 1]) == fold(b[j - 1]);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && fold(a[i - 1]) == fold(b[j - 2]) && fold(a[i - 2]) == fold(b[j - 1]))
                row[j] = std::min(row[j], before_last[j - 2] + 1);
            lowest = std::min(lowest, row[j]);
        }
        if (lowest > most) return most + 1;
        std::swap(before_last, last);
        std::swap(last, row);
    }
    return last[b.size()];
}

// How many letters a name may be off and still be suggested: none for
// names of up to three letters (a one-letter change makes another name
// there), one up to seven, two from eight.
size_t letters_off_allowed(std::string_view name) { return name.size() >= 8 ? 2 : name.size() >= 4 ? 1 : 0; }

// How many folders at the end of two folder paths agree, letter case aside:
// for "/text" and "/data/text" one.
size_t common_trailing_folders(std::string_view a, std::string_view b) {
    size_t n = 0;
    while (!a.empty() && !b.empty()) {
        const size_t sa = a.rfind('/'), sb = b.rfind('/');
        const std::string_view last_a = sa == std::string_view::npos ? a : a.substr(sa + 1);
        const std::string_view last_b = sb == std::string_view::npos ? b : b.substr(sb + 1);
        if (last_a.empty() || !equal_ignoring_case(last_a, last_b)) break;
        ++n;
        a = sa == std::string_view::npos ? std::string_view() : a.substr(0, sa);
        b = sb == std::string_view::npos ? std::string_view() : b.substr(0, sb);
    }
    return n;
}

// The best candidate of one kind of likely mistake: suggested only where
// no other candidate of that kind is as good.
struct best_candidate {
    bool any = false;
    bool tie = false;
    long score = 0;
    std::string inner;

    void offer(long candidate_score, const parsed_vfs& p, const file_record& r) {
        std::string candidate = inner_path(p, r);
        if (!any || candidate_score > score) {
            any = true;
            tie = false;
            score = candidate_score;
            inner = std::move(candidate);
        } else if (candidate_score == score && candidate != inner) {
            tie = true;
        }
    }
};

// The kinds of mistake, most telling first: the same path in another
// letter case; the path under the root folder's name (data/assets/... for
// dataassets/...); the same name in another folder (a folder too deep or
// too high, the mod in a folder of its own), best where most folders at
// the end agree; a name one or two letters off (or with an extension added,
// as a hidden extension makes "greeting.txt.txt") in the same folder.
enum { other_case, under_root_name, other_folder, letters_off, mistake_kinds };

void find_suggestions(const parsed_vfs& parsed, const std::vector<record_kind>& kinds,
                      std::vector<unused_replacement>& shown) {
    const std::vector<file_record>& files = parsed.files;
    struct wanted {
        std::string_view folder, name;
        best_candidate best[mistake_kinds];
    };
    std::vector<wanted> all(shown.size());
    for (size_t e = 0; e < shown.size(); ++e) {
        const std::string_view inner = shown[e].inner;
        const size_t slash = inner.rfind('/');
        all[e].folder = inner.substr(0, slash);
        all[e].name = inner.substr(slash + 1);
    }
    // One pass over the records for all shown entries: an archive may hold
    // a million, and the comparisons that fail mostly fail on the length.
    for (size_t k = 0; k < files.size(); ++k) {
        if (k < kinds.size() && kinds[k] == record_kind::unsafe) continue;
        const file_record& r = files[k];
        const std::string_view filename = r.filename(parsed), location = r.location(parsed);
        if (filename.find('/') != std::string_view::npos) continue;
        for (wanted& w : all) {
            if (equal_ignoring_case(filename, w.name)) {
                if (equal_ignoring_case(location, w.folder)) {
                    if (location != w.folder || filename != w.name) w.best[other_case].offer(0, parsed, r);
                } else if (!location.empty() && location[0] != '/' && w.folder.starts_with('/') &&
                           equal_ignoring_case(location, w.folder.substr(1))) {
                    w.best[under_root_name].offer(0, parsed, r);
                } else {
                    w.best[other_folder].offer(static_cast<long>(common_trailing_folders(location, w.folder)), parsed,
                                               r);
                }
            } else if (location == w.folder) {
                const size_t most = letters_off_allowed(filename);
                const bool extension_added = w.name.size() > filename.size() && w.name[filename.size()] == '.' &&
                                             equal_ignoring_case(w.name.substr(0, filename.size()), filename);
                const size_t off = extension_added ? 1 : edit_distance(filename, w.name, most);
                if (off <= most) w.best[letters_off].offer(-static_cast<long>(off), parsed, r);
            }
        }
    }
    for (size_t e = 0; e < shown.size(); ++e)
        for (const best_candidate& b : all[e].best)
            if (b.any && !b.tie) {
                shown[e].suggestion = b.inner;
                break;
            }
}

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

unused_replacements find_unused_replacements(const parsed_vfs& parsed, const std::vector<record_kind>& kinds,
                                             const std::string& replacement_folder, size_t limit) {
    unused_replacements result;
    if (replacement_folder.empty()) return result;
    const std::vector<file_record>& files = parsed.files;
    const std::vector<std::string> roots = named_roots(parsed.folders);
    {
        // Nothing to walk costs a lookup per folder, and nothing else.
        std::error_code ec;
        const bool any_folder = fs::is_directory(path_from_utf8(replacement_folder), ec) ||
                                std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
                                    std::error_code root_ec;
                                    return fs::is_directory(path_from_utf8(replacement_folder + root), root_ec);
                                });
        if (!any_folder) return result;
    }

    // Used: the places of the records that the plan replaces, the paths it
    // looked up, in the form in which the walk meets them.
    std::unordered_set<std::string> used;
    for (size_t k = 0; k < std::min(files.size(), kinds.size()); ++k) {
        if (kinds[k] != record_kind::replaced) continue;
        if (std::optional<std::string> place = replacement_place(inner_path(parsed, files[k]), host_uses_windows_rules))
            used.insert(place_key(*place));
    }

    folder_walk walk{replacement_folder, used, {}};
    walk.walk("");
    for (const std::string& root : roots) walk.walk(root);

    std::sort(walk.found.begin(), walk.found.end());
    result.count = walk.found.size();
    for (size_t k = 0; k < std::min(limit, walk.found.size()); ++k)
        result.shown.push_back({.inner = std::move(walk.found[k].first), .kind = walk.found[k].second});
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

// A path as the users of the host type it: on Windows with "\" between
// the folders.
std::string shown_path(std::string path) {
    if (host_uses_windows_rules) std::replace(path.begin(), path.end(), '/', '\\');
    return printable_text(path);
}

std::string_view kind_words(unused_kind kind) {
    switch (kind) {
        case unused_kind::file: return {};
        case unused_kind::link_outside: return "a symbolic link to a file outside the replacement folder";
        case unused_kind::link_to_nothing: return "a symbolic link to nothing";
        case unused_kind::special: return "not a regular file";
    }
    return {};
}

}  // namespace

std::string describe_unused(const unused_replacements& unused, std::string_view shown_folder, bool after_rebuild) {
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
        if (!u.suggestion.empty()) notes.push_back("did you mean " + shown_path(folder + u.suggestion) + "?");
        text += "  " + shown_path(folder + u.inner);
        for (size_t k = 0; k < notes.size(); ++k) text += (k == 0 ? " (" : "; ") + notes[k];
        text += notes.empty() ? "\n" : ")\n";
    }
    if (unused.count > unused.shown.size())
        text += "  ... and " + std::to_string(unused.count - unused.shown.size()) + " more\n";
    return text;
}

std::string notice_after_rebuild(std::string_view vfs_filename, const parsed_vfs& parsed,
                                 const std::vector<record_kind>& kinds) {
    const std::string folder = replacement_folder_for(vfs_filename);
    const std::string prefix = "insert_into_vfs: " + printable_text(vfs_filename) + ": ";
    try {
        const std::string block = describe_unused(find_unused_replacements(parsed, kinds, folder), folder, true);
        return block.empty() ? block : prefix + block;
    } catch (const std::exception& e) {
        // The archive is rebuilt; a notice that cannot be made does not
        // undo that.
        return prefix + "the replacement folder could not be checked for unused files: " + printable_text(e.what()) +
               "\n";
    }
}

}  // namespace vfs
