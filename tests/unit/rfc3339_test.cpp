/*
 * Checks the RFC 3339 reader through three outcomes. parse_rfc3339 turns text into a parsed value
 * or a fixed error text. to_instant maps that value to seconds and nanoseconds since the Unix
 * epoch. format_date_time shows it again in the offset it was written in. Tables of cases drive
 * each test, and every failure message carries the input text so the broken row can be found.
 */
#include "commands/integrity/rfc3339.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tamsel::integrity;

TEST(Rfc3339, ReadsTheInstantAndShowsTheTimeInItsOwnOffset) {
    // Each row pairs an input with its expected instant and display; the offset shifts only the
    // instant, never the shown wall-clock time. For example, 2030-01-01 00:00 +02:00 gives
    // 1893456000 - 7200 = 1893448800, and 19:30 -03:30 is 23:00 UTC, giving 1893452400.
    struct Case {
        const char* text;
        std::int64_t seconds; // since 1970-01-01T00:00:00Z
        std::uint32_t nanoseconds;
        const char* shown;
    };
    // Fractions keep at most nine digits and are shown in groups of three as needed: .5 shows as
    // .500, .000250 keeps six digits, one nanosecond needs nine, and .000 shows none. A second of
    // 60 keeps the seconds of 23:59:59 and sets nanoseconds to a full 1000000000.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0, 0, "1970-01-01 00:00:00 +00:00"},
        {"2025-06-01T12:00:00Z", 1748779200, 0, "2025-06-01 12:00:00 +00:00"},
        {"2025-06-01T12:00:00+00:00", 1748779200, 0, "2025-06-01 12:00:00 +00:00"},
        {"2025-06-01T12:00:00-00:00", 1748779200, 0, "2025-06-01 12:00:00 +00:00"},
        {"2030-01-01T00:00:00+02:00", 1893448800, 0, "2030-01-01 00:00:00 +02:00"},
        {"2029-12-31T19:30:00-03:30", 1893452400, 0, "2029-12-31 19:30:00 -03:30"},
        {"2025-06-01T12:00:00.5Z", 1748779200, 500000000, "2025-06-01 12:00:00.500 +00:00"},
        {"2025-06-01T12:00:00.000250Z", 1748779200, 250000, "2025-06-01 12:00:00.000250 +00:00"},
        {"2025-06-01T12:00:00.000000001Z", 1748779200, 1, "2025-06-01 12:00:00.000000001 +00:00"},
        {"2025-06-01T12:00:00.1234567891234Z", 1748779200, 123456789, "2025-06-01 12:00:00.123456789 +00:00"},
        {"2025-06-01T12:00:00.000Z", 1748779200, 0, "2025-06-01 12:00:00 +00:00"},
        {"2025-06-01t12:00:00z", 1748779200, 0, "2025-06-01 12:00:00 +00:00"},
        {"2025-06-01 12:00:00Z", 1748779200, 0, "2025-06-01 12:00:00 +00:00"},
        {"2024-02-29T23:59:59+23:59", 1709164859, 0, "2024-02-29 23:59:59 +23:59"},
        {"1969-12-31T23:59:59Z", -1, 0, "1969-12-31 23:59:59 +00:00"},
        {"0000-01-01T00:00:00Z", -62167219200, 0, "0000-01-01 00:00:00 +00:00"},
        {"9999-12-31T23:59:59Z", 253402300799, 0, "9999-12-31 23:59:59 +00:00"},
        {"2016-12-31T23:59:60Z", 1483228799, 1000000000, "2016-12-31 23:59:60 +00:00"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        // ASSERT stops at the first unreadable row, because the lines below dereference the
        // result.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        const Instant at = to_instant(*parsed);
        EXPECT_EQ(at.seconds, c.seconds) << c.text;
        EXPECT_EQ(at.nanoseconds, c.nanoseconds) << c.text;
        EXPECT_EQ(format_date_time(*parsed), c.shown) << c.text;
    }
}

TEST(Rfc3339, NamesTheFault) {
    constexpr const char* kPremature = "premature end of input";
    constexpr const char* kInvalid = "input contains invalid characters";
    constexpr const char* kTrailing = "trailing input";
    constexpr const char* kRange = "input is out of range";
    struct Case {
        const char* text;
        const char* error;
    };
    // The error is one of four fixed texts: input ran out, a wrong character stands where a digit
    // or separator belongs, text follows a complete timestamp, or a field is out of range. Fields
    // need their full width, seconds are required, a fraction needs a digit, the offset needs its
    // colon, and February 29 needs a leap year.
    const std::vector<Case> cases = {
        {"", kPremature},
        {"2025-06-01", kPremature},
        {"2025-06-01T12:00:00", kPremature},
        {"2025-06-01T12:00:00.", kPremature},
        {"2025-06-01T12:00:00+02", kPremature},
        {"2025-06-01T12:00:00+02:0", kPremature},
        {"2025-6-01T12:00:00Z", kInvalid},
        {"25-06-01T12:00:00Z", kInvalid},
        {"2025/06/01T12:00:00Z", kInvalid},
        {"2025-06-01X12:00:00Z", kInvalid},
        {"2025-06-01T12:00Z", kInvalid},
        {"2025-06-01T12:00:00.Z", kInvalid},
        {"2025-06-01T12:00:00+0200", kInvalid},
        {"2025-06-01T12:00:00 Z", kInvalid},
        {"2025-06-01T12:00:00UTC", kInvalid},
        {"+2025-06-01T12:00:00Z", kInvalid},
        {"2025-06-01T12:00:00Z ", kTrailing},
        {"2025-06-01T12:00:00Zjunk", kTrailing},
        {"2025-06-01T12:00:00+02:00:00", kTrailing},
        {"2025-13-01T12:00:00Z", kRange},
        {"2025-00-01T12:00:00Z", kRange},
        {"2025-06-00T12:00:00Z", kRange},
        {"2025-02-29T12:00:00Z", kRange},
        {"2025-04-31T12:00:00Z", kRange},
        {"2025-06-01T24:00:00Z", kRange},
        {"2025-06-01T12:60:00Z", kRange},
        {"2025-06-01T12:00:61Z", kRange},
        {"2025-06-01T12:00:00+24:00", kRange},
        {"2025-06-01T12:00:00-00:60", kRange},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
}

TEST(Rfc3339, OrdersInstantsToTheNanosecond) {
    using namespace std::chrono;
    const auto at = [](const char* text) { return to_instant(*parse_rfc3339(text)); };
    // Noon UTC on 2025-06-01 plus one nanosecond, cast to the system clock's own duration, must
    // equal the same instant read from text.
    const sys_time<nanoseconds> now = sys_days{2025y / 6 / 1} + 12h + 1ns;
    const auto clock_now = to_instant(time_point_cast<system_clock::duration>(now));
    EXPECT_EQ(clock_now, at("2025-06-01T12:00:00.000000001Z"));
    EXPECT_LT(at("2025-06-01T12:00:00Z"), clock_now);
    EXPECT_GT(at("2025-06-01T14:00:00.000000002+02:00"), clock_now);
    EXPECT_LT(at("2016-12-31T23:59:59.999999999Z"), at("2016-12-31T23:59:60Z"));
    EXPECT_LT(at("2016-12-31T23:59:60.5Z"), at("2017-01-01T00:00:00Z"));
    // One nanosecond before the epoch floors the seconds to -1 and keeps the nanoseconds
    // non-negative at 999999999.
    const auto before_epoch = to_instant(system_clock::time_point{} - 1ns);
    EXPECT_EQ(before_epoch, (Instant{-1, 999999999}));
}

} // namespace
