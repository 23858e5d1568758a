// The POSIX side of the output file: its creation (without a name where the
// system offers that, else under a temporary name held under a lock), its
// commit into the target's place with the check that the target is still
// the file it was, its removal when it is dropped, and the removal of the
// temporary files that killed runs left.
#include "file_io_platform.h"
#include "file_io_posix.h"
#include "file_paths.h"
#include "output_file.h"

#include <cerrno>
#include <charconv>
#include <csignal>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vfs {

namespace {

// The device and file number of the open file, for the checks that a name
// still names it.
file_identity identity_of_fd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? lasting_identity(st, fd, nullptr) : file_identity{};
}

// Removes the name while it names the file `file` (device and file number).
void unlink_if_same(const std::filesystem::path& name, const file_identity& file) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && may_be_same_file(identity_from(st), file)) ::unlink(name.c_str());
}

// Holds the open file under an exclusive lock for as long as it is open,
// so that another run knows it is not a leftover. Where the file system
// takes no locks, the process id in the name tells the same.
void hold_under_lock(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

// Creates a fresh named temporary file beside target.
int create_named_temp(const std::filesystem::path& target, std::filesystem::path& temp) {
    for (unsigned attempt = 0;; ++attempt) {
        temp = temp_file_name(target, static_cast<uint64_t>(::getpid()), attempt);
        const int fd = open_fd(temp, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) return fd;
        // The user knows the folder, not the name the file would have had.
        if (errno != EEXIST || attempt > 1000)
            throw_errno<file_write_error>("cannot write into the folder " + quoted(folder_name_of(target)), errno);
    }
}

// The process whose run named a temporary file, from the name; 0 when the
// name does not say.
pid_t process_of(std::string_view name) {
    const std::string_view prefix = temp_file_marker;
    if (!name.starts_with(prefix) || name.size() <= prefix.size() + 1 || name[prefix.size()] != '-') return 0;
    const std::string_view rest = name.substr(prefix.size() + 1);
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (ec != std::errc() || end == rest.data() || pid <= 0) return 0;
    return pid;
}

bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Removes the temporary file `name` in folder when no run holds it: the
// process that named it has ended, and nobody holds its lock.
void remove_if_left(const std::filesystem::path& folder, const std::string& name) {
    const pid_t pid = process_of(name);
    if (pid == 0 || pid == ::getpid() || process_runs(pid)) return;
    const std::filesystem::path path = folder / name;
    const int fd = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st {};
    // A lock that the file system does not take (ENOLCK, EINVAL) leaves the
    // process id to decide; a lock held elsewhere keeps the file.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!held && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) unlink_if_same(path, identity_from(st));
    ::close(fd);
}

}  // namespace

void remove_leftover_temp_files(const std::filesystem::path& target) {
    const std::optional<std::vector<folder_entry>> entries = list_folder(folder_of(target));
    if (!entries) return;
    for (const folder_entry& e : *entries)
        if (e.name.starts_with(temp_file_marker)) remove_if_left(folder_of(target), e.name);
}

output_file create_output_file(const std::filesystem::path& target, const output_options& options) {
    remove_leftover_temp_files(target);
#if defined(__linux__) && defined(O_TMPFILE)
    // A file with no name: when the run is killed, the kernel removes it
    // with the process, and nothing is left behind. It gets a name only
    // when it is complete, through /proc/self/fd (or, for a process allowed
    // to, through its descriptor). File systems without such files, and
    // processes that could not name one, fall back to a name from the start.
    const bool can_name_later = ::access("/proc/self/fd", X_OK) == 0 || ::geteuid() == 0;
    const int fd = options.unnamed && can_name_later ? open_fd(folder_of(target), O_TMPFILE | O_RDWR, 0600) : -1;
    if (fd >= 0) {
        hold_under_lock(fd);
        return file_layer::make_output({fd, target, {}, options, identity_of_fd(fd)});
    }
#endif
    std::filesystem::path temp;
    const int named = create_named_temp(target, temp);
    hold_under_lock(named);
    const file_identity own = identity_of_fd(named);
    set_pending_temp(temp, own);
    return file_layer::make_output({named, target, temp, options, own});
}

