/*
 * Parses URL text into a `Url` and writes it back out. `parse_url` first trims the input and drops
 * tabs and line breaks, then `run_parser` reads it one byte at a time through a `State` machine
 * that fills in the scheme, user name, password, host, port, path segments or opaque path, query
 * and fragment. Each host goes through `parse_host`, which chooses an IPv6, opaque, domain or IPv4
 * form; domains are converted with libidn2. Each part is percent-encoded with a set chosen for
 * that part. `path` and `href` serialise the result, and every failure is one short reason string.
 */
#include "net/url.hpp"

#include "util/text.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace tamsel::net {
namespace {

// These texts are the error values that `parse_url` can return; each failure carries exactly one
// of them.
constexpr std::string_view kRelativeWithoutBase = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidDomainChar = "invalid domain character";
constexpr std::string_view kInvalidHostChar = "invalid host character";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidIdn = "invalid international domain name";

using Fail = std::unexpected<std::string>;

// Wraps a reason as the error branch of the `std::expected` results used throughout.
Fail fail(std::string_view reason) {
    return Fail(std::string(reason));
}

// A scheme in this table is special: backslashes act as slashes, its host must not be empty and is
// parsed as a domain or IP, and its query also encodes apostrophes.
struct SpecialScheme {
    std::string_view name;
    int default_port; // -1: none
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"ftp", 21},
    {"file", -1},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

// A linear search of six entries; nullptr means the scheme is not special.
const SpecialScheme* find_special(std::string_view scheme) {
    for (const auto& s : kSpecialSchemes)
        if (s.name == scheme)
            return &s;
    return nullptr;
}

bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Precondition: `is_hex(c)`. OR-ing with 0x20 lowercases a letter, so 'B' (0x42) becomes 'b'
// (0x62) and yields 11.
int hex_value(int c) {
    if (is_digit(c))
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// Lowercases ASCII letters only; every other byte, UTF-8 bytes included, passes through unchanged.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The percent-encode sets, as tables over the ASCII range. Every byte above 0x7E
// is always encoded; input is UTF-8, so encoding it byte by byte is the same as
// encoding each code point's UTF-8 bytes.
using EncodeSet = std::array<bool, 128>;

// Each set always holds the C0 controls and DEL. `from` starts a set from an earlier one, so
// userinfo includes path, and path includes query.
constexpr EncodeSet make_set(std::string_view extra, const EncodeSet* from = nullptr) {
    EncodeSet set{};
    if (from != nullptr)
        set = *from;
    for (int c = 0; c < 0x20; ++c)
        set[c] = true;
    set[0x7F] = true;
    for (char c : extra)
        set[static_cast<unsigned char>(c)] = true;
    return set;
}

// Only controls are encoded here; it serves opaque paths and opaque hosts.
constexpr EncodeSet kC0ControlSet = make_set("");
constexpr EncodeSet kFragmentSet = make_set(" \"<>`");
constexpr EncodeSet kQuerySet = make_set(" \"#<>");
// Special schemes also encode an apostrophe in the query.
constexpr EncodeSet kSpecialQuerySet = make_set("'", &kQuerySet);
constexpr EncodeSet kPathSet = make_set("?`{}", &kQuerySet);
constexpr EncodeSet kUserinfoSet = make_set("/:;=@[\\]^|", &kPathSet);

// `b >= 0x7F` covers DEL and every non-ASCII byte, and it also keeps the table lookup inside its
// 128 entries. For example, 0xC3 becomes "%C3", always in uppercase hex.
void append_encoded(std::string& out, unsigned char b, const EncodeSet& set) {
    if (b >= 0x7F || set[b]) {
        constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    } else {
        out += static_cast<char>(b);
    }
}

std::string percent_encode(std::string_view s, const EncodeSet& set) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        append_encoded(out, static_cast<unsigned char>(c), set);
    return out;
}

// A '%' that two hex digits do not follow is kept as it is: "a%2Fb" gives "a/b", but "%zz" stays
// "%zz".
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- hosts ----

// Code points no host may hold; a domain additionally refuses C0 controls, "%" and DEL.
bool is_forbidden_host_char(unsigned char c) {
    using namespace std::string_view_literals;
    // The `sv` literal keeps the leading NUL in the set; a plain C string would end at it.
    constexpr auto kForbidden = "\0\t\n\r #/:<>?@[\\]^|"sv;
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Adds every byte below 0x20, '%' and DEL to the host set.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values
// saturate far above 2^32, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // Refuses an empty part, which turns "1..2" into an invalid address.
    if (s.empty())
        return std::nullopt;
    int radix = 10;
    // "0x" alone is left empty and gives 0. "0" alone stays decimal. "08" is read as octal, so its
    // '8' fails.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : s) {
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        // The clamp keeps `value * 16` from overflowing 64 bits on long digit runs; any clamped
        // value is still far above what `parse_ipv4` accepts.
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether `parse_host` treats a domain as IPv4. A single trailing dot is ignored, and an
// empty domain gives false. Then the last label must be all digits or parse as a number in any
// radix: "example.0x1f" gives true, so it must parse as IPv4 or fail.
bool ends_in_a_number(std::string_view s) {
    auto parts = text::split(s, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
    auto parts = text::split(s, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return fail(kInvalidIpv4);
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n)
            return fail(kInvalidIpv4);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return fail(kInvalidIpv4);
    // With k numbers, the last must fit in 5−k bytes: 4 bytes (32 bits) for k=1 and 1 byte (8
    // bits) for k=4.
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return fail(kInvalidIpv4);
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out += '.';
    }
    return out;
}

// Fills eight 16-bit pieces. `compress` records the piece index where "::" stood, so the pieces
// after it can be moved to the end later.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

    // A leading colon must be part of "::". Afterwards `compress` is 1, so ":::" then fails at the
    // compress check below.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return fail(kInvalidIpv6);
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8)
            return fail(kInvalidIpv6);
        // Single colons are consumed right after each piece further down, so a colon seen here is
        // the second half of "::". A second "::" fails.
        if (at(p) == ':') {
            if (compress)
                return fail(kInvalidIpv6);
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Reads at most four hex digits. A fifth digit is left at `p` and falls into the final
        // else branch, so the address fails.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            // An IPv4 address in the last 32 bits.
            if (length == 0)
                return fail(kInvalidIpv6);
            p -= length;
            if (piece > 6)
                return fail(kInvalidIpv6);
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return fail(kInvalidIpv6);
                }
                if (!is_digit(at(p)))
                    return fail(kInvalidIpv6);
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return fail(kInvalidIpv6);
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return fail(kInvalidIpv6);
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return fail(kInvalidIpv6);
            break;
        } else if (at(p) == ':') {
            // A colon may not end the address, so "1:" fails, while "1::" was already taken as
            // compress.
            ++p;
            if (at(p) == -1)
                return fail(kInvalidIpv6);
        } else if (at(p) != -1) {
            return fail(kInvalidIpv6);
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the pieces written after "::" to the end of the array. For "1::2", `piece` is 2 and
    // `compress` is 1, so one swap of [7] with [1] gives 1,0,0,0,0,0,0,2. Without "::", exactly
    // eight pieces are required.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail(kInvalidIpv6);
    }

    // The first longest run of two or more zero pieces becomes "::".
    std::optional<std::size_t> zeros_at;
    // Starting at 1 means only runs of two or more zero pieces count, and the strict `>` keeps the
    // first of two equal runs. For example, 1,0,0,2,0,0,3,4 gives "[1::2:0:0:3:4]".
    std::size_t zeros_len = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0)
            ++j;
        if (j - i > zeros_len) {
            zeros_at = i;
            zeros_len = j - i;
        }
        i = (j == i) ? i + 1 : j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (zeros_at && i == *zeros_at) {
            // At the start both colons are needed. Elsewhere the previous piece already wrote one,
            // so "1,0,…,0" gives "[1::]". Adding `zeros_len - 1` together with the loop's `++i`
            // skips the rest of the run.
            out += (i == 0) ? "::" : ":";
            i += zeros_len - 1;
            continue;
        }
        constexpr char kHex[] = "0123456789abcdef";
        std::string piece_text;
        unsigned v = address[i];
        // Writes lowercase hex without leading zeros; the do-while makes a zero piece print "0".
        do {
            piece_text.insert(piece_text.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece_text;
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// Used for hosts of non-special schemes. It refuses forbidden characters but allows '%', encodes
// controls and non-ASCII bytes, and keeps case.
std::expected<std::string, std::string> parse_opaque_host(std::string_view in) {
    for (char c : in)
        if (is_forbidden_host_char(static_cast<unsigned char>(c)))
            return fail(kInvalidHostChar);
    return percent_encode(in, kC0ControlSet);
}

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

// UTS #46 ToASCII of one stretch of the domain that holds non-ASCII text (it may
// still hold dots that the mapping makes, such as U+3002).
std::optional<std::string> idna_to_ascii(const std::string& stretch) {
    char* raw = nullptr;
    // `IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT` selects nontransitional mapping over NFC-normalised
    // input. Any error or null output becomes nullopt, and the buffer is freed by the deleter.
    int rc = idn2_to_ascii_8z(stretch.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    std::unique_ptr<char, Idn2Free> out(raw);
    if (rc != IDN2_OK || !out)
        return std::nullopt;
    return std::string(out.get());
}

// An "xn--" label must be valid punycode of a label that would map to exactly
// itself; libidn2 passes ASCII labels through unchecked, so this checks by a
// round trip.
bool is_valid_ace_label(const std::string& label) {
    char* raw = nullptr;
    // Decodes the label back to UTF-8; any decoding error makes the label invalid.
    int rc = idn2_to_unicode_8z8z(label.c_str(), &raw, 0);
    std::unique_ptr<char, Idn2Free> decoded(raw);
    if (rc != IDN2_OK || !decoded)
        return false;
    std::string_view text(decoded.get());
    // A label whose decoding is all ASCII does not stand for non-ASCII text, so it is refused.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return false;
    // Re-encoding must reproduce the label exactly. The labels reaching here are already
    // lowercase, because ASCII segments are lowered and libidn2 output is compared as it is.
    auto again = idna_to_ascii(std::string(text));
    return again && *again == label;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Matches "xn" in either case but needs the two hyphens literally.
bool starts_with_ace(std::string_view label) {
    return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
           label[3] == '-';
}

// Domain to ASCII with the lenient rules browsers use: no STD3 rules, no DNS
// length limits, hyphens unchecked.
std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
    // An ASCII character that no domain may hold stays in the result whatever the
    // mapping does, so it is refused here with the plainer reason.
    for (char c : domain)
        if (static_cast<unsigned char>(c) < 0x80 && is_forbidden_domain_char(static_cast<unsigned char>(c)))
            return fail(kInvalidDomainChar);

    std::string result;
    bool first = true;
    // The domain is split only on ASCII dots. ASCII segments are just lowercased; any other
    // segment goes whole through the mapping, and its output may hold new dots.
    for (auto segment : text::split(domain, '.')) {
        if (!first)
            result += '.';
        first = false;
        if (is_ascii(segment)) {
            for (char c : segment)
                result += lower(c);
        } else {
            auto mapped = idna_to_ascii(std::string(segment));
            if (!mapped)
                return fail(kInvalidIdn);
            result += *mapped;
        }
    }
    // An empty domain, as from an empty host of a `file:` URL given to `parse_host`, fails here.
    if (result.empty())
        return fail(kInvalidIdn);
    // Each "xn--" label is checked, whether it came from the input or from the mapping.
    for (auto label : text::split(result, '.'))
        if (starts_with_ace(label) && !is_valid_ace_label(std::string(label)))
            return fail(kInvalidIdn);
    // This second pass catches forbidden ASCII that the mapping itself produced from non-ASCII
    // input.
    for (char c : result)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c)))
            return fail(kInvalidDomainChar);
    return result;
}

