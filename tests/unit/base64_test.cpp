/*
 * Table tests for the base64 decoders. decode_base64 accepts only the padded standard alphabet
 * with zero unused bits, and reports the first fault as a sentence naming the byte value and its
 * offset. decode_base64_text trims white space around the input, puts the given field name before
 * any error, and requires the decoded bytes to be UTF-8. Each Case carries either the expected
 * bytes or the exact error text, and both loops check one or the other.
 */
#include "commands/integrity/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tamsel::integrity::decode_base64;
using tamsel::integrity::decode_base64_text;

// An empty error means the case must succeed with exactly decoded; otherwise decoded is ignored.
struct Case {
    const char* what;
    std::string input;
    std::string decoded; // when `error` is empty
    std::string error;
};

// "Zh==" fails because 'h' sets bits past the single decoded byte; canonical form needs them zero.
// Offsets count input bytes, so the blank in "Zm 9v" is at offset 2. "Z!" shows the symbol scan
// runs before the length check.
TEST(Base64, DecodesOnlyTheCanonicalStandardForm) {
    const std::vector<Case> cases = {
        {"empty text is no bytes", "", "", ""},
        {"one byte with two pads", "Zg==", "f", ""},
        {"two bytes with one pad", "Zm8=", "fo", ""},
        {"whole group", "Zm9v", "foo", ""},
        {"two groups", "Zm9vYg==", "foob", ""},
        {"plus and slash", "+/+/", "\xfb\xff\xbf", ""},
        {"missing padding", "Zg", "", "Invalid padding"},
        {"short padding", "Zg=", "", "Invalid padding"},
        {"too much padding", "Zg===", "", "Invalid padding"},
        {"padding after a whole group", "Zm9v=", "", "Invalid padding"},
        {"single symbol", "Z", "", "Invalid input length: 1"},
        {"one symbol in the last group", "Zm9vY", "", "Invalid input length: 5"},
        {"one symbol and padding", "Z===", "", "Invalid input length: 4"},
        {"non-zero unused bits after one byte", "Zh==", "", "Invalid last symbol 104, offset 1."},
        {"non-zero unused bits after two bytes", "Zm9=", "", "Invalid last symbol 57, offset 2."},
        {"blank inside", "Zm 9v", "", "Invalid symbol 32, offset 2."},
        {"line feed at the end", "Zm9v\n", "", "Invalid symbol 10, offset 4."},
        {"padding in the middle", "Zg==Zg==", "", "Invalid symbol 61, offset 2."},
        {"url-safe minus", "Zm-v", "", "Invalid symbol 45, offset 2."},
        {"url-safe underscore", "Zm9_", "", "Invalid symbol 95, offset 3."},
        {"non-ASCII byte", "\xc3\xa9", "", "Invalid symbol 195, offset 0."},
        {"NUL byte", std::string("Zm\0v", 4), "", "Invalid symbol 0, offset 2."},
        {"first fault in the text wins over the length", "Z!", "", "Invalid symbol 33, offset 1."},
    };
    // ASSERT stops at the first wrong outcome, so the value or error of the other alternative is
    // never read.
    for (const auto& c : cases) {
        const auto result = decode_base64(c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
            EXPECT_EQ(*result, c.decoded) << c.what;
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

// Trimming covers Unicode spaces such as no-break and em space. Offsets in errors count in the
// trimmed text: in "  Zm!v", '!' sits at offset 2. "/w==" decodes to byte 0xFF, which is valid
// base64 but not UTF-8. In " \xff" the ASCII blank is still stripped, so 255 reports offset 0.
TEST(Base64, TextIsTrimmedDecodedAndMustBeUtf8) {
    const std::vector<Case> cases = {
        {"blanks and line feed around", "  Zm9v\r\n", "foo", ""},
        {"Unicode white space around", "\xc2\xa0Zm9v\xe2\x80\x83", "foo", ""},
        {"only white space", " \t\n", "", ""},
        {"offset counted in the trimmed text", "  Zm!v", "",
         "manifest signature is not valid base64: Invalid symbol 33, offset 2."},
        {"white space inside", "Zm9v Zm9v", "",
         "manifest signature is not valid base64: Invalid symbol 32, offset 4."},
        {"decodes to a byte that is not UTF-8", "/w==", "", "manifest signature is not text"},
        {"decodes to UTF-8 text", "w6k=", "\xc3\xa9", ""},
        {"ill-formed input is not trimmed by code points", " \xff", "",
         "manifest signature is not valid base64: Invalid symbol 255, offset 0."},
    };
    // Same pattern as the first table. The field name passed here appears as the prefix of every
    // error text.
    for (const auto& c : cases) {
        const auto result = decode_base64_text("manifest signature", c.input);
        if (c.error.empty()) {
            ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error();
            EXPECT_EQ(*result, c.decoded) << c.what;
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            EXPECT_EQ(result.error(), c.error) << c.what;
        }
    }
}

} // namespace
