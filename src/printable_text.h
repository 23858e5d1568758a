// Names on their way to a terminal. Names come from archives and from the
// file system, and a control character in one (an escape sequence, a
// carriage return, a line break) would act on the terminal or forge lines
// of output instead of being shown.
#pragma once

#include <string>
#include <string_view>

namespace vfs {

// The text with every control character shown as "\x" and two lower-case
// hex digits of its code point: U+0000 to U+001F, U+007F and U+0080 to
// U+009F (U+0085, the UTF-8 bytes C2 85, shows as "\x85"). A byte that is
// not part of valid UTF-8 (a name from the file system may hold any bytes)
// shows as "\x" and the byte's two hex digits. The controls of the writing
// direction, U+202A to U+202E and U+2066 to U+2069, with which a name could
// show itself reversed, show as "\u" and four lower-case hex digits
// ("\u202e"). Everything else, the backslash included, stays as it is, so
// ordinary text is unchanged.
std::string printable_text(std::string_view text);

// Whether printable_text gives the text unchanged because it holds printable
// ASCII alone (most names): no character of it needs a look of its own.
bool is_printable_as_is(std::string_view text);

// A path ("data/text/a.txt") as the users of the host type it, on Windows
// with "\\" between the folders, made printable as printable_text makes it.
std::string shown_path(std::string_view path);

}  // namespace vfs
