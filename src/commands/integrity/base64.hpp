// Strict standard base64, as the signed documents and their keys are carried.
//
// The decoder accepts exactly one canonical encoding per byte string: whole
// four-character groups, "=" padding where (and only where) the last group is
// short, zero bits after the data in the last symbol, nothing outside the
// alphabet. A lenient decoder would let two different texts stand for one key
// or signature, and the error texts here are the ones the player may see.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tamsel::integrity {

// The bytes that `text` encodes. Fails with one of "Invalid symbol {byte}, offset {n}.",
// "Invalid input length: {length}", "Invalid last symbol {byte}, offset {n}." or
// "Invalid padding" (bytes in decimal, offsets counted in bytes from the start of `text`).
std::expected<std::string, std::string> decode_base64(std::string_view text);

// `text` without surrounding white space, decoded, and checked to be UTF-8 text.
// Fails with "{label} is not valid base64: {decoder's text}" or "{label} is not text".
std::expected<std::string, std::string> decode_base64_text(std::string_view label, std::string_view text);

} // namespace tamsel::integrity
