/*
 * Parses a document into a Value tree with a recursive-descent Parser, then fills caller variables
 * from it through Record tables of FieldReader closures. Parser::document dispatches on each
 * value's first character to object, array, string, literal or number, and each stamps the
 * finished Value with the position just past it. Record::read then walks an object's members in
 * document order and hands each known key to its reader. Every error is a plain string ending in
 * at(pos), so callers can show it as is; read_document chains parse and read.
 */
#include "util/json_record.hpp"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace tamsel::json {
namespace {

// document starts at depth 0 and each nested container adds one, so containers at depths 0 to 127
// parse and the 129th level of nesting is refused; this bounds recursion and so stack use.
constexpr int kMaxDepth = 128;

// One Parser reads one document in a single forward pass; i_ only grows, and every step goes
// through advance so line and column stay in step with it.
class Parser {
public:
    explicit Parser(std::string_view s) : s_(s) {}

    std::expected<Value, std::string> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return v;
        skip_ws();
        if (i_ < s_.size()) {
            advance();
            return fail("trailing characters");
        }
        return v;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;

    Pos pos() const { return Pos{line_, i_ - line_start_}; }
    std::unexpected<std::string> fail(std::string_view what) const {
        return std::unexpected(std::string(what) + at(pos()));
    }
    bool eof() const { return i_ >= s_.size(); }
    // peek and advance read s_[i_] unchecked; every caller tests eof first.
    char peek() const { return s_[i_]; }
    void advance() {
        if (s_[i_] == '\n') {
            ++line_;
            line_start_ = i_ + 1;
        }
        ++i_;
    }
    void skip_ws() {
        while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) advance();
    }

