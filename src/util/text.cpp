/*
 * Decodes UTF-8 through one validating decoder, decode_one, and builds the text helpers on top of
 * it. is_valid_utf8 and decode_utf8 stop at the first ill-formed sequence. for_each_char instead
 * yields U+FFFD for each maximal bad subpart, so lossy conversion, quoting, log cleaning and
 * counting keep going, and a callback stops the walk by returning false. append_utf8 encodes code
 * points back to bytes. split, hex_lower and the ASCII case helpers work on raw bytes only.
 */
#include "util/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace tamsel::text {
namespace {

// Decodes one well-formed sequence at s[i]; returns its length, or 0 when the
// bytes there are not a well-formed sequence (then `bad_len` is the length of the
// maximal subpart to replace by one U+FFFD).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad_len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad_len = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t need;
    // lo and hi narrow only the first continuation byte. E0 needs A0..BF to refuse overlong
    // three-byte forms, ED stops at 9F to refuse surrogates, F0 needs 90 and above to refuse
    // overlong four-byte forms, and F4 stops at 8F so nothing exceeds U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 could only start overlong two-byte forms, so they fall to the else branch. So do
    // F5..FF and stray continuation bytes, each giving 0 with bad_len 1.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of s fails here, and bad_len covers the bytes accepted so
        // far. For example, a trailing E2 82 becomes one U+FFFD.
        if (i + k >= s.size()) return 0;
        const unsigned char t = b(i + k);
        const unsigned char l = (k == 1) ? lo : 0x80;
        const unsigned char h = (k == 1) ? hi : 0xBF;
        if (t < l || t > h) return 0;
        cp = (cp << 6) | (t & 0x3F);
        // bad_len grows only after a continuation byte is accepted. For E2 82 41, the 41 fails
        // with bad_len 2, so E2 82 become one U+FFFD and 41 is decoded next as its own character.
        bad_len = k + 1;
    }
    return need + 1;
}

template <class F>
void for_each_char(std::string_view s, F&& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(s, i, cp, bad);
        if (n == 0) {
            // When the callback returns false the walk ends at once, with no further characters
            // read.
            if (!f(char32_t{0xFFFD})) return;
            i += bad;
        } else {
            if (!f(cp)) return;
            i += n;
        }
    }
}

std::string hex(char32_t cp) {
    char buf[16];
    // "%x" gives lowercase hex without leading zeros, so U+200B prints as "200b".
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(cp));
    return buf;
}

// Characters shown escaped in the quoted form besides controls: those that print
// nothing or could hide what a path really holds.
bool is_non_printing(char32_t cp) {
    if (is_control(cp)) return true;
    if (cp == 0xAD || cp == 0x034F || cp == 0x061C || cp == 0x115F || cp == 0x1160 || cp == 0x17B4 ||
        cp == 0x17B5 || cp == 0x180E || cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0)
        return true;
    if (cp >= 0x180B && cp <= 0x180F) return true;
    if (cp >= 0x200B && cp <= 0x200F) return true;  // zero-width, direction marks
    if (cp >= 0x2028 && cp <= 0x202E) return true;  // separators, embeddings, overrides
    if (cp >= 0x2060 && cp <= 0x206F) return true;  // word joiner, invisible operators, isolates
    if (cp >= 0xFE00 && cp <= 0xFE0F) return true;  // variation selectors
    if (cp >= 0xFFF0 && cp <= 0xFFFB) return true;
    if (cp >= 0xE0000 && cp <= 0xE0FFF) return true;  // tags, variation selectors supplement
    if (cp >= 0xD800 && cp <= 0xDFFF) return true;
    // Masking off the low bit matches the last two code points of every plane, such as U+FFFE,
    // U+1FFFE and U+10FFFF.
    if ((cp & 0xFFFE) == 0xFFFE) return true;                   // noncharacters U+xxFFFE/F
    if (cp >= 0xFDD0 && cp <= 0xFDEF) return true;              // noncharacters
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return true;  // private use
    return false;
}

}  // namespace