std::expected<std::string, std::string> parse_host(std::string_view in, bool is_opaque) {
    if (!in.empty() && in.front() == '[') {
        if (in.back() != ']' || in.size() < 2)
            return fail(kInvalidIpv6);
        return parse_ipv6(in.substr(1, in.size() - 2));
    }
    if (is_opaque)
        return parse_opaque_host(in);
    std::string domain = text::to_utf8_lossy(percent_decode(in));
    auto ascii = domain_to_ascii(domain);
    if (!ascii)
        return ascii;
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

// ---- paths ----

bool is_windows_drive_letter(std::string_view s) {
    // Accepts "C:" or "C|"; the normalised form accepts only the colon.
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// True for a drive letter that ends the string or is followed by '/', '\\', '?' or '#', so "C:x"
// is not a drive.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
        return false;
    if (s.size() == 2)
        return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_single_dot(std::string_view s) {
    return s == "." || iequals(s, "%2e");
}

// Percent forms count in either case, so ".%2E" is a double dot as well.
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten_path(Url& url) {
    auto& path = url.path_segments;
    if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
        return;
    if (!path.empty())
        path.pop_back();
}

// ---- the state machine ----

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Returned by `at` past either end of the input; the states treat it as end of input.
constexpr int kEof = -1;

// Leading and trailing C0 controls and spaces go, and so does every tab and
// line break inside, as when an address is pasted.
std::string preprocess(std::string_view input) {
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r')
            out += input[i];
    return text::to_utf8_lossy(out);
}

// Each pass reads `at(p)`, runs the current state, then steps `p` on. A state that does `--p`
// makes the next state read the same byte again. End of input is reached at `p == n`, and a `--p`
// there lets the next state see end of input too, because the loop stops only when a state leaves
// `p >= n`.
std::expected<Url, std::string> run_parser(const std::string& in, const Url* base) {
    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    std::ptrdiff_t p = 0;

    auto at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
    };
    // Looks at the bytes after the current one, not at the current byte.
    auto remaining_starts_with = [&](std::string_view s) {
        return p + 1 <= n && std::string_view(in).substr(static_cast<std::size_t>(p + 1)).starts_with(s);
    };
    auto rest_from_pointer = [&]() {
        return p < n ? std::string_view(in).substr(static_cast<std::size_t>(p)) : std::string_view();
    };
    auto special = [&]() { return find_special(url.scheme) != nullptr; };

    while (true) {
        const int c = at(p);
        switch (state) {
        // A non-letter means there is no scheme; `--p` hands this same byte to NoScheme.
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --p;
            }
            break;

        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                url.scheme = std::move(buffer);
                buffer.clear();
                // The state after the colon depends on the scheme. `file:` goes to File. A special
                // scheme equal to the base's may still be relative, as "https:x" against an https
                // base is. Other special schemes go to their authority. A non-special scheme with
                // "/" skips that slash, and without one it gets an opaque path, so "mailto:x" has
                // opaque path "x".
                if (url.scheme == "file") {
                    state = State::File;
                } else if (special() && base != nullptr && base->scheme == url.scheme) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts_with("/")) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    url.opaque_path = "";
                    state = State::OpaquePath;
                }
            } else {
                buffer.clear();
                state = State::NoScheme;
                // A byte that cannot belong to a scheme restarts parsing: `p = -1` becomes 0 after
                // the step, and the whole input is read again as a relative reference.
                p = -1;
            }
            break;

        case State::NoScheme:
            // Fails when there is no base, or when the base has an opaque path and the input is
            // more than a fragment. "#x" against "mailto:a" keeps everything of the base but the
            // fragment.
            if (base == nullptr || (base->opaque_path && c != '#'))
                return fail(kRelativeWithoutBase);
            if (base->opaque_path && c == '#') {
                url.scheme = base->scheme;
                url.opaque_path = base->opaque_path;
                url.query = base->query;
                url.fragment = "";
                state = State::Fragment;
            } else if (base->scheme != "file") {
                state = State::Relative;
                --p;
            } else {
                state = State::File;
                --p;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with("/")) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::Relative;
                --p;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::Relative:
            url.scheme = base->scheme;
            if (c == '/') {
                state = State::RelativeSlash;
            } else if (special() && c == '\\') {
                state = State::RelativeSlash;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                url.path_segments = base->path_segments;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    shorten_path(url);
                    state = State::Path;
                    --p;
                }
            }
            break;

        case State::RelativeSlash:
            // "//" starts a new authority. A single slash keeps the base's host and port but takes
            // a new path.
            if (special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url.username = base->username;
                url.password = base->password;
                url.host = base->host;
                url.port = base->port;
                state = State::Path;
                --p;
            }
            break;

        case State::SpecialAuthoritySlashes:
            // Consumes "//" when it is there. Otherwise `--p` lets parsing continue without it, so
            // "https:example.com" without a base still gets host "example.com". The next state
            // skips any further slashes and backslashes.
            if (c == '/' && remaining_starts_with("/")) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++p;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --p;
            }
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --p;
            }
            break;

        case State::Authority:
            if (c == '@') {
                if (at_sign_seen)
                    buffer = "%40" + buffer;
                at_sign_seen = true;
                for (char b : buffer) {
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    append_encoded(password_token_seen ? url.password : url.username,
                                   static_cast<unsigned char>(b), kUserinfoSet);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty())
                    return fail(kEmptyHost);
                p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Host:
            // Brackets are tracked so that the colons of an IPv6 literal stay in the buffer
            // instead of starting a port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty())
                    return fail(kEmptyHost);
                auto host = parse_host(buffer, !special());
                if (!host)
                    return std::unexpected(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // Steps back so that PathStart sees the delimiter. Only special schemes refuse an
                // empty host here.
                --p;
                if (special() && buffer.empty())
                    return fail(kEmptyHost);
                auto host = parse_host(buffer, !special());
                if (!host)
                    return std::unexpected(host.error());
                url.host = std::move(*host);
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[')
                    inside_brackets = true;
                if (c == ']')
                    inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;

        case State::Port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    long value = 0;
                    for (char d : buffer) {
                        value = value * 10 + (d - '0');
                        if (value > 65535)
                            return fail(kInvalidPort);
                    }
                    const auto* s = find_special(url.scheme);
                    if (s != nullptr && s->default_port == value)
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(value);
                    buffer.clear();
                }
                state = State::PathStart;
                --p;
            } else {
                return fail(kInvalidPort);
            }
            break;

        case State::File:
            url.scheme = "file";
            url.host = "";
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base != nullptr && base->scheme == "file") {
                url.host = base->host;
                url.path_segments = base->path_segments;
                url.query = base->query;
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    url.query.reset();
                    if (!starts_with_windows_drive_letter(rest_from_pointer()))
                        shorten_path(url);
                    else
                        url.path_segments.clear();
                    state = State::Path;
                    --p;
                }
            } else {
                state = State::Path;
                --p;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base != nullptr && base->scheme == "file") {
                    url.host = base->host;
                    if (!starts_with_windows_drive_letter(rest_from_pointer()) &&
                        !base->path_segments.empty() &&
                        is_normalized_windows_drive_letter(base->path_segments[0]))
                        url.path_segments.push_back(base->path_segments[0]);
                }
                state = State::Path;
                --p;
            }
            break;

        case State::FileHost:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --p;
                if (is_windows_drive_letter(buffer)) {
                    // "file://C:/x": the drive letter is the path's first segment,
                    // still in the buffer for the path state to take.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url.host = "";
                    state = State::PathStart;
                } else {
                    auto host = parse_host(buffer, false);
                    if (!host)
                        return std::unexpected(host.error());
                    // "localhost" is stored as an empty host.
                    if (*host == "localhost")
                        host->clear();
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        // For special schemes it consumes one leading slash or backslash and goes to Path. For
        // others it starts a query or fragment, or goes to Path. End of input leaves no path.
        case State::PathStart:
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\')
                    --p;
            } else if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != kEof) {
                state = State::Path;
                if (c != '/')
                    --p;
            }
            break;

        // A segment ends at '/', a backslash for special schemes, '?', '#' or end of input. ".."
        // removes a segment, and both ".." and "." at the end leave an empty segment, so "/a/b/.."
        // gives "/a/". The buffer is encoded as bytes arrive; a literal dot stays unencoded, which
        // is why the dot tests also accept "%2e" forms.
        case State::Path: {
            const bool slash = c == '/' || (special() && c == '\\');
            if (c == kEof || slash || c == '?' || c == '#') {
                if (is_double_dot(buffer)) {
                    shorten_path(url);
                    if (!slash)
                        url.path_segments.emplace_back();
                } else if (is_single_dot(buffer) && !slash) {
                    url.path_segments.emplace_back();
                } else if (!is_single_dot(buffer)) {
                    // The first segment of a `file:` path normalises "C|" to "C:".
                    if (url.scheme == "file" && url.path_segments.empty() && is_windows_drive_letter(buffer))
                        buffer[1] = ':';
                    url.path_segments.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = "";
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                append_encoded(buffer, static_cast<unsigned char>(c), kPathSet);
            }
            break;
        }

        // Only controls and non-ASCII bytes are encoded here, so a space stays literal.
        case State::OpaquePath:
            if (c == '?') {
                url.query = "";
                state = State::Query;
            } else if (c == '#') {
                url.fragment = "";
                state = State::Fragment;
            } else if (c != kEof) {
                append_encoded(*url.opaque_path, static_cast<unsigned char>(c), kC0ControlSet);
            }
            break;

        // The raw query is collected and encoded in one pass at '#' or end of input. Special
        // schemes also encode an apostrophe, so "?a'b" becomes "a%27b" for https.
        case State::Query:
            if (c == '#' || c == kEof) {
                *url.query += percent_encode(buffer, special() ? kSpecialQuerySet : kQuerySet);
                buffer.clear();
                if (c == '#') {
                    url.fragment = "";
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        // Every byte up to the end belongs to the fragment; a further '#' stays literal because
        // the fragment set does not encode it.
        case State::Fragment:
            if (c != kEof)
                append_encoded(*url.fragment, static_cast<unsigned char>(c), kFragmentSet);
            break;
        }

        if (p >= n)
            break;
        ++p;
    }
    return url;
}

} // namespace

bool Url::is_special() const {
    return find_special(scheme) != nullptr;
}

// A missing host and an empty host both give "".
std::string Url::host_text() const {
    return host.value_or(std::string());
}

// An opaque path is returned as it is. Otherwise each segment gets a leading "/", and no segments
// give "".
std::string Url::path() const {
    if (opaque_path)
        return *opaque_path;
    std::string out;
    for (const auto& segment : path_segments) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty())
                out += ":" + password;
            out += '@';
        }
        out += *host;
        if (port)
            out += ":" + std::to_string(*port);
    } else if (!opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
        // Without this "web+demo:/.//not-a-host/" would read back with a host.
        out += "/.";
    }
    out += path();
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

// `base` may be null; a relative input then fails with "relative URL without a base".
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
    return run_parser(preprocess(input), base);
}

} // namespace tamsel::net