input_file reopen_output(const file_layer::open_output& out, const std::string& what) {
    // A new open file, not the descriptor that wrote: through its name, or
    // for a file without one through /proc; a copy of the descriptor where
    // neither can be opened.
    int fd = out.temp.empty() ? open_fd("/proc/self/fd/" + std::to_string(out.handle), O_RDONLY)
                              : open_fd(out.temp, O_RDONLY);
    if (fd < 0) fd = ::fcntl(static_cast<int>(out.handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw_errno<file_write_error>("cannot read back " + what, errno);
    input_file f = file_layer::make_input({fd, out.options.io_chunk});
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno<file_write_error>("cannot read back " + what, errno);
    file_layer::set_size(f, static_cast<uint64_t>(st.st_size));
    return f;
}

void discard_output_file(file_layer::open_output& out) noexcept {
    if (out.handle >= 0) ::close(static_cast<int>(out.handle));
    out.handle = -1;
    if (!out.temp.empty()) {
        unlink_if_same(out.temp, out.own);
        set_pending_temp({});
        out.temp.clear();
    }
}

namespace {

// Gives a file without a name a temporary one, so that it can be renamed.
void link_unnamed(file_layer::open_output& out) {
    const std::string proc_name = "/proc/self/fd/" + std::to_string(out.handle);
    for (unsigned attempt = 0;; ++attempt) {
        const std::filesystem::path temp = temp_file_name(out.target, static_cast<uint64_t>(::getpid()), attempt);
        set_pending_temp(temp, out.own);
        int rc = ::linkat(AT_FDCWD, proc_name.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
#ifdef AT_EMPTY_PATH
        // Without /proc (a chroot, a minimal container) the file can be
        // named through its descriptor where the process may do that.
        if (rc != 0 && errno == ENOENT)
            rc = ::linkat(static_cast<int>(out.handle), "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH);
#endif
        if (rc == 0) {
            out.temp = temp;
            return;
        }
        set_pending_temp({});
        if (errno != EEXIST || attempt > 1000)
            throw_errno<file_write_error>("cannot give the new " + quoted(out.target) + " its temporary name " +
                                              quoted(temp),
                                          errno);
    }
}

// Whether the two names can trade places in one step: the target is there
// and is a file (or a link) that may end up at the temporary name.
bool can_exchange_with(const std::filesystem::path& target) {
    struct stat st {};
    return ::lstat(target.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Whether what is at target now is what `replaced` says may be replaced.
bool target_as_expected(const std::filesystem::path& target, const replaced_file& replaced) {
    if (!replaced.check) return true;
    const std::optional<file_identity> now = identity_at(target);
    return replaced.identity ? now && *now == *replaced.identity : !now;
}

#ifdef RENAME_EXCHANGE
int exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// After an exchange of names: whether the file now at temp is the one that
// was to be replaced. The exchange itself changes the entry's time.
bool exchanged_expected(const std::filesystem::path& temp, const replaced_file& replaced) {
    if (!replaced.check) return true;
    struct stat st {};
    return ::stat(temp.c_str(), &st) == 0 && replaced.identity &&
           same_file_and_bytes(identity_from(st), *replaced.identity);
}
#endif

// Puts the finished file at temp in place of target, in one step: target
// names the old file or the new one at every instant. Where the system can,
// the two names trade places and the old file is then removed under the
// temporary name: renaming a new file over an old one makes some file
// systems (ext4) write the whole new file out at once, which takes longer
// than the rebuild itself, and the exchange does not. The file that the
// exchange brings to the temporary name must be the one checked; another
// (the game updated meanwhile) is exchanged back. The signals wait for the
// whole step, so that a run ends with the old or the new file in place and
// nothing under the temporary name.
commit_outcome put_in_place(file_layer::open_output& out, const replaced_file& replaced) {
    const std::filesystem::path& temp = out.temp;
    const std::filesystem::path& target = out.target;
    const signals_held held;
    if (!target_as_expected(target, replaced)) return commit_outcome::target_changed;
#ifdef RENAME_EXCHANGE
    if ((!replaced.check || replaced.identity) && can_exchange_with(target)) {
        const int err = exchange(temp, target);
        if (err == 0) {
            if (!exchanged_expected(temp, replaced)) {
                if (exchange(temp, target) != 0) {
                    // Not ours to remove: the file that came in meanwhile.
                    set_pending_temp({});
                    out.temp.clear();
                    throw file_write_error(quoted(target) + " changed while it was rebuilt, and it is now at " +
                                           quoted(temp) + ": rename it back");
                }
                return commit_outcome::target_changed;
            }
            // The new archive is in place; a failure to remove the old one
            // (which hardly happens in a folder just written to) leaves a
            // hidden leftover, which the next run removes.
            struct stat st {};
            if (::lstat(temp.c_str(), &st) == 0) unlink_if_same(temp, identity_from(st));
            return commit_outcome::committed;
        }
        // Kernels and file systems without the exchange, and a target that
        // went away meanwhile, take the plain rename.
        if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP && err != ENOTSUP && err != ENOENT)
            throw_errno<file_write_error>("cannot put " + quoted(temp) + " in place of " + quoted(target), err);
        if (err == ENOENT && replaced.check) return commit_outcome::target_changed;
    }
#endif
    if (replaced.check && !replaced.identity) {
        // Nothing may be at the target's name: a rename that never replaces.
        bool claim_failed = false;
        const int err = rename_no_replace(temp.c_str(), target.c_str(), &claim_failed);
        if (err == EEXIST) return commit_outcome::target_changed;
        if (err != 0) throw_errno<file_write_error>("cannot rename " + quoted(temp) + " to " + quoted(target), err);
        return commit_outcome::committed;
    }
    // Here the check and the rename are two steps: a file that takes the
    // target's name in between is replaced.
    if (::rename(temp.c_str(), target.c_str()) != 0)
        throw_errno<file_write_error>("cannot rename " + quoted(temp) + " to " + quoted(target), errno);
    return commit_outcome::committed;
}

// The errors of a file system that keeps no permissions or owners.
bool keeps_no_permissions(int err) { return err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP || err == EPERM; }

// Gives the open file the permission bits and, where the user may, the
// owner of `like`.
void take_permissions(file_layer::open_output& out, const std::filesystem::path& like) {
    const std::string what = "the new " + quoted(out.target);
    // File systems that keep no permissions (FAT and exFAT, above all
    // through FUSE) refuse to set them; the file then has what the file
    // system gives every file, as the old one had.
    const auto set_mode = [&](mode_t mode) {
        if (::fchmod(static_cast<int>(out.handle), mode) != 0 && !keeps_no_permissions(errno))
            throw_errno<file_write_error>("cannot set the permissions of " + what, errno);
    };
    struct stat st {};
    if (::stat(like.c_str(), &st) != 0) {
        // Nothing to take them from: the permissions any new file gets.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        set_mode(0666 & ~mask);
        return;
    }
    set_mode(st.st_mode & 07777);
    // Only a privileged user may give a file away; anybody else keeps the
    // file as their own, as a copy would be.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
        if (::fchown(static_cast<int>(out.handle), st.st_uid, st.st_gid) != 0) {
            // Keep the owner; a group of the user's own still goes.
            (void)::fchown(static_cast<int>(out.handle), static_cast<uid_t>(-1), st.st_gid);
        }
}

}  // namespace

commit_outcome commit_open_file(file_layer::open_output& out, const std::filesystem::path& like,
                                const replaced_file& replaced) {
    try {
        take_permissions(out, like);
        // No fsync: the rename makes the new archive appear whole to every
        // reader, also when the tool is killed. A power cut could still
        // leave it unwritten, but the backup is never touched and the next
        // run rebuilds the archive from it; flushing every archive to disk
        // would more than double the time of a rebuild.
        if (out.temp.empty()) link_unnamed(out);
        const int rc = ::close(static_cast<int>(out.handle));
        out.handle = -1;
        if (rc != 0) throw_errno<file_write_error>("cannot write " + quoted(out.temp), errno);
        const commit_outcome done = put_in_place(out, replaced);
        if (done != commit_outcome::committed) {
            discard_output_file(out);
            return done;
        }
        set_pending_temp({});
        out.temp.clear();
        return done;
    } catch (...) {
        discard_output_file(out);
        throw;
    }
}

std::optional<file_identity> date_back_output_file(output_file& out, int seconds) {
    const file_layer::open_output* file = file_layer::open_file(out);
    if (file == nullptr || file->handle < 0) return std::nullopt;
    const int fd = static_cast<int>(file->handle);
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
    const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec - seconds, now.tv_nsec}};
    struct stat st {};
    if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0) return std::nullopt;
    return lasting_identity(st, fd, nullptr);
}

int64_t file_time_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace vfs
