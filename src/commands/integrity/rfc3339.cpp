/*
 * Parses RFC 3339 date-times with a small cursor, range-checks the fields, and turns either a
 * DateTime or a system clock reading into an Instant for ordering. It also formats a DateTime for
 * display. parse_fields does the character-level work and reports the first fault as one of four
 * fixed texts. parse_rfc3339 then checks the calendar and clock ranges. The fields keep their
 * written offset, and to_instant applies it.
 */
#include "commands/integrity/rfc3339.hpp"

#include <optional>

namespace tamsel::integrity {
namespace {

constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ == text_.size(); }
    // Precondition: the cursor is not at the end. Each caller checks at_end() first.
    char peek() const { return text_[pos_]; }
    void advance() { ++pos_; }

    // A fault text when the next character is not one of `allowed`.
    std::optional<std::string_view> expect(std::string_view allowed) {
        if (at_end()) {
            return kPremature;
        }
        if (allowed.find(peek()) == std::string_view::npos) {
            return kInvalid;
        }
        advance();
        return std::nullopt;
    }

    // Exactly `count` decimal digits.
    std::optional<std::string_view> digits(int count, unsigned& out) {
        out = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) {
                return kPremature;
            }
            if (!is_digit(peek())) {
                return kInvalid;
            }
            out = out * 10 + static_cast<unsigned>(peek() - '0');
            advance();
        }
        return std::nullopt;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

std::optional<std::string_view> parse_fields(Cursor& in, DateTime& t) {
    unsigned year = 0;
    std::optional<std::string_view> fault;
    // Each assignment stores a fault, and the || chain stops at the first one, so the text
    // describes the earliest bad character. For example, "2030-01-01X" stops at the separator with
    // "input contains invalid characters".
    if ((fault = in.digits(4, year)) || (fault = in.expect("-")) || (fault = in.digits(2, t.month)) ||
        (fault = in.expect("-")) || (fault = in.digits(2, t.day)) || (fault = in.expect("Tt ")) ||
        (fault = in.digits(2, t.hour)) || (fault = in.expect(":")) || (fault = in.digits(2, t.minute)) ||
        (fault = in.expect(":")) || (fault = in.digits(2, t.second))) {
        return fault;
    }
    t.year = static_cast<int>(year);
    if (!in.at_end() && in.peek() == '.') {
        in.advance();
        if (in.at_end()) {
            return kPremature;
        }
        if (!Cursor::is_digit(in.peek())) {
            return kInvalid;
        }
        // Only the first nine fraction digits are kept, though all of them are consumed. The
        // padding loop then scales the value to nanoseconds, so ".5" gives 500,000,000 and
        // ".1234567891" gives 123,456,789.
        int taken = 0;
        while (!in.at_end() && Cursor::is_digit(in.peek())) {
            if (taken < 9) {
                t.nanosecond = t.nanosecond * 10 + static_cast<std::uint32_t>(in.peek() - '0');
                ++taken;
            }
            in.advance();
        }
        for (; taken < 9; ++taken) {
            t.nanosecond *= 10;
        }
    }
    // An offset is required: text that ends after the seconds or the fraction fails as premature.
    if (in.at_end()) {
        return kPremature;
    }
    const char sign = in.peek();
    if (sign == 'Z' || sign == 'z') {
        in.advance();
        t.offset_minutes = 0;
    } else if (sign == '+' || sign == '-') {
        in.advance();
        unsigned hours = 0;
        unsigned minutes = 0;
        if ((fault = in.digits(2, hours)) || (fault = in.expect(":")) || (fault = in.digits(2, minutes))) {
            return fault;
        }
        if (hours > 23 || minutes > 59) {
            return kOutOfRange;
        }
        const int total = static_cast<int>(hours * 60 + minutes);
        // "+05:30" yields 330 and "-05:30" yields -330, in minutes east of UTC.
        t.offset_minutes = sign == '-' ? -total : total;
    } else {
        return kInvalid;
    }
    if (!in.at_end()) {
        return kTrailing;
    }
    return std::nullopt;
}

} // namespace

std::expected<DateTime, std::string> parse_rfc3339(std::string_view text) {
    Cursor in(text);
    DateTime t;
    if (const auto fault = parse_fields(in, t)) {
        return std::unexpected(std::string(*fault));
    }
    const std::chrono::year_month_day date{std::chrono::year{t.year}, std::chrono::month{t.month},
                                           std::chrono::day{t.day}};
    // year_month_day::ok rejects dates such as February 30 or month 13. Second 60 is accepted in
    // any minute.
    if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 60) {
        return std::unexpected(std::string(kOutOfRange));
    }
    return t;
}

Instant to_instant(const DateTime& t) {
    using namespace std::chrono;
    const sys_days date{year_month_day{year{t.year}, month{t.month}, day{t.day}}};
    // A leap second is counted as second 59 with a fraction past one second.
    const unsigned second = t.second == 60 ? 59 : t.second;
    // Days since the epoch times 86,400, plus the clock fields, gives local seconds. Subtracting
    // the offset converts them to UTC, so 2030-01-01T00:00:00+02:00 lands 7,200 s before midnight
    // UTC.
    const std::int64_t local = static_cast<std::int64_t>(date.time_since_epoch().count()) * 86'400 +
                               t.hour * 3'600 + t.minute * 60 + second;
    return Instant{local - static_cast<std::int64_t>(t.offset_minutes) * 60,
                   t.nanosecond + (t.second == 60 ? 1'000'000'000u : 0u)};
}

Instant to_instant(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto since = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor rounds toward negative infinity, so the nanoseconds stay non-negative: 1.5 s before
    // the epoch becomes seconds -2 and nanoseconds 500,000,000.
    const auto whole = floor<seconds>(since);
    return Instant{whole.count(), static_cast<std::uint32_t>((since - whole).count())};
}

std::string format_date_time(const DateTime& t) {
    // Zero-padded decimal of at least `width` digits.
    const auto pad = [](std::uint64_t value, std::size_t width) {
        std::string digits = std::to_string(value);
        return digits.size() < width ? std::string(width - digits.size(), '0') + digits : digits;
    };
    std::string out = pad(static_cast<std::uint64_t>(t.year), 4) + "-" + pad(t.month, 2) + "-" +
                      pad(t.day, 2) + " " + pad(t.hour, 2) + ":" + pad(t.minute, 2) + ":" + pad(t.second, 2);
    if (t.nanosecond != 0) {
        // Picks the shortest of three widths that loses no digits: 120,000,000 prints ".120",
        // 120,000 prints ".000120", and 1 prints ".000000001".
        if (t.nanosecond % 1'000'000 == 0) {
            out += "." + pad(t.nanosecond / 1'000'000, 3);
        } else if (t.nanosecond % 1'000 == 0) {
            out += "." + pad(t.nanosecond / 1'000, 6);
        } else {
            out += "." + pad(t.nanosecond, 9);
        }
    }
    // The magnitude is split into hours and minutes and the sign is printed separately, so -330
    // prints "-05:30" and 0 prints "+00:00".
    const int offset = t.offset_minutes < 0 ? -t.offset_minutes : t.offset_minutes;
    out += std::string(" ") + (t.offset_minutes < 0 ? '-' : '+') +
           pad(static_cast<std::uint64_t>(offset / 60), 2) + ":" +
           pad(static_cast<std::uint64_t>(offset % 60), 2);
    return out;
}

} // namespace tamsel::integrity
