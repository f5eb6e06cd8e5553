// Quoting of values for one-line messages.
#pragma once

#include <string>
#include <string_view>

namespace keysplit::text {

// Returns `s` between double quotes, safe to print on one line: a double quote or
// backslash gets a backslash before it; printable characters stand as they are; bell,
// backspace, form feed, line feed, carriage return, tab and vertical tab become \a \b \f
// \n \r \t \v; other characters below the space and bytes that are not valid UTF-8
// become \xhh; any other non-printable character becomes \uhhhh, or \Uhhhhhhhh above
// U+FFFF (hexadecimal digits in lower case).
std::string quote(std::string_view s);

// `s` itself when it is valid UTF-8 made only of printable characters (isPrintable), else
// quote(s): for words a message shows bare, such as option names, which must never put a
// control sequence on the user's terminal.
std::string quoteIfUnprintable(std::string_view s);

}  // namespace keysplit::text
