/*
 * Drives the JSON record reader through read_sample, which binds each field of a Sample to a typed
 * reader in a Record and then hands the text to read_document. One test reads every field type
 * from a document that also holds an unknown nested key. A table test pins the exact message, line
 * and column of the first fault. The others check that unknown keys may repeat and that parse
 * bounds nesting depth.
 */
#include "util/json_record.hpp"

#include <gtest/gtest.h>

using namespace tamsel::json;

namespace {

struct Sample {
    std::string name;
    std::uint16_t port = 0;
    std::uint64_t serial = 0;
    // Starts as a non-empty value so the whole-record test can see that a JSON null clears it to
    // nullopt rather than leaving it untouched.
    std::optional<std::string> note = "unset";
    bool flag = false;
    std::vector<std::string> tags;
};

// The readers write into s while read_document walks the text, so s is filled in place. On failure
// its partial contents are dropped and only the message is returned.
std::expected<Sample, std::string> read_sample(std::string_view text) {
    Sample s;
    Record r("struct Sample");
    // Only name and port are required: a document lacking either fails with a missing-field
    // message, while the optional fields keep their defaults when absent.
    r.required("name", read_string(s.name))
        .required("port", read_u16(s.port))
        .optional("serial", read_u64(s.serial))
        .optional("note", read_optional_string(s.note))
        .optional("flag", read_bool(s.flag))
        .optional("tags", read_array([&](const Value& v) -> std::expected<void, std::string> {
                      // Each element goes through the same string reader as name, so a non-string
                      // element fails the whole read with that reader's message. Only elements
                      // that pass are appended, in document order.
                      std::string t;
                      auto ok = read_string(t)(v);
                      if (ok) s.tags.push_back(t);
                      return ok;
                  }));
    auto ok = read_document(text, r);
    if (!ok) return std::unexpected(ok.error());
    return s;
}

}  // namespace

TEST(JsonRecord, ReadsAWholeRecord) {
    // Keys come out of declaration order and serial is the largest u64. The name mixes a plain
    // escape with a surrogate pair, and the trailing CR LF after the value counts as white space.
    auto s = read_sample(
        "{\"port\": 443, \"name\": \"x\\u00e9\\ud83d\\ude00\", \"serial\": 18446744073709551615,"
        " \"note\": null, \"flag\": true, \"tags\": [\"a\", \"b\"], \"extra\": {\"deep\": [1, {\"x\": null}]}}\r\n");
    ASSERT_TRUE(s) << s.error();
    // The escapes, surrogate pair included, come out as UTF-8 bytes.
    EXPECT_EQ(s->name, "x\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(s->port, 443);
    EXPECT_EQ(s->serial, 18446744073709551615ull);
    EXPECT_FALSE(s->note.has_value());
    EXPECT_TRUE(s->flag);
    EXPECT_EQ(s->tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonRecord, ReportsTheFirstFaultWithItsPlace) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"missing field at the object's end", "{\"name\": \"x\"}", "missing field `port` at line 1 column 13"},
        {"duplicate known key", "{\"name\": \"x\",\n\"name\": \"y\", \"port\": 1}",
         "duplicate field `name` at line 2 column 6"},
        {"null for a string", "{\"name\": null, \"port\": 1}",
         "invalid type: null, expected a string at line 1 column 13"},
        {"number for a string", "{\"name\": 5, \"port\": 1}",
         "invalid type: integer `5`, expected a string at line 1 column 10"},
        {"string for a number", "{\"name\": \"x\", \"port\": \"1\"}",
         "invalid type: string \"1\", expected u16 at line 1 column 25"},
        {"out of range", "{\"name\": \"x\", \"port\": 70000}",
         "invalid value: integer `70000`, expected u16 at line 1 column 27"},
        {"negative", "{\"name\": \"x\", \"port\": -1}",
         "invalid value: integer `-1`, expected u16 at line 1 column 24"},
        {"fraction", "{\"name\": \"x\", \"port\": 1.0}",
         "invalid type: floating point `1.0`, expected u16 at line 1 column 25"},
        {"exponent", "{\"name\": \"x\", \"port\": 1e2}",
         "invalid type: floating point `1e2`, expected u16 at line 1 column 25"},
        {"not an object", "[1]", "invalid type: sequence, expected struct Sample at line 1 column 3"},
        {"text after the value", "{\"name\": \"x\", \"port\": 1} x", "trailing characters at line 1 column 26"},
        {"byte-order mark", "\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"cut object", "{\"name\": \"x\"", "EOF while parsing an object at line 1 column 12"},
        {"trailing comma", "{\"name\": \"x\",}", "trailing comma at line 1 column 14"},
        {"raw control in a string", "{\"name\": \"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"lone surrogate", "{\"name\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 16"},
        {"invalid UTF-8 in a string", "{\"name\": \"\xff\"}", "invalid unicode code point at line 1 column 12"},
        {"leading zero", "{\"port\": 01}", "invalid number at line 1 column 11"},
    };
    // ASSERT_FALSE stops at a case that unexpectedly succeeds, because calling error() on an
    // expected that holds a value is not allowed.
    for (const Case& c : cases) {
        auto s = read_sample(c.text);
        ASSERT_FALSE(s) << c.what;
        EXPECT_EQ(s.error(), c.error) << c.what;
    }
}

// Unlike a repeated known key, which fails as a duplicate field, an unknown key may appear any
// number of times and with values of different types.
TEST(JsonRecord, UnknownKeysAreSkippedEvenWhenRepeated) {
    auto s = read_sample("{\"x\": 1, \"x\": [true], \"name\": \"n\", \"port\": 2}");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->port, 2);
}

TEST(JsonRecord, DeepNestingIsRefusedNotOverflowed) {
    // 100000 unclosed brackets must end in the recursion-limit message rather than exhausting the
    // stack. The 100-deep balanced array shows that the limit lies above 100.
    std::string deep(100000, '[');
    auto v = parse(deep);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().find("recursion limit exceeded"), std::string::npos);
    std::string ok = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parse(ok));
}
