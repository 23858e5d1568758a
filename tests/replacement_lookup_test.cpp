// How the decision learns what each replacement path holds: where a
// folder's file system compares names byte for byte, one listing of the
// folder answers for its records' names; everywhere else, and for entries
// that a listing cannot answer for, each path is looked up. Either way the
// decision is the one that the existence test gives for each path.
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "file_paths.h"
#include "replacement_rules.h"
#include "test_support.h"
#include "unused_replacements.h"

using namespace vfs;
using namespace vfs_test;
namespace fs = std::filesystem;

#ifndef _WIN32
// Only the tests of POSIX file systems below look records up.
namespace {

std::optional<std::vector<folder_entry>> never(const fs::path&) { return std::nullopt; }
// A folder taken for one that compares bytes before it is opened: its
// listing is asked for even where it cannot be made.
std::optional<std::vector<folder_entry>> always(const fs::path& folder) { return list_folder(folder); }

// A folder path and a file name, as a record holds them.
using record_names = std::vector<std::pair<std::string, std::string>>;

// Records as the reader gives them, each distinct location a folder of its
// own.
vfs::parsed_vfs records_of(const record_names& names) { return records_named(names); }

}  // namespace
#endif

// The listing itself: names as the file system holds them, each with the
// type the listing gives, "." and ".." left out; nothing for a path that is
// not a folder.
// The lengths of files named in one folder, looked up together: a regular
// file's length, through a link too; nothing for what is no regular file
// or is not there, nor for any name of a folder that is not there.
TEST(FolderListing, LengthsOfNamedFiles) {
    temp_dir dir;
    write_file(dir / "folder/five.bin", std::string("12345"));
    write_file(dir / "folder/empty.bin", std::string());
    fs::create_directory(dir / "folder/inner");
    std::vector<std::pair<std::string_view, std::optional<uint64_t>>> cases = {{"five.bin", 5},
                                                                               {"empty.bin", 0},
                                                                               {"inner", std::nullopt},
                                                                               {"missing.bin", std::nullopt}};
#ifndef _WIN32
    fs::create_symlink("five.bin", dir / "folder/link");
    fs::create_symlink("missing.bin", dir / "folder/dangling");
    ASSERT_EQ(mkfifo((dir / "folder/fifo").c_str(), 0600), 0);
    cases.insert(cases.end(), {{"link", 5}, {"dangling", std::nullopt}, {"fifo", std::nullopt}});
#endif
    std::vector<std::string_view> names;
    std::vector<std::optional<uint64_t>> expected;
    for (const auto& [name, length] : cases) {
        names.push_back(name);
        expected.push_back(length);
    }
    EXPECT_EQ(file_lengths_in(dir / "folder", names), expected);
    EXPECT_EQ(file_lengths_in(dir / "nothing", names), std::vector<std::optional<uint64_t>>(names.size()));
}

TEST(FolderListing, NamesAndTypesOfAFolder) {
    temp_dir dir;
    write_file(dir / "folder/file.bin", std::string("x"));
    fs::create_directory(dir / "folder/inner");
    std::vector<std::pair<std::string, entry_type>> expected = {{"file.bin", entry_type::file},
                                                                {"inner", entry_type::folder}};
#ifndef _WIN32
    fs::create_symlink("file.bin", dir / "folder/link");
    ASSERT_EQ(mkfifo((dir / "folder/fifo").c_str(), 0600), 0);
    write_file(dir / "folder/\xff\xfe.bin", std::string("invalid UTF-8"));
    expected.insert(expected.end(),
                    {{"link", entry_type::link}, {"fifo", entry_type::other}, {"\xff\xfe.bin", entry_type::file}});
#endif
    const std::optional<std::vector<folder_entry>> listed = list_folder(dir / "folder");
    ASSERT_TRUE(listed.has_value());
    std::vector<std::pair<std::string, entry_type>> got;
    for (const folder_entry& e : *listed) got.emplace_back(e.name, e.type);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);

    fs::create_directory(dir / "empty");
    const std::optional<std::vector<folder_entry>> empty = list_folder(dir / "empty");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_FALSE(list_folder(dir / "folder/file.bin").has_value()) << "a file";
    EXPECT_FALSE(list_folder(dir / "missing").has_value());
    EXPECT_FALSE(names_compared_as_bytes(dir / "missing"));
    EXPECT_FALSE(names_compared_as_bytes(dir / "folder/file.bin"));
}

