#include "replacement_suggestions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>
#include <optional>
#include <utility>

#include "name_forms.h"

namespace vfs {

namespace {

std::string folded(std::string_view text) { return fold_case(text); }

bool equal_ignoring_case(std::string_view a, std::string_view b) { return same_ignoring_case(a, b); }

// The edit distance of two names (each folded, so that letter case is
// aside), with the swap of two neighbouring letters as one edit; any value
// above `most` when the distance is larger than that.
size_t edit_distance(std::string_view a, std::string_view b, size_t most) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > most) return most + 1;
    std::vector<size_t> before_last(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        size_t lowest = row[0];
        for (size_t j = 1; j <= b.size(); ++j) {
            const bool same = a[i - 1] == b[j - 1];
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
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
// Unicode form (it looks the same); the same path in another letter case;
// the path under the root folder's name (data/assets/... for
// dataassets/...); the same name in another folder (a folder too deep or
// too high, the mod in a folder of its own), best where most folders at
// the end agree; a name one or two letters off (or with an extension added,
// as a hidden extension makes "greeting.txt.txt") in the same folder,
// whatever the letter case of the folders.
enum { other_form, other_case, under_root_name, other_folder, letters_off, mistake_kinds };

// Eight bytes at a time: a million names are asked.
bool is_ascii(std::string_view text) {
    size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        if ((word & 0x8080808080808080u) != 0) return false;
    }
    for (; at < text.size(); ++at)
        if ((static_cast<unsigned char>(text[at]) & 0x80) != 0) return false;
    return true;
}

// What a shown entry is compared by: its folder and name, and those folded
// and in one Unicode form.
struct wanted {
    std::string_view folder, name;
    std::string folded_name, folder_form, name_form;
    bool ascii = true;
    best_candidate best[mistake_kinds];
};

// Offers record r to w, in the kind of mistake that it would be.
// record_ascii: the record's name and folder are ASCII.
void offer(wanted& w, const parsed_vfs& parsed, const file_record& r, std::string_view filename,
           std::string_view location, bool record_ascii) {
    // ASCII names that differ in length differ folded too: most records
    // part from a shown entry at that test.
    const bool both_ascii = record_ascii && w.ascii;
    const auto same = [both_ascii](std::string_view a, std::string_view b) {
        return (!both_ascii || a.size() == b.size()) && equal_ignoring_case(a, b);
    };
    if (same(filename, w.name)) {
        if (same(location, w.folder)) {
            if (location != w.folder || filename != w.name) w.best[other_case].offer(0, parsed, r);
        } else if (!location.empty() && location[0] != '/' && w.folder.starts_with('/') &&
                   same(location, w.folder.substr(1))) {
            w.best[under_root_name].offer(0, parsed, r);
        } else {
            w.best[other_folder].offer(static_cast<long>(common_trailing_folders(location, w.folder)), parsed, r);
        }
    } else if (same(location, w.folder)) {
        const std::string name = folded(filename);
        const size_t most = letters_off_allowed(name);
        const bool extension_added = w.folded_name.size() > name.size() && w.folded_name[name.size()] == '.' &&
                                     w.folded_name.starts_with(name);
        const size_t off = extension_added ? 1 : edit_distance(name, w.folded_name, most);
        if (off <= most) w.best[letters_off].offer(-static_cast<long>(off), parsed, r);
    }
}

// Which shown entries a record can be a candidate for at all, as a set of
// bits (up to 64 entries; beyond, every record is offered to every entry).
// A record whose name and folder are ASCII is one only for ASCII entries of
// its name's length or its folder's length (see offer), and for every entry
// beyond ASCII: most records of a million are offered to none.
struct candidate_sets {
    bool usable = false;
    uint64_t every = 0, beyond_ascii = 0;
    std::vector<uint64_t> by_name_length, by_folder_length;

    explicit candidate_sets(const std::vector<wanted>& all) {
        usable = all.size() <= 64;
        if (!usable) return;
        for (size_t e = 0; e < all.size(); ++e) {
            const uint64_t bit = uint64_t(1) << e;
            every |= bit;
            if (!all[e].ascii) {
                beyond_ascii |= bit;
                continue;
            }
            add(by_name_length, all[e].name.size(), bit);
            add(by_folder_length, all[e].folder.size(), bit);
        }
    }
    static void add(std::vector<uint64_t>& sets, size_t length, uint64_t bit) {
        if (sets.size() <= length) sets.resize(length + 1);
        sets[length] |= bit;
    }
    static uint64_t at(const std::vector<uint64_t>& sets, size_t length) {
        return length < sets.size() ? sets[length] : 0;
    }
    uint64_t of(std::string_view filename, std::string_view location, bool record_ascii) const {
        if (!record_ascii) return every;
        return at(by_name_length, filename.size()) | at(by_folder_length, location.size()) | beyond_ascii;
    }
};

// What each shown entry looks for: its folder and name, folded, and their
// Unicode forms where it is not ASCII.
std::vector<wanted> wanted_by(const std::vector<unused_replacement>& shown) {
    std::vector<wanted> all(shown.size());
    for (size_t e = 0; e < shown.size(); ++e) {
        const std::string_view inner = shown[e].inner;
        const size_t slash = inner.rfind('/');
        wanted& w = all[e];
        w.folder = inner.substr(0, slash);
        w.name = inner.substr(slash + 1);
        w.folded_name = folded(w.name);
        w.ascii = is_ascii(inner);
        if (!w.ascii) {
            w.folder_form = fold_case(decompose(w.folder));
            w.name_form = fold_case(decompose(w.name));
        }
    }
    return all;
}

// Each shown entry takes the candidate of the first kind of mistake that
// has one without a tie.
void take_suggestions(const std::vector<wanted>& all, std::vector<unused_replacement>& shown) {
    for (size_t e = 0; e < shown.size(); ++e)
        for (int kind = 0; kind < mistake_kinds; ++kind) {
            const best_candidate& b = all[e].best[kind];
            if (b.any && !b.tie) {
                shown[e].suggestion = b.inner;
                shown[e].other_form = kind == other_form && !equal_ignoring_case(b.inner, shown[e].inner);
                break;
            }
        }
}

}  // namespace

void find_suggestions(const parsed_vfs& parsed, const std::vector<record_kind>& kinds,
                      std::vector<unused_replacement>& shown) {
    const std::vector<file_record>& files = parsed.files;
    std::vector<wanted> all = wanted_by(shown);
    const bool any_beyond_ascii = std::any_of(all.begin(), all.end(), [](const wanted& w) { return !w.ascii; });
    // One pass over the records for all shown entries: an archive may hold
    // a million, and the comparisons that fail mostly fail on the length.
    // Unicode forms are worked out only for names beyond ASCII, and once.
    const candidate_sets sets(all);
    // Whether each folder's path is ASCII, learned once a folder: records
    // far outnumber folders.
    std::vector<int8_t> folder_ascii;
    const auto location_ascii = [&](const file_record& r, std::string_view location) {
        const auto id = static_cast<size_t>(static_cast<uint32_t>(r.folder_id));
        if (id >= parsed.folders.size()) return is_ascii(location);
        if (folder_ascii.empty()) folder_ascii.assign(parsed.folders.size(), -1);
        if (folder_ascii[id] < 0) folder_ascii[id] = is_ascii(location) ? 1 : 0;
        return folder_ascii[id] == 1;
    };
    for (size_t k = 0; k < files.size(); ++k) {
        if (k < kinds.size() && kinds[k] == record_kind::unsafe) continue;
        const file_record& r = files[k];
        const std::string_view filename = r.filename(parsed), location = r.location(parsed);
        if (filename.find('/') != std::string_view::npos) continue;
        // An ASCII name has no other Unicode form than itself.
        const bool record_ascii = is_ascii(filename) && location_ascii(r, location);
        const bool forms_wanted = any_beyond_ascii && !record_ascii;
        std::optional<std::pair<std::string, std::string>> forms;
        const uint64_t candidates = sets.usable ? sets.of(filename, location, record_ascii) : ~uint64_t(0);
        for (size_t e = 0; e < all.size(); ++e) {
            if (e < 64 && (candidates >> e & 1) == 0) continue;
            wanted& w = all[e];
            offer(w, parsed, r, filename, location, record_ascii);
            if (w.ascii || !forms_wanted) continue;
            if (!forms) forms.emplace(fold_case(decompose(location)), fold_case(decompose(filename)));
            if (forms->first == w.folder_form && forms->second == w.name_form &&
                (location != w.folder || filename != w.name))
                w.best[other_form].offer(0, parsed, r);
        }
    }
    take_suggestions(all, shown);
}

}  // namespace vfs