    // A byte-order mark or any other unexpected first byte falls to the default case and is
    // refused as "expected value".
    std::expected<Value, std::string> value(int depth) {
        if (eof()) return fail("EOF while parsing a value");
        switch (peek()) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': {
            Value v;
            v.kind = Value::Kind::String;
            auto s = string();
            if (!s) return std::unexpected(s.error());
            v.text = std::move(*s);
            v.end = pos();
            return v;
        }
        case 't': return literal("true", Value::Kind::Bool, true);
        case 'f': return literal("false", Value::Kind::Bool, false);
        case 'n': return literal("null", Value::Kind::Null, false);
        default:
            // Only '-' or a digit can start a number, so "+1" or ".5" are refused here.
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
            advance();
            return fail("expected value");
        }
    }

    // Compares the word one character at a time: "tru" at the end of the text gives an EOF error,
    // "trux" gives "expected ident" past the 'x'. Text running on, as in "truex", is left for the
    // caller to refuse.
    std::expected<Value, std::string> literal(std::string_view word, Value::Kind kind, bool b) {
        for (char c : word) {
            if (eof()) return fail("EOF while parsing a value");
            if (peek() != c) {
                advance();
                return fail("expected ident");
            }
            advance();
        }
        Value v;
        v.kind = kind;
        v.boolean = b;
        v.end = pos();
        return v;
    }

    // Follows the JSON number grammar without converting anything: the literal text is kept, so
    // any magnitude parses and range checks happen only in the field readers. "01" is refused at
    // the second digit, and "1." or "1e" need a digit after them.
    std::expected<Value, std::string> number() {
        const std::size_t start = i_;
        auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
        if (peek() == '-') advance();
        if (!digit()) {
            if (eof()) return fail("EOF while parsing a value");
            advance();
            return fail("invalid number");
        }
        if (peek() == '0') {
            advance();
            if (digit()) {
                advance();
                return fail("invalid number");
            }
        } else {
            while (digit()) advance();
        }
        if (!eof() && peek() == '.') {
            advance();
            if (!digit()) {
                if (eof()) return fail("EOF while parsing a value");
                advance();
                return fail("invalid number");
            }
            while (digit()) advance();
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!eof() && (peek() == '+' || peek() == '-')) advance();
            if (!digit()) {
                if (eof()) return fail("EOF while parsing a value");
                advance();
                return fail("invalid number");
            }
            while (digit()) advance();
        }
        Value v;
        v.kind = Value::Kind::Number;
        v.text = std::string(s_.substr(start, i_ - start));
        v.end = pos();
        return v;
    }

    // Reads exactly four hex digits, most significant first: "00e9" gives 0xE9. Each character is
    // consumed before it is checked, so a bad digit is reported just past itself.
    std::expected<unsigned, std::string> hex4() {
        unsigned u = 0;
        for (int k = 0; k < 4; ++k) {
            if (eof()) return fail("EOF while parsing a string");
            const char c = peek();
            advance();
            u <<= 4;
            if (c >= '0' && c <= '9') u |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') u |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') u |= static_cast<unsigned>(c - 'A' + 10);
            else return fail("invalid escape");
        }
        return u;
    }

    // Must be called with the opening quote under the cursor. Plain characters are not copied one
    // by one: run marks where the current unescaped stretch began, and it is appended as one slice
    // when a quote or backslash ends it.
    std::expected<std::string, std::string> string() {
        advance();  // opening quote
        std::string out;
        std::size_t run = i_;
        for (;;) {
            if (eof()) return fail("EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                out.append(s_.substr(run, i_ - run));
                advance();
                break;
            }
            // Raw bytes below 0x20, newlines and tabs included, must be escaped inside a string.
            if (static_cast<unsigned char>(c) < 0x20) {
                advance();
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                advance();
                continue;
            }
            // The pending stretch is flushed before the escape's decoded character is appended,
            // keeping the output in order.
            out.append(s_.substr(run, i_ - run));
            advance();
            if (eof()) return fail("EOF while parsing a string");
            const char e = peek();
            advance();
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto u = hex4();
                if (!u) return std::unexpected(u.error());
                char32_t cp = *u;
                // A low surrogate may only follow a high one, so one arriving first is refused.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                        return fail("unexpected end of hex escape");
                    }
                    advance();
                    advance();
                    auto lo = hex4();
                    if (!lo) return std::unexpected(lo.error());
                    if (*lo < 0xDC00 || *lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                }
                text::append_utf8(out, cp);
                break;
            }
            default:
                return fail("invalid escape");
            }
            // The next plain stretch starts just after the escape.
            run = i_;
        }
        // The whole decoded result is checked, so invalid UTF-8 in raw bytes of the input is
        // refused here, after the closing quote.
        if (!text::is_valid_utf8(out)) return fail("invalid unicode code point");
        return out;
    }

    // The depth check runs before the bracket is consumed, and the bracket is then consumed so the
    // error points past it. "[]" returns an empty array; "[1,]" fails with "trailing comma".
    std::expected<Value, std::string> array(int depth) {
        if (depth >= kMaxDepth) {
            advance();
            return fail("recursion limit exceeded");
        }
        advance();
        Value v;
        v.kind = Value::Kind::Array;
        skip_ws();
        if (eof()) return fail("EOF while parsing a list");
        if (peek() == ']') {
            advance();
            v.end = pos();
            return v;
        }
        for (;;) {
            auto item = value(depth + 1);
            if (!item) return item;
            v.items.push_back(std::move(*item));
            skip_ws();
            if (eof()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                skip_ws();
                if (!eof() && peek() == ']') {
                    advance();
                    return fail("trailing comma");
                }
                continue;
            }
            if (peek() == ']') {
                advance();
                v.end = pos();
                return v;
            }
            advance();
            return fail("expected `,` or `]`");
        }
    }

    // Every member is kept in order, a repeated key included, so Record::read can report
    // duplicates. key_end is stamped as soon as the key's closing quote is consumed, before any
    // whitespace and the colon.
    std::expected<Value, std::string> object(int depth) {
        if (depth >= kMaxDepth) {
            advance();
            return fail("recursion limit exceeded");
        }
        advance();
        Value v;
        v.kind = Value::Kind::Object;
        skip_ws();
        if (eof()) return fail("EOF while parsing an object");
        if (peek() == '}') {
            advance();
            v.end = pos();
            return v;
        }
        for (;;) {
            if (eof()) return fail("EOF while parsing an object");
            if (peek() != '"') {
                advance();
                return fail("key must be a string");
            }
            Member m;
            auto key = string();
            if (!key) return std::unexpected(key.error());
            m.key = std::move(*key);
            m.key_end = pos();
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() != ':') {
                advance();
                return fail("expected `:`");
            }
            advance();
            skip_ws();
            auto val = value(depth + 1);
            if (!val) return val;
            m.value = std::move(*val);
            v.members.push_back(std::move(m));
            skip_ws();
            if (eof()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                skip_ws();
                if (!eof() && peek() == '}') {
                    advance();
                    return fail("trailing comma");
                }
                continue;
            }
            if (peek() == '}') {
                advance();
                v.end = pos();
                return v;
            }
            advance();
            return fail("expected `,` or `}`");
        }
    }
};

