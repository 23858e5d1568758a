// Listings of folders, and how a folder compares names: whether a name
// missing from a listing is surely not there.
#include "file_io_platform.h"
#include "file_io_posix.h"
#include "file_paths.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#endif

namespace vfs {

namespace {

entry_type listed_type(unsigned char d_type) {
    switch (d_type) {
        case DT_REG: return entry_type::file;
        case DT_DIR: return entry_type::folder;
        case DT_LNK: return entry_type::link;
        case DT_FIFO:
        case DT_SOCK:
        case DT_CHR:
        case DT_BLK: return entry_type::other;
        default: return entry_type::unknown;
    }
}

}  // namespace

namespace {

// The entries of the open folder fd, which it takes over and closes.
std::optional<std::vector<folder_entry>> list_open_folder(int fd) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        close_file_handle(fd);
        return std::nullopt;
    }
    std::vector<folder_entry> entries;
    bool failed = false;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (e == nullptr) {
            failed = errno != 0;
            break;
        }
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), listed_type(e->d_type)});
    }
    ::closedir(dir);
    if (failed) return std::nullopt;
    return entries;
}

int open_folder(const std::filesystem::path& folder) { return open_fd(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK); }

}  // namespace

#ifdef __linux__
namespace {

// Whether names in the open folder fold letter case although its file
// system compares bytes elsewhere: ext4's and tmpfs' case folding is a flag
// of each folder. True when it cannot be learned.
bool folds_case(int fd, decltype(statfs::f_type) type) {
    if (type != EXT4_SUPER_MAGIC && type != TMPFS_MAGIC) return false;  // no case folding there
    int flags = 0;  // the kernel reads and writes an int, whatever the request's type says
    return ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags & FS_CASEFOLD_FL) != 0;
}

// Whether the open folder fd finds a name only when it is given byte for
// byte: see names_compared_as_bytes.
bool open_folder_compares_bytes(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    // EXT4_SUPER_MAGIC is ext2's and ext3's as well. Anything else (FAT,
    // exFAT, NTFS, FUSE, network shares, file systems not known here) may
    // fold case or change names on the way; so may XFS, made with ASCII
    // case folding, which only its own geometry call tells, and no system
    // header that every build has describes that call.
    const auto type = fs.f_type;
    return (type == EXT4_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC || type == TMPFS_MAGIC) && !folds_case(fd, type);
}

}  // namespace
#else
namespace {
bool open_folder_compares_bytes(int) { return false; }
}  // namespace
#endif

std::optional<std::vector<folder_entry>> list_folder(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return std::nullopt;
    return list_open_folder(fd);
}

std::optional<std::vector<folder_entry>> list_folder_compared_as_bytes(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return std::nullopt;
    if (!open_folder_compares_bytes(fd)) {
        close_file_handle(fd);
        return std::nullopt;
    }
    return list_open_folder(fd);
}

bool names_compared_as_bytes(const std::filesystem::path& folder) {
    const int fd = open_folder(folder);
    if (fd < 0) return false;
    const bool exact = open_folder_compares_bytes(fd);
    close_file_handle(fd);
    return exact;
}

std::vector<std::optional<uint64_t>> file_lengths_in(const std::filesystem::path& folder,
                                                     const std::vector<std::string_view>& names) {
    std::vector<std::optional<uint64_t>> lengths;
    lengths.reserve(names.size());
    const auto length_of = [](int status, const struct stat& st) -> std::optional<uint64_t> {
        if (status != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<uint64_t>(st.st_size);
    };
#ifdef O_PATH
    // Needs search permission of the folder only, as a lookup of a path in
    // it does.
    const int fd = open_fd(folder, O_PATH | O_DIRECTORY);
#else
    const int fd = open_fd(folder, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
#endif
    for (const std::string_view name : names) {
        struct stat st {};
        const std::string text(name);
        const int status = fd >= 0 ? ::fstatat(fd, text.c_str(), &st, 0)
                                   : ::stat((folder / path_from_utf8(name)).c_str(), &st);
        lengths.push_back(length_of(status, st));
    }
    if (fd >= 0) close_file_handle(fd);
    return lengths;
}

std::string case_key(std::string_view name) {
    std::string key(name);
    for (char& ch : key)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return key;
}

}  // namespace vfs
