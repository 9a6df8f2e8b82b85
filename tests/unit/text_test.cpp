#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace tamsel::text;

namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(LogText, CleansControlsAndCountsCharactersNotBytes) {
    struct Case {
        const char* what;
        std::string in;
        std::size_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"tab, LF and CR", "a\tb\nc\r", 100, "a b\\nc\\r"},
        {"escape, NUL and C1 as code points", std::string("\x1b|") + std::string(1, '\0') + "|\xc2\x85", 100,
         "\\u{1b}|\\u{0}|\\u{85}"},
        {"DEL", "x\x7fy", 100, "x\\u{7f}y"},
        {"no-break space and line separator pass", "\xc2\xa0\xe2\x80\xa8", 100, "\xc2\xa0\xe2\x80\xa8"},
        {"exactly at the limit is not cut", repeat("a", 8000), 8000, repeat("a", 8000)},
        {"one past the limit is cut", repeat("a", 8001), 8000, repeat("a", 8000) + "..."},
        {"two-byte characters count once", repeat("\xc3\xa9", 8000), 8000, repeat("\xc3\xa9", 8000)},
        {"a four-byte character counts once", "\xf0\x9f\x98\x80z", 1, "\xf0\x9f\x98\x80..."},
        {"expansion does not count", repeat("\x01", 3), 3, repeat("\\u{1}", 3)},
        {"ill-formed bytes become U+FFFD", "a\xffz", 100, "a\xef\xbf\xbdz"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_log_text(c.in, c.limit), c.out) << c.what;
    }
    // Cleaning a cleaned text changes nothing.
    const std::string once = sanitize_log_text("a\tb\x1b\n", 100);
    EXPECT_EQ(sanitize_log_text(once, 100), once);
}

TEST(ServerErrorText, DropsControlsAndKeepsTwoHundredCharacters) {
    EXPECT_EQ(server_error_text(repeat("a", 250)), repeat("a", 200));
    EXPECT_EQ(server_error_text("two\nwords"), "twowords");
    EXPECT_EQ(server_error_text(repeat("\xe6\x97\xa5", 200)), repeat("\xe6\x97\xa5", 200));
    EXPECT_EQ(server_error_text("a\x7f\xc2\x85 b\xc2\xa0"), "a b\xc2\xa0");
    EXPECT_EQ(server_error_text("\n\r\t"), "");
    // 200 kept characters even when controls come between them.
    EXPECT_EQ(server_error_text("\n" + repeat("b\n", 250)), repeat("b", 200));
}

TEST(Trim, UsesTheUnicodeWhiteSpaceList) {
    EXPECT_EQ(trim("  name \t\n"), "name");
    EXPECT_EQ(trim("\xe3\x80\x80name\xc2\xa0"), "name");          // ideographic space, no-break space
    EXPECT_EQ(trim("\xe2\x80\x8bname"), "\xe2\x80\x8bname");        // zero-width space is not white space
    EXPECT_EQ(trim(" a b "), "a b");
    EXPECT_EQ(trim(" \t "), "");
    EXPECT_EQ(trim(""), "");
}

TEST(Controls, AreCodePointsNotBytes) {
    EXPECT_TRUE(has_control("a\tb"));
    EXPECT_TRUE(has_control("a\xc2\x9f"));
    EXPECT_FALSE(has_control("\xc4\x80"));   // U+0100: second byte 0x80 is not a control
    EXPECT_FALSE(has_control("\xe2\x82\xac"));  // the euro sign holds 0x82 and 0xAC
    EXPECT_FALSE(has_control("plain"));
}

TEST(Quoted, EscapesWhatCouldHideAPath) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"data/file.pak", "\"data/file.pak\""},
        {"a\\b\"c", "\"a\\\\b\\\"c\""},
        {std::string("t\tr\rn\nz") + std::string(1, '\0'), "\"t\\tr\\rn\\nz\\0\""},
        {"\x1b", "\"\\u{1b}\""},
        {"a\xe2\x80\xae" "b", "\"a\\u{202e}b\""},  // right-to-left override
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const Case& c : cases) EXPECT_EQ(tamsel::text::quoted(c.in), c.out) << c.in;
}

TEST(Utf8, ChecksAndRepairs) {
    EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
    for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
    }
    EXPECT_EQ(to_utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");  // a cut sequence is one replacement
    EXPECT_EQ(to_utf8_lossy("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(char_count("\xc3\xa9\xf0\x9f\x98\x80"), 2u);
}

TEST(Split, KeepsEveryPieceEmptyOnesIncluded) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(split("", ':'), Pieces{""});
    EXPECT_EQ(split("a", ':'), Pieces{"a"});
    EXPECT_EQ(split("/usr/bin:/bin", ':'), (Pieces{"/usr/bin", "/bin"}));
    EXPECT_EQ(split(":a::b:", ':'), (Pieces{"", "a", "", "b", ""}));
    EXPECT_EQ(split("1.2.3.", '.'), (Pieces{"1", "2", "3", ""}));
}