// Only integer literals are taken. A negative one that fits in int64 is an "invalid value" (for
// example "-5" for u32); one below the int64 range is an "invalid type", matching how describe
// names it. A positive one is parsed as uint64 and then range-checked against T: "70000" for u16
// gives "invalid value: integer `70000`, expected u16".
template <class T>
std::expected<void, std::string> read_unsigned(const Value& v, T& out, std::string_view what) {
    if (v.kind != Value::Kind::Number || !v.is_integer_literal()) return std::unexpected(invalid_type(v, what));
    if (v.text[0] == '-') {
        std::int64_t n = 0;
        auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
        if (ec != std::errc{} || p != v.text.data() + v.text.size()) {
            return std::unexpected(invalid_type(v, what));
        }
        return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(what) + at(v.end));
    }
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), n);
    if (ec != std::errc{} || p != v.text.data() + v.text.size()) {
        // Wider than 64 bits: the reader can only take it as a floating-point number.
        return std::unexpected(invalid_type(v, what));
    }
    if (n > std::numeric_limits<T>::max()) {
        return std::unexpected("invalid value: integer `" + v.text + "`, expected " + std::string(what) + at(v.end));
    }
    out = static_cast<T>(n);
    return {};
}

}  // namespace

// The parser allows '.', 'e' and 'E' in a number only for a fraction or exponent, so their absence
// means plain digits with an optional minus; "1e2" is not an integer literal even though its value
// is whole.
bool Value::is_integer_literal() const {
    return kind == Kind::Number && text.find_first_of(".eE") == std::string::npos;
}

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).document(); }

std::string at(Pos p) { return " at line " + std::to_string(p.line) + " column " + std::to_string(p.column); }

