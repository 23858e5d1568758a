#include "replacement_rules.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_map>
#include <utility>

#include "file_paths.h"

namespace vfs {

std::string backup_name_for(std::string_view vfs_filename) {
    return std::string(vfs_filename) + std::string(backup_suffix);
}

std::string replacement_folder_for(std::string_view vfs_filename) {
    const size_t dot = vfs_filename.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(vfs_filename.substr(0, dot));
}

std::string& append_inner_path(std::string& out, const parsed_vfs& p, const file_record& r) {
    return out.append(r.location(p)).append(1, '/').append(r.filename(p));
}

std::string inner_path(const parsed_vfs& p, const file_record& r) {
    std::string inner;
    inner.reserve(r.location(p).size() + 1 + r.filename(p).size());
    return append_inner_path(inner, p, r);
}

namespace {

bool is_reserved_device_name(std::string_view component) {
    // Windows opens a device for these names whatever follows a dot, and
    // ignores trailing spaces and dots.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.')) stem.remove_suffix(1);
    std::string upper;
    for (const char ch : stem) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    static constexpr std::string_view plain[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (std::find(std::begin(plain), std::end(plain), upper) != std::end(plain)) return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    // COM1-9 and LPT1-9; Windows takes the superscript digits 1, 2 and 3
    // (U+00B9, U+00B2, U+00B3, here in UTF-8) for port numbers as well.
    const std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Whether a last component leaves the path naming its folder: an empty
// name (an empty file name, or one ending in "/") or ".". Windows drops
// trailing dots and spaces from the last component, so there any name made
// of them alone ("...", ". .") is one of these too.
bool names_the_folder_itself(std::string_view last, bool windows_rules) {
    if (windows_rules) {
        while (!last.empty() && (last.back() == '.' || last.back() == ' ')) last.remove_suffix(1);
        return last.empty();
    }
    return last.empty() || last == ".";
}

}  // namespace

bool is_safe_folder_path(std::string_view folder, bool empty_base_folder, bool windows_rules) {
    if (folder.find('\0') != std::string_view::npos) return false;
    if (windows_rules && folder.find_first_of("\\:") != std::string_view::npos) return false;
    // The inner path begins with the folder's path, or with "/" when it is
    // empty; with an empty replacement folder that would be absolute.
    if (empty_base_folder && (folder.empty() || folder.starts_with('/'))) return false;
    for (size_t start = 0; start <= folder.size();) {
        const size_t end = std::min(folder.find('/', start), folder.size());
        const std::string_view component = folder.substr(start, end - start);
        if (component == ".." || (windows_rules && is_reserved_device_name(component))) return false;
        start = end + 1;
    }
    return true;
}

bool is_safe_file_name(std::string_view name, bool windows_rules) {
    // Two searches for one byte each: a search for a set of bytes compares
    // every byte of every one of a million names with each of the set.
    if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    if (windows_rules && name.find_first_of("\\:") != std::string_view::npos) return false;
    if (name == ".." || names_the_folder_itself(name, windows_rules)) return false;
    return !(windows_rules && is_reserved_device_name(name));
}

bool is_safe_inner_path(std::string_view inner, bool empty_base_folder, bool windows_rules) {
    // Whatever stands after the last "/" is the file name; a path without
    // one is a file name alone, which no replacement folder makes absolute.
    const size_t slash = inner.rfind('/');
    if (slash == std::string_view::npos) return is_safe_file_name(inner, windows_rules);
    return is_safe_folder_path(inner.substr(0, slash), empty_base_folder, windows_rules) &&
           is_safe_file_name(inner.substr(slash + 1), windows_rules);
}


namespace {

// What the decision needs to know of one folder of the archive, learned
// once for all records in it.
struct folder_facts {
    bool known = false;
    bool safe = false;     // is_safe_folder_path
    bool present = false;  // the replacement folder holds its copy of it
    int32_t listing = -1;  // its listing in folder_lookups::listings, sorted by name; -1: each name is looked up
};

// The lookups of one classification: folders by path, listings by folder.
struct folder_lookups {
    const std::string& base_folder;
    folder_lister list_names;
    std::unordered_map<std::string, bool> seen;  // folder_present's answers
    std::vector<std::vector<folder_entry>> listings;
    // For each listing, the folder's path, where a lookup of one of its
    // names showed that the folder can be searched; else empty.
    std::vector<std::string> searched;
};

// Whether `path` (the replacement folder, then an archive folder's path)
// is there, looked up from the top down: where a folder is absent nothing
// below it can be there, so an archive of ten thousand folders of which the
// user copied a handful costs a handful of lookups, not ten thousand. Each
// folder is looked up once; `seen` keeps the answers.
bool folder_present(std::unordered_map<std::string, bool>& seen, const std::string& path, size_t base_length) {
    for (size_t end = base_length;; ++end) {
        end = std::min(path.find('/', end), path.size());
        if (end == 0 && !path.empty()) continue;  // an absolute path's "/" is there
        const auto [at, added] = seen.try_emplace(path.substr(0, end), false);
        if (added) at->second = path_exists(path_from_utf8(at->first));
        if (!at->second) return false;
        if (end == path.size()) return true;
    }
}

// Whether a folder's listing answers for its entry `name` of that type,
// the folder's path being folder_length bytes long: not for a link, which a
// lookup follows, nor an entry of unknown type, nor a path longer than any
// lookup takes, which a lookup finds absent; each of those is looked up.
bool listing_answers(size_t folder_length, std::string_view name, entry_type type) {
    return type != entry_type::link && type != entry_type::unknown && folder_length + 1 + name.size() <= longest_path;
}

// Whether the names that a folder's listing gives can be looked up there:
// a listing needs read permission, a lookup search permission. One entry
// that the listing answers for is looked up; `tried` says whether one was.
bool lookups_work(const std::string& folder, const std::vector<folder_entry>& entries, bool& tried) {
    tried = false;
    for (const folder_entry& e : entries)
        if (listing_answers(folder.size(), e.name, e.type)) {
            tried = true;
            return path_exists(path_from_utf8(folder + "/" + e.name));
        }
    return true;  // nothing there that the listing answers for
}

// A present folder's listing, where its names can stand for lookups: a
// mod replaces files in thousands of folders, and one listing per folder
// costs far less than a lookup per archived file in it. Where the file
// system may fold names, or the listing fails, each name is looked up.
int32_t listing_of(folder_lookups& lookups, const std::string& folder) {
    std::optional<std::vector<folder_entry>> entries = lookups.list_names(path_from_utf8(folder));
    bool tried = false;
    if (!entries || !lookups_work(folder, *entries, tried)) return -1;
    std::sort(entries->begin(), entries->end(),
              [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    lookups.listings.push_back(std::move(*entries));
    // An empty folder has nothing to search.
    lookups.searched.push_back(tried || lookups.listings.back().empty() ? folder : std::string());
    return static_cast<int32_t>(lookups.listings.size() - 1);
}

const folder_facts& facts_of(std::vector<folder_facts>& facts, folder_lookups& lookups, const parsed_vfs& p,
                             const file_record& r) {
    const auto id = static_cast<size_t>(r.folder_id);
    if (id >= facts.size()) facts.resize(id + 1);
    folder_facts& f = facts[id];
    if (!f.known) {
        const std::string& base_folder = lookups.base_folder;
        // Every inner path in an unsafe folder is unsafe: such a folder is
        // never looked into.
        f.safe = is_safe_folder_path(r.location(p), base_folder.empty(), host_uses_windows_rules);
        // Replacement files sit in the replacement folder's copy of the
        // archive's folders; when a folder is absent there, no file in it
        // can exist, and its records skip their own test.
        const std::string folder = base_folder + std::string(r.location(p));
        f.present = f.safe && folder_present(lookups.seen, folder, base_folder.size());
        if (f.present) f.listing = listing_of(lookups, folder);
        f.known = true;
    }
    return f;
}

// Whether something is at a safe record's replacement path. Its folder's
// listing answers where it can (on POSIX hosts a path carries a name's
// bytes as they are, the very bytes a listing gives) for a name that holds
// no "/"; for a name it lacks, too.
bool replacement_present(const folder_lookups& lookups, const folder_facts& folder, const parsed_vfs& p,
                         const file_record& r) {
    if (!folder.present) return false;
    const auto looked_up = [&] { return path_exists(path_from_utf8(lookups.base_folder + inner_path(p, r))); };
    const std::string_view filename = r.filename(p);
    if (folder.listing < 0 || filename.find('/') != std::string_view::npos) return looked_up();
    const std::vector<folder_entry>& names = lookups.listings[static_cast<size_t>(folder.listing)];
    const auto at = std::lower_bound(names.begin(), names.end(), filename,
                                     [](const folder_entry& e, std::string_view name) { return e.name < name; });
    if (at == names.end() || at->name != filename) return false;
    return listing_answers(lookups.base_folder.size() + r.location(p).size(), at->name, at->type) || looked_up();
}

}  // namespace

// One pass in list order, in which records and names lie in memory (the
// rebuild visits records in the order of their data, which can be any
// other).
std::vector<record_kind> classify_records(const parsed_vfs& parsed, const std::string& base_folder,
                                          folder_lister list_names, folder_listings* kept) {
    const std::vector<file_record>& all_files = parsed.files;
    std::vector<folder_facts> facts;
    folder_lookups lookups{base_folder, list_names, {}, {}, {}};
    std::vector<record_kind> kinds(all_files.size());
    for (size_t k = 0; k < all_files.size(); ++k) {
        const file_record& r = all_files[k];
        const folder_facts& folder = facts_of(facts, lookups, parsed, r);
        const std::string_view filename = r.filename(parsed);
        // A file name with a "/" in it moves the split between folder and
        // name; such a record is judged on its whole inner path.
        const bool safe = filename.find('/') == std::string_view::npos
                              ? folder.safe && is_safe_file_name(filename, host_uses_windows_rules)
                              : is_safe_inner_path(inner_path(parsed, r), base_folder.empty(), host_uses_windows_rules);
        if (!safe)
            kinds[k] = record_kind::unsafe;
        else if (replacement_present(lookups, folder, parsed, r))
            kinds[k] = record_kind::replaced;
        else
            kinds[k] = record_kind::kept;
    }
    if (kept != nullptr)
        for (size_t j = 0; j < lookups.listings.size(); ++j)
            if (!lookups.searched[j].empty())
                kept->insert_or_assign(std::move(lookups.searched[j]), std::move(lookups.listings[j]));
    return kinds;
}

vfs_error unreadable_replacement_error(std::string_view what) {
    return vfs_error("cannot read the replacement file: " + std::string(what));
}

vfs_error not_vfs3_error(std::string_view file_noun) {
    return vfs_error("the " + std::string(file_noun) + " is not a VFS3 archive (it does not begin with \"VFS3\")");
}

}  // namespace vfs
