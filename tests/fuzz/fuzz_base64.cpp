// Strict base64: no crash on any input, and every accepted text is the one
// canonical encoding of what it decodes to.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/integrity/base64.hpp"

namespace {

// Pads like standard base64: bytes go in groups of three, a short last group of n bytes is filled
// with zero bytes, and only n+1 of its four characters come from the alphabet, the rest being '=';
// one byte thus gives two letters and "==".
std::string encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Anything the strict decoder accepts must re-encode to exactly the same text, so a second
    // spelling of the same bytes aborts and the fuzzer keeps that input.
    if (const auto decoded = tamsel::integrity::decode_base64(text); decoded && encode(*decoded) != text) {
        std::abort();
    }
    (void)tamsel::integrity::decode_base64_text("fuzz", text);
    return 0;
}
