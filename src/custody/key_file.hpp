// A key kept in a file: hexadecimal on one line, in a file that only its owner can read, as
// ssh takes a private key only from a file that others cannot read.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "keysplit/secret_bytes.hpp"

namespace keysplit::custody {

// The longest key file taken, in bytes: far more than any key's hex and its line feed.
inline constexpr std::size_t kMaxKeyFile = 256;

// Reads the one line of the file at `path` into wiped memory, without its line end: a secret
// kept as text (a PIN). The file is taken as readKeyFile takes it, and its line is any bytes
// but a line feed. Errors are readKeyFile's but those of the hexadecimal digits.
std::expected<SecretBytes, std::string> readSecretLine(std::string_view path);

// Reads the key in the file at `path` into wiped memory. The file is opened first and then
// judged by what it is (so that it cannot be swapped between the check and the read): it
// must be a regular file, owned by the user the program runs as, with no permission bits
// for its group or others. Its content is one line of hexadecimal digits as
// text::decodeGroupedHex reads them (either case, groups with single spaces between them),
// optionally ended by a line feed or CR-LF. Errors name the file (quoted) and never
// quote its content:
//   "<file>: No such file or directory"                          (or another reason it can't be opened or read)
//   "<file> is not a regular file"
//   "<file> belongs to another user (uid N); use a file of your own"
//   "<file> can be used by its group or others (mode 0644); make it private: chmod 600 <file>"
//   "<file> is longer than 256 bytes"
//   "<file> is empty"
//   "<file>: column 5 is not a hex digit"
//   "<file>: more than one line"
//   "<file>: an odd number of hex digits"
std::expected<SecretBytes, std::string> readKeyFile(std::string_view path);

// The rules of a private file, judged on the open file `fd`: a regular file of the user the
// program runs as, with no permission bit for its group or others. Fails with the messages
// above, `name` (already quoted as the caller shows it) standing for <file>.
std::expected<void, std::string> checkPrivateFile(int fd, const std::string& name);

}  // namespace keysplit::custody
