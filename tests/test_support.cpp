/*
 * Gives the tests their file, text and process helpers, built in layers so that a test states only
 * what it checks. Whatever the host, a program runs with its output sent to files in a scratch
 * folder, which are read back once it has ended, just before that folder goes. The runners for the
 * tool put a copy of it into the test's folder first and then use the same path. On top of these
 * sit the second-run fixture, which gets its expected images from real runs, and a way to rebuild
 * purely in memory. Hosts other than Windows also get runs with limits, kill timers and forked
 * bodies.
 */
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "archive_state.h"
#include "file_paths.h"
#include "input_file.h"
#include "insert_into_vfs.h"
#include "output_file.h"
#include "vfs_builder.h"
#include "vfs_rebuild.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "windows_programs.h"
#else
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace vfs_test {

temp_dir::temp_dir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        path = base / ("vfs_test_" + std::to_string(rd()) + std::to_string(rd()));
        // create_directory returns false when the folder exists already, so a name taken by
        // another test process leads to a new draw instead of a shared folder.
        if (std::filesystem::create_directory(path)) break;
    }
}

std::filesystem::path temp_dir::operator/(const std::string& name) const { return path / vfs::path_from_utf8(name); }

temp_dir::~temp_dir() {
    // The error_code overloads keep a failed clean-up from throwing out of the destructor.
    std::error_code ec;
    // A test may have taken the owner's rights away from the folder; without them its entries
    // could not be removed. Only the top folder gets them back, not folders below it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
}

// replacing goes in as it is, so each of its lines must bring its own line feed. The name is the
// archive's file name, as in "Rebuilding data.vfs...".
std::string lines_for(const std::string& name, const std::string& replacing) {
    return blob_line + replacing + tables_line + "Rebuilding " + name + "...\n";
}

// A std::exception becomes text in error and leaves image empty, while the lines reported before
// it are still returned in out and err.
rebuild_output rebuild_in_memory(const std::vector<std::byte>& backup, const std::string& archive) {
    rebuild_output r;
    std::ostringstream out, err;
    vfs::console_reporter console{archive, &out, &err, false};
    try {
        r.image = to_string(
            rebuild_image(backup, archive, [&](const vfs::rebuild_event& e) { vfs::print_rebuild_event(console, e); }));
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::vector<std::byte> rebuild_image(std::span<const std::byte> backup, const std::string& archive,
                                     const vfs::rebuild_reporter& report) {
    const vfs::rebuild_request request = vfs::request_for(archive);
    vfs::backup_archive source = vfs::read_source(vfs::memory_input_file(backup), request);
    // Declared before the output file that writes into it, so that the bytes outlive their writer.
    std::vector<std::byte> image;
    vfs::output_file out = vfs::memory_output_file(image);
    vfs::rebuild_vfs(source, request, out, report);
    return image;
}

// A linear congruential generator in 32-bit arithmetic that wraps, so the same n and seed give the
// same bytes on every host. The seed's multiplier is odd, so different seeds start from different
// states.
std::string byte_pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& ch : s) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, because the low bits of such a generator repeat after short periods.
        // With seed 0, x starts at 1, becomes 1015568748, and the first byte is 60.
        ch = static_cast<char>(x >> 24);
    }
    return s;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only a line feed ends a line, and empty lines count: "a\n\nb" gives "a", "" and "b".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    // A last line without a line feed is kept, but a final line feed adds no empty line: "a\n"
    // gives just "a", and an empty text gives nothing.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

bool is_one_line(const std::string& text) {
    // The empty check comes first because back() needs a character. Text after the line feed fails
    // the second test, and a second line feed fails the third.
    return !text.empty() && text.back() == '\n' && std::count(text.begin(), text.end(), '\n') == 1;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream in a failed state too, so it is reported here and needs no
    // check of its own.
    if (!out) throw std::runtime_error("cannot write " + vfs::path_to_utf8(path));
}

