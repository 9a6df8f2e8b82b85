// The one strict JSON reader for every document the launcher reads (settings,
// manifest, runtime index, news feed, wiki reply, login reply, release description).
//
// It parses into a small tree that keeps every member of an object (so a key
// given twice can be seen) and where each value sits, then reads records from
// it with a field table. Error texts follow the form "missing field `x` at line
// L column C", "duplicate field `x` ...", "invalid type: null, expected a string ...",
// "invalid value: integer `70000`, expected u16 ...", "trailing characters ...".
// Refused: a byte-order mark, text after the value, invalid UTF-8, nesting deeper
// than 128. Numbers keep their literal text; only integers without fraction or
// exponent are read into integer fields.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamsel::json {

struct Pos {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Value;
struct Member;

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // string contents, or the literal text of a number
    std::vector<Value> items;
    std::vector<Member> members;
    Pos end;  // just after the value; where errors about it are reported

    bool is_integer_literal() const;  // a Number without fraction or exponent
};

struct Member {
    std::string key;
    Pos key_end;  // just after the key (and its colon), where duplicates are reported
    Value value;
};

// Parses one whole document.
std::expected<Value, std::string> parse(std::string_view text);

// " at line L column C"
std::string at(Pos p);

// Describes a value as the reader names it in type errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

// "invalid type: {describe(v)}, expected {what} at line L column C"
std::string invalid_type(const Value& v, std::string_view what);

// Field readers: each checks the value's type and stores it.
using FieldReader = std::function<std::expected<void, std::string>(const Value&)>;
FieldReader read_string(std::string& out);
FieldReader read_optional_string(std::optional<std::string>& out);  // null gives nullopt
FieldReader read_bool(bool& out);
FieldReader read_u16(std::uint16_t& out);
FieldReader read_u32(std::uint32_t& out);
FieldReader read_u64(std::uint64_t& out);
FieldReader read_i64(std::int64_t& out);
// A sequence: `each` is called for every item in order.
FieldReader read_array(std::function<std::expected<void, std::string>(const Value&)> each);

// A record read with a table of fields. Members are taken in document order, so the
// first fault in the text is the one reported; unknown keys are skipped whatever
// their value; a known key given twice is "duplicate field"; a required key that
// never came is "missing field" at the end of the object.
class Record {
public:
    // `name` is used in type errors, as in "struct Manifest".
    explicit Record(std::string name) : name_(std::move(name)) {}
    Record& required(std::string key, FieldReader reader);
    Record& optional(std::string key, FieldReader reader);  // absent: the output is left as it was
    std::expected<void, std::string> read(const Value& v) const;

private:
    struct Field {
        std::string key;
        FieldReader reader;
        bool required;
    };
    std::string name_;
    std::vector<Field> fields_;
};

// Parses `text` and reads it as `record` in one step.
std::expected<void, std::string> read_document(std::string_view text, const Record& record);

}  // namespace tamsel::json
