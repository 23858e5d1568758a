#include "archive_state.h"

#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "file_paths.h"

namespace vfs {

namespace {

// The first line: what the file is, and the version of its fields.
constexpr std::string_view first_line = "insert_into_vfs: what this tool put in place, version 1";

constexpr std::string_view state_suffix = ".insert_into_vfs-state";

template <class T>
std::string number(T v) {
    return std::to_string(v);
}

constexpr size_t identity_fields = 5;
constexpr std::array<std::string_view, identity_fields> identity_names = {"device", "file", "size", "modified",
                                                                          "changed"};

// The identity's fields as numbers, in the order of identity_names; the
// times as the two's complement of their value.
std::array<uint64_t*, identity_fields> fields_of(file_identity& id) {
    return {&id.device, &id.file, &id.size, reinterpret_cast<uint64_t*>(&id.modified),
            reinterpret_cast<uint64_t*>(&id.changed)};
}

void encode_identity(std::string& text, std::string_view who, file_identity id) {
    const std::array<uint64_t*, identity_fields> fields = fields_of(id);
    for (size_t k = 0; k < identity_fields; ++k) {
        text.append(who).append(".").append(identity_names[k]).append(" ");
        text.append(k < 3 ? number(*fields[k]) : number(static_cast<int64_t>(*fields[k]))).append("\n");
    }
}

// Splits off the next line (without its "\n"); false when none is left.
bool next_line(std::string_view& text, std::string_view& line) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

// The value of the line "<name> <value>", which must be the next one.
template <class T>
bool decode_field(std::string_view& text, std::string_view name, T& value) {
    std::string_view line;
    if (!next_line(text, line) || line.size() <= name.size() + 1 || line.substr(0, name.size()) != name ||
        line[name.size()] != ' ')
        return false;
    const std::string_view digits = line.substr(name.size() + 1);
    // Digits alone (a sign for the times): no spaces, no "+".
    if (digits.front() == '+' || digits.front() == ' ') return false;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc() && end == digits.data() + digits.size();
}

bool decode_identity(std::string_view& text, std::string_view who, file_identity& id) {
    const std::array<uint64_t*, identity_fields> fields = fields_of(id);
    for (size_t k = 0; k < identity_fields; ++k) {
        const std::string name = std::string(who) + "." + std::string(identity_names[k]);
        if (k < 3) {
            if (!decode_field(text, name, *fields[k])) return false;
        } else {
            int64_t v = 0;
            if (!decode_field(text, name, v)) return false;
            *fields[k] = static_cast<uint64_t>(v);
        }
    }
    return true;
}

}  // namespace

std::filesystem::path state_file_for(const std::filesystem::path& archive) {
    std::string name(1, '.');
    name.append(path_to_utf8(archive.filename())).append(state_suffix);
    return archive.parent_path() / path_from_utf8(name);
}

std::string encode_archive_state(const archive_state& state) {
    std::string text = std::string(first_line) + "\n";
    encode_identity(text, "archive", state.archive);
    encode_identity(text, "backup", state.backup);
    text.append("recorded ").append(number(state.recorded)).append("\n");
    return text;
}

std::optional<archive_state> decode_archive_state(std::string_view text) {
    archive_state state;
    std::string_view line;
    if (!next_line(text, line) || line != first_line) return std::nullopt;
    if (!decode_identity(text, "archive", state.archive) || !decode_identity(text, "backup", state.backup) ||
        !decode_field(text, "recorded", state.recorded) || !text.empty())
        return std::nullopt;
    return state;
}

void keep_archive_state(const std::filesystem::path& state_file, const archive_state& state) noexcept {
    std::error_code ec;
    try {
        const std::filesystem::path temp = state_file.string() + "-new";
        const std::string text = encode_archive_state(state);
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.close();
            if (!out) {
                std::filesystem::remove(temp, ec);
                std::filesystem::remove(state_file, ec);
                return;
            }
        }
        std::filesystem::rename(temp, state_file, ec);
        if (ec) {
            // What was there is no longer true of the archive.
            std::filesystem::remove(temp, ec);
            std::filesystem::remove(state_file, ec);
        }
    } catch (...) {
        // A shortcut: without it the next run compares the stored data.
    }
}

std::optional<archive_state> read_archive_state(const std::filesystem::path& state_file) noexcept {
    try {
        std::ifstream in(state_file, std::ios::binary);
        if (!in) return std::nullopt;
        // Far more than the file ever holds: a larger one is no state.
        std::vector<char> text(4096);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        const auto n = static_cast<size_t>(in.gcount());
        if (n == text.size() || in.bad()) return std::nullopt;
        return decode_archive_state(std::string_view(text.data(), n));
    } catch (...) {
        return std::nullopt;
    }
}

bool is_kept_output(const std::optional<archive_state>& kept, const file_identity& archive,
                    const file_identity& backup) {
    if (!kept || kept->archive != archive || kept->backup != backup) return false;
    // A write in the same step of the file system's clock as the kept
    // modification time could have left it unchanged.
    return archive.modified < kept->recorded - time_granularity;
}

// Keeps what the run put in place for the next run's check, when the
// archive's name holds the file made (`made`, as it was before it took the
// name). Some file systems reached through FUSE set the modification time
// when the file is closed, after the time set on its handle: the time is
// then set once more by name, in place.
void keep_what_was_put_in_place(const std::filesystem::path& archive, const std::filesystem::path& backup,
                                const std::optional<file_identity>& made) noexcept {
    try {
        const auto is_made = [&](const std::optional<file_identity>& a) {
            return a && a->size == made->size &&
                   (same_file(*a, *made) || (a->file == 0 && may_be_same_file(*a, *made)));
        };
        std::optional<file_identity> a = identity_at(archive);
        if (!made || !is_made(a)) return;
        if (a->modified > file_time_now() - time_granularity) {
            std::error_code ec;
            std::filesystem::last_write_time(
                archive, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(dated_back_seconds), ec);
            a = identity_at(archive);
            if (ec || !is_made(a)) return;
        }
        // Where the file system keeps no time that is set (FAT through
        // FUSE), the state is kept once the archive's time is a whole step
        // old: a few seconds at most, on such drives alone.
        for (int waited = 0; a->modified >= file_time_now() - time_granularity; ++waited) {
            if (waited == 40) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (identity_at(archive) != a) return;
        if (const std::optional<file_identity> b = identity_at(backup))
            keep_archive_state(state_file_for(archive), {*a, *b, file_time_now()});
    } catch (const std::exception&) {
        // Without it the next run compares the stored data.
    }
}

// Whether the archive the check read (`checked`) and the backup are as the
// last run left them: the archive's stored data need not be read then.
bool left_as_kept(const std::filesystem::path& archive, const std::optional<file_identity>& checked,
                  const input_file& backup) {
    try {
        const std::optional<file_identity> b = identity_of(backup);
        return checked && b && is_kept_output(read_archive_state(state_file_for(archive)), *checked, *b);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace vfs
