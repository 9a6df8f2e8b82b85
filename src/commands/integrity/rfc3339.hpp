// RFC 3339 date-times with an offset, as signed documents carry their expiry.
//
// Parsing keeps the fields as written (for showing the time in its own offset)
// and gives the instant to the nanosecond. Accepted beyond the strict form: "t"
// or a blank between date and time, "z" for UTC, fractions of any length (digits
// past the ninth are dropped), and a leap second 60, which sorts after second 59.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tamsel::integrity {

struct DateTime {
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0; // up to 60
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0; // east of UTC
};

// A point in time as whole seconds since 1970-01-01 UTC and nanoseconds into that
// second (above 999,999,999 only during a leap second).
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    auto operator<=>(const Instant&) const = default;
};

// Fails with "premature end of input", "input contains invalid characters",
// "trailing input" or "input is out of range".
std::expected<DateTime, std::string> parse_rfc3339(std::string_view text);

Instant to_instant(const DateTime& t);
Instant to_instant(std::chrono::system_clock::time_point t);

// "2030-01-01 00:00:00 +02:00", with ".123", ".123456" or ".123456789" after the
// seconds when the fraction is not zero.
std::string format_date_time(const DateTime& t);

} // namespace tamsel::integrity
