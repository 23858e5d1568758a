#include "console_program.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <utf8.h>

#include "printable_text.h"
#include "version.h"

namespace vfs {

line_block_buffer::line_block_buffer(sink_type sink, size_t block) : sink_(std::move(sink)), block_(block) {
    held_.reserve(block_);
}

line_block_buffer::~line_block_buffer() { (void)pass_on(held_.size()); }

line_block_buffer::int_type line_block_buffer::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    held_.push_back(traits_type::to_char_type(ch));
    return pass_on_lines() ? ch : traits_type::eof();
}

std::streamsize line_block_buffer::xsputn(const char* s, std::streamsize n) {
    held_.append(s, static_cast<size_t>(n));
    return pass_on_lines() ? n : 0;
}

int line_block_buffer::sync() { return pass_on(whole_utf8_length(held_)) ? 0 : -1; }

// Once a block is held: the lines up to the last line end, or a line
// longer than a block whole.
bool line_block_buffer::pass_on_lines() {
    if (held_.size() < block_) return true;
    const size_t end = held_.rfind('\n');
    return pass_on(end == std::string::npos ? whole_utf8_length(held_) : end + 1);
}

bool line_block_buffer::pass_on(size_t n) {
    if (n == 0) return true;
    const bool sent = sink_(std::string_view(held_).substr(0, n));
    // What failed is dropped as well: the stream reports the failure, and
    // the same bytes are not offered again and again.
    held_.erase(0, n);
    return sent;
}

size_t whole_utf8_length(std::string_view text) {
    // The last lead byte among the last four bytes, and whether the bytes
    // after it complete its character.
    for (size_t back = 1; back <= std::min<size_t>(4, text.size()); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return back < length && byte <= 0xF4 ? text.size() - back : text.size();
    }
    return text.size();
}

std::u16string console_utf16(std::string_view utf8) {
    std::u16string wide;
    wide.reserve(utf8.size());
    for (auto at = utf8.begin(); at != utf8.end();) {
        try {
            const uint32_t cp = utf8::next(at, utf8.end());
            if (cp < 0x10000) {
                wide.push_back(static_cast<char16_t>(cp));
            } else {  // a surrogate pair
                wide.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                wide.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            }
        } catch (const utf8::exception&) {
            wide.push_back(u'\uFFFD');
            ++at;  // one byte that is no UTF-8; next() left `at` where the character began
        }
    }
    return wide;
}

std::optional<int> parse_one_argument(const one_argument_command& command, int argc, char** argv, std::string& argument,
                                      std::ostream& out, std::ostream& err) {
    CLI::App app{std::string(command.description), std::string(command.program)};
    // A name that begins with "/" is a path on Windows too, never an option.
    app.allow_windows_style_options(false);
    CLI::Option* option =
        app.add_option(std::string(command.argument_name), argument, std::string(command.argument_help));
    if (!command.may_be_left_out) option->required();
    if (!command.footer.empty()) app.footer(std::string(command.footer));
    app.set_version_flag("--version", std::string(command.program) + " " + VFS_VERSION,
                         "Print the program's name and version and exit");
    try {
        app.parse(argc, argv);
        // "--" alone: a command line without the argument.
        if (option->count() == 0) throw CLI::RequiredError(std::string(command.argument_name));
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        // The parser tests for the missing name before it looks at what it
        // did not expect, so an unknown option alone ("--foo") would be
        // reported as a missing name; and it lists what it did not expect
        // backwards. Named here in command-line order. (The first "--" is
        // the end-of-options marker, expected.)
        std::vector<std::string> unexpected = app.remaining();
        if (const auto marker = std::find(unexpected.begin(), unexpected.end(), "--"); marker != unexpected.end())
            unexpected.erase(marker);
        // Names only, after the one expected: several files dropped at
        // once. Anything that looks like an option is the error to name.
        const bool only_names =
            !unexpected.empty() &&
            std::none_of(unexpected.begin(), unexpected.end(), [](const std::string& a) { return a.starts_with('-'); });
        if (only_names && !command.several_names.empty()) {
            std::string line(command.several_names);
            if (const size_t at = line.find("{}"); at != std::string::npos)
                line.replace(at, 2, std::to_string(unexpected.size() + 1));
            err << printable_text(std::string(command.program) + ": " + line) << std::endl;
            return 2;
        }
        std::string error = e.what();
        if (!unexpected.empty() && (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr ||
                                    dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr)) {
            error = unexpected.size() == 1 ? "The following argument was not expected:"
                                           : "The following arguments were not expected:";
            for (const std::string& a : unexpected) error += " " + a;
        }
        const std::string help = app.help();
        const size_t usage = help.find("Usage:");
        err << help.substr(usage, help.find('\n', usage) - usage + 1);
        err << printable_text(std::string(command.program) + ": " + error) << std::endl;
        return 2;
    }
    return std::nullopt;
}

std::string current_failure_words() {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // Only the records of an archive grow with its size.
        return "out of memory while reading the archive's records";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown failure";
    }
}

void print_failure(std::ostream& err, std::string_view program, std::string_view subject, std::string_view what) {
    err << printable_text(std::string(program) + ": " + std::string(subject) + ": " + std::string(what)) << std::endl;
}

int finish_output(std::string_view program, int status, std::ostream& out, std::ostream& err) {
    errno = 0;
    out.flush();
    int reason = errno;
    bool failed = !out;
    // std::cout writes through the C library's stdout, which keeps its own
    // buffer and its own error flag.
    if (&out == &std::cout) {
        errno = 0;
        if (std::fflush(stdout) != 0) {
            failed = true;
            reason = errno;
        }
        failed = failed || std::ferror(stdout) != 0;
        // A write that failed earlier in the run (each line is flushed as
        // it is printed) left no reason behind: one more line learns it
        // from the same place. Its output is lost already.
        if (failed && reason == 0) {
            std::clearerr(stdout);
            errno = 0;
            if (std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) reason = errno;
        }
    }
    if (!failed || status != 0) return status;
    std::string line = std::string(program) + ": cannot write to standard output";
    if (reason != 0) line += ": " + std::string(std::strerror(reason));
    err << printable_text(line) << std::endl;
    return 1;
}

}  // namespace vfs
