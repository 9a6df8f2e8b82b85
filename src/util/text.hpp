// Text helpers shared by every module: UTF-8 checking and repair, Unicode
// trimming, control-character classes, the quoted form of a text, and the
// cleaning applied to log lines and to error texts taken from servers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (maximal subparts, as WHATWG and Unicode advise).
std::string to_utf8_lossy(std::string_view s);

// Decodes well-formed UTF-8 into code points; nullopt when `s` is not well-formed.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s);

// Appends the UTF-8 form of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_white_space(char32_t cp);

// C0 controls, DEL and the C1 controls (U+0000..U+001F, U+007F..U+009F).
bool is_control(char32_t cp);

// `s` (well-formed UTF-8) without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// True when `s` holds a control character as a code point (C1 controls are
// code points U+0080..U+009F, never the bytes 0x80..0x9F inside other characters).
bool has_control(std::string_view s);

// The quoted form: in double quotes, backslash before backslash and double quote,
// \t \r \n \0 for those controls, other control or non-printing characters as
// \u{hex} (lowercase, no leading zeros). Ill-formed bytes are shown as U+FFFD.
std::string quoted(std::string_view s);

// Log cleaning: at most `limit` input characters (then "..." appended); tab to a
// blank, LF and CR as the two characters \n and \r, other controls as \u{hex}.
std::string sanitize_log_text(std::string_view s, std::size_t limit);

// A server-supplied "error" text as it may be shown: control characters dropped,
// at most 200 characters.
std::string server_error_text(std::string_view s);

// Number of code points in well-formed UTF-8 `s`.
std::size_t char_count(std::string_view s);

// The pieces of `s` between the separators, empty ones included: one piece more
// than there are separators.
std::vector<std::string_view> split(std::string_view s, char separator);

// Bytes as lowercase hexadecimal digits, two per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t length);

// ASCII-only lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace tamsel::text