void write_file(const std::filesystem::path& path, const std::vector<std::byte>& content) {
    write_file(path, std::string(reinterpret_cast<const char*>(content.data()), content.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + vfs::path_to_utf8(path));
    std::string s(std::filesystem::file_size(path), '\0');
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    // The size was asked for separately from the read, so a file that shrank in between is an
    // error here rather than a string padded with zero bytes.
    if (in.gcount() != static_cast<std::streamsize>(s.size()))
        throw std::runtime_error("cannot read all of " + vfs::path_to_utf8(path));
    return s;
}

command_line::command_line(std::vector<std::string> all) : words(std::move(all)) {
    // The pointers lead into the strings of words, so they are taken only after the move, and
    // words must not change afterwards. Two words give three entries in argv, while argc() stays
    // 2.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(vfs::path_to_utf8(e.path().filename()));
    // A directory iterator promises no order, so sorting is what lets tests compare the result
    // with a fixed list. Folders are listed as well, but not what they hold.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const std::string& name : list_dir(dir))
        if (name.find(vfs::temp_file_marker) != std::string::npos) out.push_back(name);
    return out;
}

bool started_within_tries(const std::function<bool()>& start) {
    for (int tries = 1;; ++tries) {
        if (start()) return true;
        // Checked before the pause, so the last failure returns at once: five attempts have four
        // pauses, 800 ms in all.
        if (tries == 5) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

#ifdef _WIN32

namespace {

HANDLE inheritable_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    // TRUE marks the handle as inheritable; without it the child could not use the handle as a
    // standard stream. The caller closes the handle.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + vfs::path_to_utf8(path));
    return h;
}

// Console output of a Windows program ends its lines in CRLF; the tests
// compare text with "\n" line ends on every host.
std::string without_carriage_returns(std::string text) {
    std::string out;
    // Drops a carriage return only directly before a line feed, so a lone one stays visible to the
    // test: "a\r\r\nb" becomes "a\r\nb".
    for (size_t k = 0; k < text.size(); ++k)
        if (!(text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n')) out += text[k];
    return out;
}

}  // namespace

run_result run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd) {
    // Files rather than pipes take the output, so a child that prints a lot never waits for this
    // process to read.
    temp_dir io;
    const auto out_path = io / "out";
    const auto err_path = io / "err";
    // Windows passes a program one string that it splits itself, so each argument is quoted on its
    // own to arrive as one word.
    std::wstring command_line = quote_argument(program.wstring());
    for (const std::string& a : args) command_line += L" " + quote_argument(vfs::path_from_utf8(a).wstring());
    const HANDLE in = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    DWORD error = 0;
    const bool started = started_within_tries([&] {
        const bool ok = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                       nullptr, cwd.c_str(), &startup, &process) != 0;
        // Read at once, since later system calls, such as the CloseHandle calls below, may
        // overwrite the last error.
        if (!ok) error = GetLastError();
        return ok;
    });
    // The child has handles of its own by now; these are closed before the check below, so that a
    // failed start does not leak them.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started)
        throw std::runtime_error("cannot start " + vfs::path_to_utf8(program) + " (error " + std::to_string(error) +
                                 ")");
    // A program that opens a device by mistake can block forever (under
    // Wine, AUX and COM1 do): end it, and fail the test, rather than hang.
    const bool ended = WaitForSingleObject(process.hProcess, 120 * 1000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process.hProcess, 1);
        // TerminateProcess only asks for the end. Waiting for it makes sure that the child no
        // longer writes to the output files when they are read and removed.
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    run_result r;
    // A run that was ended here keeps status -1, so the 1 given to TerminateProcess cannot pass
    // for the program's own exit status.
    if (ended && GetExitCodeProcess(process.hProcess, &code)) r.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    r.out = without_carriage_returns(read_file(out_path));
    r.err = without_carriage_returns(read_file(err_path));
    if (!ended) r.err += "(ended by the test after two minutes)\n";
    return r;
}

#else

run_result run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd) {
    return run_program_with(program, args, cwd, {});
}

run_result run_program_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                            const std::filesystem::path& cwd, const run_options& options) {
    temp_dir io;
    const auto out_path = io / "out";
    const auto err_path = io / "err";
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only when all is complete, since adding strings could move the earlier
    // ones. This is done before the fork, so the child finds the array ready.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A failed set-up ends in a status of its own: 126 for the folder, 125 for streams, limit
        // or user, 127 for a program that cannot be executed. _exit leaves out the exit handlers
        // and buffered output copied from the test process.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int in = open("/dev/null", O_RDONLY);
        // No O_CREAT for a given target, so a missing one ends the child with 125. A relative path
        // counts from cwd, which is already entered. The file out is not made then, and
        // run_result::out stays empty.
        const int out = options.standard_output ? open(options.standard_output->c_str(), O_WRONLY)
                                                : open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const int fd : {in, out, err})
            if (fd > 2) close(fd);
        // Comes after dup2, which would otherwise open these numbers again.
        for (const int fd : options.closed_descriptors) close(fd);
        if (options.file_size_limit) {
            // The tool itself must turn the limit's signal into an error.
            const rlimit lim{static_cast<rlim_t>(*options.file_size_limit),
                             static_cast<rlim_t>(*options.file_size_limit)};
            // The hard limit is set along with the soft one, so an unprivileged program cannot
            // raise it again.
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
        }
        // Private propagation first, so that the mount over /proc stays in
        // the child's namespace.
        if (options.without_proc &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("none", "/proc", "tmpfs", 0, nullptr) != 0))
            _exit(124);
        // The user id goes last: once it is given up, the process may no longer change its groups.
        // The mounts above need root too, and the output files are already open, so the new user
        // needs no right to create them.
        if (options.user && (setgroups(0, nullptr) != 0 || setgid(*options.user) != 0 || setuid(*options.user) != 0))
            _exit(125);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    bool done = false;
    if (options.kill_after) {
        const auto poll = [&] {
            // With WNOHANG, waitpid returns 0 while the child runs. done remembers that the child
            // was reaped, so that it is never waited for twice.
            if (!done) done = waitpid(pid, &wstatus, WNOHANG) == pid;
            return done;
        };
        // The trigger counts only together with kill_after. A child that ends before the trigger
        // fires ends this loop as well.
        if (options.kill_trigger)
            while (!poll() && !options.kill_trigger()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        // The time starts after the trigger has fired, or right away when there is none.
        const auto deadline = std::chrono::steady_clock::now() + *options.kill_after;
        while (!poll() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        // A child not yet reaped keeps its process id even if it has just exited, so the signal
        // cannot reach an unrelated process.
        if (!done) kill(pid, options.kill_signal);
    }
    // Also waits after the signal, which the child may catch and answer by finishing in its own
    // time.
    if (!done) waitpid(pid, &wstatus, 0);
    run_result r;
    // Exactly one of the two fields tells the end: exit status 3 gives status 3 and signal 0, a
    // SIGKILL gives status -1 and signal 9.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    // A child killed early may not have made these files yet.
    if (std::filesystem::exists(out_path)) r.out = read_file(out_path);
    if (std::filesystem::exists(err_path)) r.err = read_file(err_path);
    return r;
}

#endif

run_result run_tool_in(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    const std::filesystem::path exe = dir / "insert_into_vfs";
    // An existing copy is used again, so repeated runs in one folder start the same file.
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file(INSERT_INTO_VFS_EXE, exe);
    return run_program(exe, args, dir);
}

run_result run_list_vfs_in(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
    return run_program(LIST_VFS_EXE, args, cwd);
}

namespace {

// Only the backup and the replacement are put in place, and the tool makes data.vfs from them. The
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::string image_of_complete_run(const std::string& backup, const std::string& replacement) {
    temp_dir ref;
    write_file(ref / "data.vfs.original", backup);
    write_file(ref / "data/sub/f0.bin", replacement);
    const run_result r = run_tool_in(ref.path, {"data.vfs"});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(ref / "data.vfs");
}

}  // namespace

second_run::second_run(const std::string& backup_bytes, const std::string& old_replacement,
                       const std::string& new_replacement)
    : backup(backup_bytes),
      old_image(image_of_complete_run(backup_bytes, old_replacement)),
      new_image(image_of_complete_run(backup_bytes, new_replacement)) {
    // Needs backup and old_image, which the initialisers have filled by now; the runs behind the
    // images had folders of their own, so dir is still empty here.
    reset();
    write_file(dir / "data/sub/f0.bin", new_replacement);
}

void keep_state_as_a_run_would(const std::filesystem::path& archive) {
    const std::filesystem::path backup = archive.string() + ".original";
    // The time is set back before the identities are taken, so that the state describes the
    // archive as the next run finds it.
    std::filesystem::last_write_time(archive, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(60));
    vfs::keep_archive_state(vfs::state_file_for(archive), {vfs::identity_at(archive).value(),
                                                           vfs::identity_at(backup).value(), vfs::file_time_now()});
}

// The state is recorded last, from the files just written. The replacement file, and anything else
// a run left in the folder, stays as it is.
void second_run::reset() {
    write_file(dir / "data.vfs.original", backup);
    write_file(dir / "data.vfs", old_image);
    keep_state_as_a_run_would(dir / "data.vfs");
}

void second_run::expect_intact(bool or_new, const std::string& context) {
    // Compares inside EXPECT_TRUE so that a failure prints the context and the sizes instead of
    // whole archives.
    EXPECT_TRUE(read_file(dir / "data.vfs.original") == backup) << context << ": the backup changed";
    const std::string now = read_file(dir / "data.vfs");
    EXPECT_TRUE(now == old_image || (or_new && now == new_image))
        << context << ": the archive is neither the old image nor the complete new one (" << now.size()
        << " bytes; old " << old_image.size() << ", new " << new_image.size() << ")";
}

#ifndef _WIN32

run_result run_tool_in_with(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const run_options& options) {
    const std::filesystem::path exe = dir / "insert_into_vfs";
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file(INSERT_INTO_VFS_EXE, exe);
    return run_program_with(exe, args, dir, options);
}

// Only the exit status or the signal comes back. Changes that body makes to memory, gtest failures
// included, stay in the child, and out and err stay empty.
run_result run_in_child(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {}
        // Ends the child here, so that it never returns into the test runner as a second copy of
        // it. The parent sees the low eight bits of the status, so 256 would look like 0.
        _exit(status);
    }
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) throw std::runtime_error("waitpid failed");
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return r;
}

#endif

// For ("/a", "x"), ("/b", "yy"), ("/a", "z") the folders are /a with id 0 and /b with id 1, the
// records have folder ids 0, 1, 0 and name starts 0, 1, 3, and the buffer holds "xyyz".
vfs::parsed_vfs records_named(const std::vector<std::pair<std::string, std::string>>& names) {
    vfs::parsed_vfs p;
    for (const auto& [location, name] : names) {
        size_t id = 0;
        while (id < p.folders.size() && p.folders[id].path != location) ++id;
        // The search ran off the end, so the path is new. Its id is its index in folders, which
        // the search above relies on.
        if (id == p.folders.size()) p.folders.push_back({.folder_id = static_cast<int32_t>(id), .path = location});
        vfs::file_record r;
        r.folder_id = static_cast<int32_t>(id);
        r.name_start = static_cast<uint32_t>(p.names.size());
        r.name_size = static_cast<uint32_t>(name.size());
        p.names.insert(p.names.end(), name.begin(), name.end());
        p.files.push_back(r);
    }
    return p;
}

}  // namespace vfs_test