#ifndef _WIN32

namespace {

// One arrangement of the replacement folder data/ and the records looked up
// in it, with what each is.
struct lookup_case {
    const char* what;
    std::function<void(const fs::path& data)> put;
    record_names records;
    std::vector<record_kind> expected;
};

constexpr record_kind kept = record_kind::kept, replaced = record_kind::replaced, unsafe = record_kind::unsafe;

void put_file(const fs::path& path) { write_file(path, std::string("replacement")); }

// The folder, below data, of a file beyond the longest lookup: "/long" and folders of up
// to 200 letters, so that data and the path together take 100 bytes less
// than the longest lookup, whatever the length of data's own path. A name
// of 9 bytes in that folder is then within reach, one of 250 beyond it.
// Empty when data's path alone is too long for that.
std::string long_location(const fs::path& data) {
    constexpr size_t target = longest_path - 100;
    std::string location = "/long";
    if (data.native().size() + location.size() + 2 > target) return {};
    while (target - (data.native().size() + location.size()) > 256) location += "/" + std::string(200, 'd');
    return location += "/" + std::string(target - (data.native().size() + location.size()) - 1, 'd');
}

// A file whose path, folder included, is longer than any lookup takes,
// in a folder whose own path is not: made from inside that folder.
void put_beyond_longest_path(const fs::path& data, const std::string& location) {
    const fs::path folder = path_from_utf8(path_to_utf8(data) + location);
    fs::create_directories(folder);
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    put_file(std::string(250, 'n'));
    put_file("short.bin");  // within reach: the listing answers for it
    fs::current_path(before);
}

const std::vector<lookup_case>& lookup_cases() {
    static const std::vector<lookup_case> cases = {
        {"files in a folder and in the replacement folder itself",
         [](const fs::path& d) {
             put_file(d / "sub/a.bin");
             put_file(d / "top.bin");
         },
         {{"/sub", "a.bin"}, {"/sub", "b.bin"}, {"", "top.bin"}, {"", "a.bin"}, {"/none", "a.bin"}},
         {replaced, kept, replaced, kept, kept}},
        {"symbolic links: to a file, to a folder, to nothing, to a link to nothing",
         [](const fs::path& d) {
             put_file(d / "target.bin");
             fs::create_directories(d / "sub/folder");
             fs::create_symlink("../target.bin", d / "sub/to_file.bin");
             fs::create_symlink("folder", d / "sub/to_folder.bin");
             fs::create_symlink("nothing", d / "sub/dangling.bin");
             fs::create_symlink("dangling.bin", d / "sub/to_dangling.bin");
         },
         {{"/sub", "to_file.bin"}, {"/sub", "to_folder.bin"}, {"/sub", "dangling.bin"}, {"/sub", "to_dangling.bin"}},
         {replaced, replaced, kept, kept}},
        {"a folder and a FIFO at files' names",
         [](const fs::path& d) {
             fs::create_directories(d / "sub/folder.bin");
             ASSERT_EQ(mkfifo((d / "sub/fifo.bin").c_str(), 0600), 0);
         },
         {{"/sub", "folder.bin"}, {"/sub", "fifo.bin"}},
         {replaced, replaced}},
        {"names that differ only in letter case",
         [](const fs::path& d) { put_file(d / "Sub/Case.bin"); },
         {{"/Sub", "case.bin"}, {"/Sub", "CASE.BIN"}, {"/Sub", "Case.bin"}, {"/sub", "Case.bin"}},
         {kept, kept, replaced, kept}},
        {"invalid UTF-8 in folder and file names",
         [](const fs::path& d) { put_file(d / "sub\xff/x\xfe.bin"); },
         {{"/sub\xff", "x\xfe.bin"}, {"/sub\xff", "x\xfd.bin"}, {"/sub\xfe", "x\xfe.bin"}},
         {replaced, kept, kept}},
        {"a file where a folder's name is: nothing in it",
         [](const fs::path& d) { put_file(d / "file"); },
         {{"/file", "x.bin"}, {"/file", ""}},
         {kept, unsafe}},
        {"paths through \".\" components and doubled \"/\"",
         [](const fs::path& d) {
             put_file(d / "sub/a.bin");
             put_file(d / "b.bin");
         },
         {{"/./sub", "a.bin"},
          {"//sub", "a.bin"},
          {"/sub/.", "a.bin"},
          {"/sub//", "a.bin"},
          {"/.", "b.bin"},
          {"/sub/./.", "b.bin"}},
         {replaced, replaced, replaced, replaced, replaced, kept}},
        {"a file name that holds \"/\" names a file in another folder",
         [](const fs::path& d) { put_file(d / "sub/deeper/a.bin"); },
         {{"/sub", "deeper/a.bin"}, {"/sub", "a.bin"}, {"/sub", "deeper/b.bin"}},
         {replaced, kept, kept}},
        {"a folder named by the root folder's name, beside the replacement folder",
         [](const fs::path& d) { put_file(d.parent_path() / "datanamed/a.bin"); },
         {{"named", "a.bin"}, {"named", "b.bin"}},
         {replaced, kept}},
    };
    return cases;
}

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file system of one kind mounted on a scratch folder for the life of the
// object (as root): tmpfs ("casefold": with case folding), or an image of
// ext4, XFS or Btrfs.
struct mounted_file_system {
    temp_dir dir;
    fs::path point = dir / "mnt";
    std::string why_not;  // empty when mounted

