// Names on POSIX hosts: the rename that never replaces (in three ways, for
// file systems with and without such a rename and hard links), the
// backup's second name, the identity of the file at a name, the existence
// and access tests and the executable's own path.
#include "file_io_platform.h"
#include "file_io_posix.h"
#include "file_paths.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace vfs {

int open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
    const std::filesystem::path dir = target.parent_path();
    return dir.empty() ? std::filesystem::path(".") : dir;
}

file_identity identity_from(const struct stat& st) {
    const auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
            ns(st.st_mtim), ns(st.st_ctim)};
}

file_identity lasting_identity(const struct stat& st, int fd, const char* path) {
    file_identity id = identity_from(st);
#ifdef __linux__
    struct statfs fs {};
    if ((fd >= 0 ? ::fstatfs(fd, &fs) : ::statfs(path, &fs)) != 0 || fs.f_type == FUSE_SUPER_MAGIC) id.file = 0;
#else
    (void)fd, (void)path;
#endif
    return id;
}

std::optional<file_identity> identity_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return lasting_identity(st, -1, path.c_str());
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_errno("cannot look at " + quoted(path), errno);
}

bool no_hard_links(int err) {
    return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EXDEV || err == EMLINK;
}

namespace {

// A rename that never replaces, on a file system with neither that rename
// nor hard links: the new name is claimed by creating a file there
// exclusively, holding claim_mark, and the file is then renamed onto its
// own claim. Whatever another process put there first keeps the claim from
// being made. A kill between the two steps leaves the marked claim, which
// the next run recognises as its own and nothing else.
int rename_onto_claim(const char* from, const char* to, bool* claim_failed) {
    int fd;
    do {
        fd = ::open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EEXIST) return EEXIST;
        *claim_failed = true;
        return errno;
    }
    (void)::write(fd, claim_mark.data(), claim_mark.size());
    ::close(fd);
    if (::rename(from, to) != 0) {
        const int err = errno;
        ::unlink(to);
        return err;
    }
    return 0;
}

// The part of rename_no_replace without the rename that refuses to
// replace.
int rename_by_link_step(const char* from, const char* to, bool* claim_failed) {
    if (::link(from, to) != 0) {
        if (!no_hard_links(errno)) return errno;  // EEXIST, ENOENT among them
        return rename_onto_claim(from, to, claim_failed);
    }
    if (::unlink(from) != 0) {
        const int err = errno;
        ::unlink(to);
        return err;
    }
    return 0;
}

rename_outcome rename_outcome_of(int err, bool claim_failed, const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
    if (err == 0) return rename_outcome::renamed;
    if (err == EEXIST) return rename_outcome::target_exists;
    if (err == ENOENT && !claim_failed) return rename_outcome::source_missing;
    const std::string what = "cannot rename " + quoted(from) + " to " + quoted(to);
    throw_errno(claim_failed ? what + ": cannot create " + quoted(to) : what, err);
}

}  // namespace

int rename_no_replace(const char* from, const char* to, bool* claim_failed) {
    *claim_failed = false;
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // EINVAL: the file system does not offer it; ENOSYS: nor does the kernel.
    if (errno != EINVAL && errno != ENOSYS) return errno;
#endif
    return rename_by_link_step(from, to, claim_failed);
}

int remove_second_name(const char* first, const char* second) {
    // The names themselves, links not followed, as link() made them.
    struct stat a {
    }, b{};
    if (::lstat(second, &b) != 0) return errno;
    if (::lstat(first, &a) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) return EXDEV;
    return ::unlink(second) == 0 ? 0 : errno;
}

rename_outcome rename_by_link(const std::filesystem::path& from, const std::filesystem::path& to) {
    bool claim_failed = false;
    const int err = rename_by_link_step(from.c_str(), to.c_str(), &claim_failed);
    return rename_outcome_of(err, claim_failed, from, to);
}

rename_outcome rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    bool claim_failed = false;
    const int err = rename_no_replace(from.c_str(), to.c_str(), &claim_failed);
    return rename_outcome_of(err, claim_failed, from, to);
}

backup_outcome make_backup_name(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                bool may_link) {
    // The making and its registration for undoing as one step: a signal in
    // between is handled afterwards, and undoes the backup. Registered once
    // it is made: a name that another run made at the same moment is never
    // removed.
    const signals_held held;
    if (may_link) {
        if (::link(archive.c_str(), backup.c_str()) == 0) {
            set_pending_backup(archive, backup, pending_backup_kind::linked);
            return backup_outcome::linked;
        }
        const int err = errno;
        if (err == EEXIST) return backup_outcome::target_exists;
        if (err == ENOENT) return backup_outcome::source_missing;
        // File systems without hard links (FAT, exFAT) refuse with EPERM or
        // "not supported", as does a folder at the archive's name; a file
        // that has as many names as it may have is renamed as well.
        if (!no_hard_links(err)) throw_errno("cannot create " + quoted(backup), err);
    }
    switch (rename_without_replacing(archive, backup)) {
        case rename_outcome::renamed:
            set_pending_backup(archive, backup, pending_backup_kind::renamed);
            return backup_outcome::renamed;
        case rename_outcome::target_exists: return backup_outcome::target_exists;
        case rename_outcome::source_missing: return backup_outcome::source_missing;
    }
    return backup_outcome::renamed;
}

bool remove_linked_backup(const std::filesystem::path& archive, const std::filesystem::path& backup) {
    const int err = remove_second_name(archive.c_str(), backup.c_str());
    if (err == 0) return true;
    if (err == EXDEV || err == ENOENT || err == ENOTDIR) return false;
    throw_errno("cannot remove " + quoted(backup), err);
}

void settle_backup_name() { set_pending_backup({}, {}, pending_backup_kind::none); }

std::string write_refusal(const std::filesystem::path& path) {
    if (::access(path.c_str(), W_OK) == 0) return {};
    if (errno == EACCES || errno == EPERM || errno == EROFS) return std::generic_category().message(errno);
    return {};
}

std::filesystem::path executable_path() {
    // Linux names the running executable only through /proc, which a
    // minimal container or a chroot may lack.
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot read the link \"/proc/self/exe\": " + ec.message());
    return path;
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
}

}  // namespace vfs