// An integer literal is called an integer only when it fits int64 (negative) or uint64
// (otherwise); "18446744073709551616" is described as floating point. The text is a sign and
// digits only, so a successful from_chars has consumed all of it.
std::string describe(const Value& v) {
    switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Number: {
        if (v.is_integer_literal()) {
            std::int64_t i = 0;
            std::uint64_t u = 0;
            const char* b = v.text.data();
            const char* e = b + v.text.size();
            if (v.text[0] == '-' ? std::from_chars(b, e, i).ec == std::errc{}
                                 : std::from_chars(b, e, u).ec == std::errc{}) {
                return "integer `" + v.text + "`";
            }
        }
        return "floating point `" + v.text + "`";
    }
    case Value::Kind::String: {
        // An indent of -1 keeps the dump on one line, and the replace handler makes dump
        // substitute U+FFFD rather than throw on invalid UTF-8.
        nlohmann::json j = v.text;  // only for JSON-style escaping of the shown text
        return "string " + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Value& v, std::string_view what) {
    return "invalid type: " + describe(v) + ", expected " + std::string(what) + at(v.end);
}

// Each reader keeps a reference to out, so the variable must outlive the FieldReader and any
// Record that holds it.
FieldReader read_string(std::string& out) {
    return [&out](const Value& v) -> std::expected<void, std::string> {
        if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
        out = v.text;
        return {};
    };
}

// An explicit null clears out; an absent member never reaches the reader, so out keeps its value.
FieldReader read_optional_string(std::optional<std::string>& out) {
    return [&out](const Value& v) -> std::expected<void, std::string> {
        if (v.kind == Value::Kind::Null) {
            out.reset();
            return {};
        }
        if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
        out = v.text;
        return {};
    };
}

FieldReader read_bool(bool& out) {
    return [&out](const Value& v) -> std::expected<void, std::string> {
        if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
        out = v.boolean;
        return {};
    };
}

FieldReader read_u16(std::uint16_t& out) {
    return [&out](const Value& v) { return read_unsigned(v, out, "u16"); };
}
FieldReader read_u32(std::uint32_t& out) {
    return [&out](const Value& v) { return read_unsigned(v, out, "u32"); };
}
FieldReader read_u64(std::uint64_t& out) {
    return [&out](const Value& v) { return read_unsigned(v, out, "u64"); };
}

// from_chars writes straight into out and, on range failure, leaves it unchanged, so an integer
// literal beyond int64 is reported without touching out.
FieldReader read_i64(std::int64_t& out) {
    return [&out](const Value& v) -> std::expected<void, std::string> {
        if (v.kind != Value::Kind::Number || !v.is_integer_literal()) return std::unexpected(invalid_type(v, "i64"));
        auto [p, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), out);
        if (ec != std::errc{} || p != v.text.data() + v.text.size()) {
            return std::unexpected("invalid value: integer `" + v.text + "`, expected i64" + at(v.end));
        }
        return {};
    };
}

// Items are handed to each in order and the first failure stops the walk; effects of the earlier
// items stay.
FieldReader read_array(std::function<std::expected<void, std::string>(const Value&)> each) {
    return [each = std::move(each)](const Value& v) -> std::expected<void, std::string> {
        if (v.kind != Value::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
        for (const Value& item : v.items) {
            auto r = each(item);
            if (!r) return r;
        }
        return {};
    };
}

// Fields are matched in table order and matching stops at the first entry with the key, so a key
// registered twice only ever reaches its first entry.
Record& Record::required(std::string key, FieldReader reader) {
    fields_.push_back(Field{std::move(key), std::move(reader), true});
    return *this;
}

Record& Record::optional(std::string key, FieldReader reader) {
    fields_.push_back(Field{std::move(key), std::move(reader), false});
    return *this;
}

// Readers run in document order as members are matched, so when a later member fails, the outputs
// of earlier ones have already been written. Unknown keys find no field and are skipped. A missing
// required field is reported at v.end, just past the closing brace.
std::expected<void, std::string> Record::read(const Value& v) const {
    if (v.kind != Value::Kind::Object) return std::unexpected(invalid_type(v, name_));
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& m : v.members) {
        for (std::size_t f = 0; f < fields_.size(); ++f) {
            if (fields_[f].key != m.key) continue;
            if (seen[f]) return std::unexpected("duplicate field `" + m.key + "`" + at(m.key_end));
            seen[f] = true;
            auto r = fields_[f].reader(m.value);
            if (!r) return r;
            break;
        }
    }
    for (std::size_t f = 0; f < fields_.size(); ++f) {
        if (fields_[f].required && !seen[f]) {
            return std::unexpected("missing field `" + fields_[f].key + "`" + at(v.end));
        }
    }
    return {};
}

// A parse error is returned as is, before any reader runs, so on a syntax error no output is
// touched.
std::expected<void, std::string> read_document(std::string_view text, const Record& record) {
    auto v = parse(text);
    if (!v) return std::unexpected(v.error());
    return record.read(*v);
}

}  // namespace tamsel::json