    explicit mounted_file_system(const std::string& kind) {
        fs::create_directory(point);
        const std::string image = (dir / "image").string();
        if (geteuid() != 0)
            why_not = "mounting needs root";
        else if (kind == "tmpfs" || kind == "casefold")
            why_not = run_quietly("mount -t tmpfs " + std::string(kind == "casefold" ? "-o casefold " : "") +
                                  "tmpfs '" + point.string() + "'")
                          ? ""
                          : kind + " tmpfs cannot be mounted here (case folding needs a kernel with Unicode tables)";
        else if (!run_quietly("command -v mkfs." + kind))
            why_not = "mkfs." + kind + " is not installed";
        else if (!run_quietly("truncate -s 320M '" + image + "' && mkfs." + kind + " -q '" + image + "'"))
            why_not = "mkfs." + kind + " failed";
        else if (!run_quietly("mount -o loop '" + image + "' '" + point.string() + "'"))
            why_not = kind + " cannot be mounted here";
    }
    ~mounted_file_system() {
        if (why_not.empty()) run_quietly("umount '" + point.string() + "'");
    }
    mounted_file_system(const mounted_file_system&) = delete;
    mounted_file_system& operator=(const mounted_file_system&) = delete;
};

// What `run` returns, run as an ordinary user (in a child process of user
// and group 65534 when the test runs as root, since root may read and
// search every folder).
std::string as_ordinary_user(const std::function<std::string()>& run) {
    if (geteuid() != 0) return run();
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        const std::string out = run();
        _exit(write(pipe_ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
    }
    close(pipe_ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the child failed: " + std::to_string(status);
    return out;
}

// Each case in a folder of its own below top.
void expect_cases_decided(const fs::path& top, const std::string& where) {
    for (size_t k = 0; k < lookup_cases().size(); ++k) {
        const lookup_case& c = lookup_cases()[k];
        const fs::path data = top / std::to_string(k) / "data";
        c.put(data);
        const vfs::parsed_vfs files = records_of(c.records);
        const std::string base = path_to_utf8(data);
        EXPECT_EQ(classify_records(files, base), c.expected) << where << ": " << c.what;
        EXPECT_EQ(classify_records(files, base, never), c.expected) << where << ": " << c.what << ", looked up";
        EXPECT_EQ(classify_records(files, base, always), c.expected) << where << ": " << c.what << ", listed";
    }
}

}  // namespace

// Over every kind of entry and path, listings give the decision that a
// lookup of each path gives. The table runs in the test's scratch folder
// and, as root, on a tmpfs mount as well, whose names are bytes for sure.
TEST(ReplacementLookup, ListingsDecideAsLookupsDo) {
    {
        temp_dir dir;
        expect_cases_decided(dir.path, "scratch folder");
    }
    const mounted_file_system tmpfs("tmpfs");
    if (!tmpfs.why_not.empty()) GTEST_SKIP() << tmpfs.why_not;
    ASSERT_TRUE(names_compared_as_bytes(tmpfs.point));
    expect_cases_decided(tmpfs.point, "tmpfs");
}

// The file systems that compare names byte for byte, asked through a
// folder on each; XFS, which may have been made to fold ASCII case, is
// asked name by name. The FAT family, which folds case, is in FatDrive.
TEST(ReplacementLookup, FileSystemsThatCompareBytes) {
    for (const auto& [kind, as_bytes] :
         std::vector<std::pair<std::string, bool>>{{"tmpfs", true}, {"ext4", true}, {"xfs", false}, {"btrfs", true}}) {
        const mounted_file_system m(kind);
        if (!m.why_not.empty()) {
            std::cout << "not tried: " << m.why_not << "\n";
            continue;
        }
        fs::create_directory(m.point / "folder");
        EXPECT_EQ(names_compared_as_bytes(m.point / "folder"), as_bytes) << kind;
    }
}

// A folder with case folding of its own, on tmpfs (chattr +F sets the
// flag of an empty folder): its names are looked up, its parent's listed.
TEST(ReplacementLookup, ACaseFoldedFolderIsLookedUp) {
    const mounted_file_system m("casefold");
    if (!m.why_not.empty()) GTEST_SKIP() << m.why_not;
    const fs::path data = m.point / "data";
    fs::create_directories(data / "sub");
    ASSERT_TRUE(run_quietly("chattr +F '" + (data / "sub").string() + "'"));
    put_file(data / "sub/File.bin");
    EXPECT_FALSE(names_compared_as_bytes(data / "sub"));
    EXPECT_TRUE(names_compared_as_bytes(data));
    const record_names names = {{"/sub", "file.bin"}, {"/sub", "File.bin"}, {"/sub", "other.bin"}};
    EXPECT_EQ(classify_records(records_of(names), path_to_utf8(data)), (std::vector{replaced, replaced, kept}));
}

// A folder that can be listed but not looked into (read permission
// without search permission), and one that can be looked into but not
// listed: its listing stands for nothing.
TEST(ReplacementLookup, FoldersWithoutReadOrSearchPermission) {
    temp_dir dir;
    fs::permissions(dir.path, fs::perms(0755));
    put_file(dir / "data/no_search/a.bin");
    put_file(dir / "data/no_read/a.bin");
    fs::permissions(dir / "data/no_search", fs::perms(0644));
    fs::permissions(dir / "data/no_read", fs::perms(0311));
    const record_names names = {{"/no_search", "a.bin"}, {"/no_read", "a.bin"}, {"/no_read", "b.bin"}};
    const vfs::parsed_vfs files = records_of(names);
    const std::string base = path_to_utf8(dir / "data");
    const auto both = [&] {
        std::vector<record_kind> kinds = classify_records(files, base);
        for (const folder_lister test : {never, always}) {
            const std::vector<record_kind> more = classify_records(files, base, test);
            kinds.insert(kinds.end(), more.begin(), more.end());
        }
        return kinds;
    };
    const std::vector<record_kind> expected = {kept, replaced, kept, kept, replaced, kept, kept, replaced, kept};
    const std::string got = as_ordinary_user([&] {
        const std::vector<record_kind> kinds = both();
        return std::string(reinterpret_cast<const char*>(kinds.data()), kinds.size());
    });
    EXPECT_EQ(got, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
}

// The walk for unused files passes over a folder that cannot be listed,
// names one that can be listed but not searched as such (its files cannot
// be used), and names what it can list.
TEST(ReplacementLookup, TheWalkPassesOverAFolderThatCannotBeListed) {
    temp_dir dir;
    fs::permissions(dir.path, fs::perms(0755));
    put_file(dir / "data/stray.bin");
    put_file(dir / "data/no_read/hidden.bin");
    put_file(dir / "data/open/x.bin");
    put_file(dir / "data/no_search/inside.bin");
    fs::permissions(dir / "data/no_read", fs::perms(0311));
    fs::permissions(dir / "data/no_search", fs::perms(0644));
    const std::string base = path_to_utf8(dir / "data");
    const std::string got = as_ordinary_user([&] {
        std::string names;
        for (const unused_replacement& u : find_unused_replacements(parsed_vfs{}, {}, base).shown)
            names += u.inner + (u.kind == unused_kind::unsearchable ? " (cannot be searched)\n" : "\n");
        return names;
    });
    fs::permissions(dir / "data/no_search", fs::perms(0755));
    EXPECT_EQ(got, "/no_search (cannot be searched)\n/open/x.bin\n/stray.bin\n");
}

// The walk for unused files takes the listings that the plan kept instead
// of listing those folders again, and the plan keeps only those whose
// names it could look up: a folder that may be listed but not searched,
// holding nothing that its listing answers for (a link), is still named as
// such. With the kept listings and without, the walk finds the same.
TEST(ReplacementLookup, TheWalkTakesOnlyListingsThatWereSearched) {
    temp_dir dir;
    fs::permissions(dir.path, fs::perms(0755));
    put_file(dir / "data/open/x.bin");
    put_file(dir / "data/open/stray.bin");
    fs::create_directories(dir / "data/no_search");
    fs::create_symlink("../open/x.bin", dir / "data/no_search/l");
    fs::permissions(dir / "data/no_search", fs::perms(0644));
    const std::string base = path_to_utf8(dir / "data");
    const vfs::parsed_vfs files = records_of({{"/open", "x.bin"}, {"/no_search", "l"}});
    const std::string got = as_ordinary_user([&] {
        std::string out;
        folder_listings kept;
        const std::vector<record_kind> kinds = classify_records(files, base, list_folder_compared_as_bytes, &kept);
        for (const folder_listings* listed : std::vector<const folder_listings*>{nullptr, &kept}) {
            for (const unused_replacement& u : find_unused_replacements(files, kinds, base, 20, listed).shown)
                out += u.inner + (u.kind == unused_kind::unsearchable ? " (cannot be searched)\n" : "\n");
            out += "--\n";
        }
        out += kept.contains(base + "/no_search") ? "no_search kept\n" : "";
        out += kept.contains(base + "/open") || !names_compared_as_bytes(path_from_utf8(base)) ? "" : "open not kept\n";
        return out;
    });
    fs::permissions(dir / "data/no_search", fs::perms(0755));
    EXPECT_EQ(got, "/no_search (cannot be searched)\n/open/stray.bin\n--\n/no_search (cannot be searched)\n"
                   "/open/stray.bin\n--\n");
}

// A path longer than any lookup takes counts as absent, although the
// listing of its folder names the file.
TEST(ReplacementLookup, PathBeyondTheLongestLookup) {
    temp_dir dir;
    fs::create_directories(dir / "data");
    const fs::path data = fs::canonical(dir / "data");
    const std::string location = long_location(data);
    if (location.empty()) GTEST_SKIP() << "the temporary folder's path is too long for this test: " << data;
    put_beyond_longest_path(data, location);
    const std::string name(250, 'n');
    const record_names names = {{location, name}, {location, "other"}, {location, "short.bin"}};
    const vfs::parsed_vfs files = records_of(names);
    ASSERT_TRUE(list_folder(path_from_utf8(path_to_utf8(data) + location)).has_value());
    const std::vector<record_kind> expected = {kept, kept, replaced};
    EXPECT_EQ(classify_records(files, path_to_utf8(data)), expected);
    EXPECT_EQ(classify_records(files, path_to_utf8(data), never), expected);
}

#endif