// Empty input is valid; the loop stops at the first sequence decode_one refuses.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(s, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The length is chosen by thresholds. For U+20AC (below 0x10000) it writes E2 82 AC: 0xE0|2, then
// 0x80|0x02, then 0x80|0x2C.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    // This is only a starting capacity: one bad byte becomes the three bytes of U+FFFD, so the
    // output can outgrow it.
    out.reserve(s.size());
    for_each_char(s, [&](char32_t cp) {
        append_utf8(out, cp);
        return true;
    });
    return out;
}

std::optional<std::vector<char32_t>> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    // s.size() is an upper bound, since every code point takes at least one byte.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        std::size_t bad;
        const std::size_t n = decode_one(s, i, cp, bad);
        if (n == 0) return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

bool is_white_space(char32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view trim(std::string_view s) {
    // Walk forward over leading white space, then find the end of the last non-white character.
    std::size_t start = 0;
    std::size_t i = 0;
    std::size_t end = 0;
    bool seen = false;
    while (i < s.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_one(s, i, cp, bad);
        // Ill-formed bytes count as non-white U+FFFD spanning their maximal subpart, so trimming
        // never cuts them off.
        if (n == 0) {
            n = bad;
            cp = 0xFFFD;
        }
        if (!is_white_space(cp)) {
            if (!seen) {
                start = i;
                seen = true;
            }
            end = i + n;
        }
        i += n;
    }
    // start and end are byte offsets into s, so the result views s itself. All-white or empty
    // input gives an empty view.
    return seen ? s.substr(start, end - start) : std::string_view{};
}

bool has_control(std::string_view s) {
    bool found = false;
    for_each_char(s, [&](char32_t cp) {
        // found is overwritten for each character, but the walk stops as soon as it becomes true,
        // so it ends true exactly when some control was seen. Empty input gives false.
        found = is_control(cp);
        return !found;
    });
    return found;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for_each_char(s, [&](char32_t cp) {
        switch (cp) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case 0: out += "\\0"; break;
        default:
            if (is_non_printing(cp)) {
                out += "\\u{" + hex(cp) + "}";
            } else {
                append_utf8(out, cp);
            }
        }
        return true;
    });
    out += '"';
    return out;
}

std::string sanitize_log_text(std::string_view s, std::size_t limit) {
    std::string out;
    // The estimate allows up to four bytes per kept character plus three for "...".
    out.reserve(std::min<std::size_t>(s.size(), limit * 4) + 3);
    std::size_t taken = 0;
    for_each_char(s, [&](char32_t cp) {
        // The check runs on the character after the last one allowed, so "..." appears only when
        // more remain. For example, limit 3 turns "abcd" into "abc...", while "abc" stays
        // unmarked.
        if (taken == limit) {
            out += "...";
            return false;
        }
        ++taken;
        if (cp == '\t') {
            out += ' ';
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (is_control(cp)) {
            out += "\\u{" + hex(cp) + "}";
        } else {
            append_utf8(out, cp);
        }
        return true;
    });
    return out;
}

std::string server_error_text(std::string_view s) {
    std::string out;
    std::size_t kept = 0;
    for_each_char(s, [&](char32_t cp) {
        if (!is_control(cp)) {
            append_utf8(out, cp);
            ++kept;
        }
        // kept counts only characters written, so dropped controls do not use up the 200. The walk
        // stops right after the 200th kept one.
        return kept < 200;
    });
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for_each_char(s, [&](char32_t) {
        ++n;
        return true;
    });
    return n;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        // Every separator closes a piece, so "a,,b" gives "a", "", "b", and empty s gives one
        // empty piece.
        const std::size_t at = s.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(s.substr(start));
            return pieces;
        }
        pieces.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

std::string hex_lower(const unsigned char* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // The high nibble comes first, so byte 0x3F becomes "3f".
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // ASCII lowering keeps lengths, so the size test settles unequal lengths before any copies are
    // made.
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace tamsel::text
