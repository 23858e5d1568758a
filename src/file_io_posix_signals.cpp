// The signal side of the POSIX file layer: what an interrupted run must
// undo before it ends, and the handler of SIGINT, SIGTERM and SIGHUP that
// does it. A handler can only read plain global memory: this is the one
// piece of global state. The steps it takes are those of the ordinary undo
// (remove_second_name, rename_no_replace), in their signal-safe form. A
// thread the run starts (start_quiet_thread) holds those signals off for
// good, so that the handler only ever runs on the thread that holds them
// off around its renames (signals_held).
#include "file_io_posix.h"

#include "output_file.h"

#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vfs {

namespace {

// The temporary file to remove, while its name is still the file that was
// registered (after the exchange of names at the end of a run, the old
// archive; before it, the new one). Set only where the system offers no
// file without a name (see create_output_file), or while a finished file
// takes its place.
char pending_temp_name[4096];
dev_t pending_temp_device = 0;
ino_t pending_temp_file = 0;
volatile std::sig_atomic_t pending_temp_set = 0;

// The backup that a first run made: a second name to remove, or, where the
// file system has no hard links, the archive renamed away, to rename back.
char pending_backup_name[4096];
char pending_archive_name[4096];
volatile std::sig_atomic_t pending_backup = 0;  // a pending_backup_kind

// Undoes the backup's making, never touching anything that is at the
// archive's name by now: the second name goes while both names still name
// one file, and a renamed backup is renamed back, never over anything.
void undo_backup() {
    const auto kind = static_cast<pending_backup_kind>(pending_backup);
    if (kind == pending_backup_kind::linked) (void)remove_second_name(pending_archive_name, pending_backup_name);
    if (kind == pending_backup_kind::renamed) {
        bool claim_failed = false;
        (void)rename_no_replace(pending_backup_name, pending_archive_name, &claim_failed);
    }
}

void remove_temp() {
    struct stat st {};
    if (::lstat(pending_temp_name, &st) != 0) return;
    // A file number of 0 is not known (see file_identity): the device tells.
    if (st.st_dev == pending_temp_device && (pending_temp_file == 0 || st.st_ino == pending_temp_file))
        ::unlink(pending_temp_name);
}

void clean_up_and_die(int sig) {
    const int saved_errno = errno;
    if (pending_temp_set) remove_temp();
    if (pending_backup != 0) undo_backup();
    errno = saved_errno;
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Sets clean_up_and_die for SIGINT, SIGTERM and SIGHUP, once; the handlers
// stay.
void set_signal_handlers() {
    static const bool handlers_set = [] {
        struct sigaction sa {};
        sa.sa_handler = clean_up_and_die;
        sigemptyset(&sa.sa_mask);
        for (const int sig : handled_signals) {
            struct sigaction old {};
            // A signal that the caller chose to ignore (nohup) stays ignored.
            if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
            ::sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)handlers_set;
}

// Copies a path into a handler's buffer; false when it does not fit.
bool copy_name(char (&buffer)[4096], const std::filesystem::path& path) {
    const std::string& name = path.native();
    if (name.empty() || name.size() >= sizeof buffer) return false;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

}  // namespace

void set_pending_temp(const std::filesystem::path& temp, const file_identity& file) {
    set_signal_handlers();
    pending_temp_set = 0;
    pending_temp_device = static_cast<dev_t>(file.device);
    pending_temp_file = static_cast<ino_t>(file.file);
    if (copy_name(pending_temp_name, temp)) pending_temp_set = 1;
}

void set_pending_backup(const std::filesystem::path& archive, const std::filesystem::path& backup,
                        pending_backup_kind kind) {
    set_signal_handlers();
    pending_backup = 0;
    if (kind != pending_backup_kind::none && copy_name(pending_backup_name, backup) &&
        copy_name(pending_archive_name, archive))
        pending_backup = static_cast<std::sig_atomic_t>(kind);
}

signals_held::signals_held() {
    set_signal_handlers();
    sigset_t held;
    sigemptyset(&held);
    for (const int sig : handled_signals) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &old_);
}

signals_held::~signals_held() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

std::jthread start_quiet_thread(std::function<void()> body) {
    // A thread starts with the mask of the one that starts it.
    const signals_held held;
    return std::jthread(std::move(body));
}

}  // namespace vfs
