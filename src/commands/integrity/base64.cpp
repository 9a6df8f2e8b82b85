/*
 * Decodes strict standard base64 in two passes. The first checks every byte against a 256-entry
 * table and finds where the padding starts. Then the length, the padding count and the unused bits
 * of the last symbol are checked. The second pass shifts six bits per symbol into an accumulator
 * and emits a byte whenever eight are available. decode_base64_text trims surrounding white space
 * first and requires the decoded bytes to be UTF-8.
 */
#include "commands/integrity/base64.hpp"

#include <array>
#include <cstdint>

#include "util/text.hpp"

namespace tamsel::integrity {
namespace {

constexpr std::uint8_t kNotSymbol = 0xff;

// Built at compile time; kNotSymbol cannot collide with a symbol value, since those run from 0 to
// 63.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kNotSymbol);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr auto kTable = make_table();

std::string_view trim_ascii_space(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    // Input that is all white space trims to an empty view, which decodes to zero bytes.
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

} // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    // The data symbols run up to the first "=", and only "=" may follow it.
    std::size_t data_len = text.size();
    // For "QQ==x", 'x' at offset 4 is a valid symbol after padding, so the error reports byte 61
    // ('=') at offset 2.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '=') {
            if (data_len == text.size()) {
                data_len = i;
            }
            continue;
        }
        if (kTable[byte] == kNotSymbol || data_len != text.size()) {
            // A symbol after padding means the padding was not at the end: that "=" is the fault.
            const std::size_t at = kTable[byte] == kNotSymbol ? i : data_len;
            const auto bad = kTable[byte] == kNotSymbol ? byte : static_cast<unsigned char>('=');
            return std::unexpected("Invalid symbol " + std::to_string(bad) + ", offset " +
                                   std::to_string(at) + ".");
        }
    }

    const std::size_t rest = data_len % 4;
    const std::size_t padding = text.size() - data_len;
    // A remainder of 1 is six bits, too few for any byte; five data symbols fail here.
    if (rest == 1) {
        return std::unexpected("Invalid input length: " + std::to_string(text.size()));
    }
    // Two leftover symbols need "==", three need "=", none needs no padding. Six data symbols with
    // one "=" fail.
    if (padding != (4 - rest) % 4) {
        return std::unexpected(std::string("Invalid padding"));
    }
    if (rest != 0) {
        // Two symbols carry 12 bits for one byte, three carry 18 for two: the rest must be zero.
        const std::size_t last = data_len - 1;
        const auto value = kTable[static_cast<unsigned char>(text[last])];
        // Two symbols give 12 bits for one byte, leaving the low 4 bits unused; three give 18 bits
        // for two bytes, leaving the low 2.
        const std::uint8_t unused = rest == 2 ? 0x0f : 0x03;
        if ((value & unused) != 0) {
            return std::unexpected("Invalid last symbol " +
                                   std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                                   std::to_string(last) + ".");
        }
    }

    std::string out;
    out.reserve(data_len / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < data_len; ++i) {
        // After the second symbol count is 12, so one byte is emitted and count drops to 4. Bits
        // above those still pending are never read.
        bits = (bits << 6) | kTable[static_cast<unsigned char>(text[i])];
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

std::expected<std::string, std::string> decode_base64_text(std::string_view label, std::string_view text) {
    // Trimming by code points needs well-formed UTF-8; anything else cannot be base64 anyway.
    const std::string_view trimmed = text::is_valid_utf8(text) ? text::trim(text) : trim_ascii_space(text);
    auto decoded = decode_base64(trimmed);
    if (!decoded) {
        return std::unexpected(std::string(label) + " is not valid base64: " + decoded.error());
    }
    if (!text::is_valid_utf8(*decoded)) {
        return std::unexpected(std::string(label) + " is not text");
    }
    return decoded;
}

} // namespace tamsel::integrity
