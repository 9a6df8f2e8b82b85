// The bounded fetch: one small remote document (a signed manifest, its signature, a
// feed) read whole into memory with one GET, and refused as soon as it is known to be
// larger than the caller's cap. Game files go through the resumable download instead.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace tamsel::integrity {

// The body of a 2xx answer to a GET of `url`, byte for byte, at most `max_bytes` bytes
// (a body of exactly `max_bytes` is accepted). `client` is the caller's, with its policy;
// `url` has been checked by the caller and is sent as given. One request, no retries.
// Fails with "request failed: {}" (no answer, refused redirect), "server returned {}"
// (another status; its body is not read), "response is larger than {} bytes" (announced
// or received) or "download interrupted: {}" (the body broke off).
std::expected<std::string, std::string> fetch_limited(net::HttpClient& client, std::string_view url,
                                                      std::uint64_t max_bytes);

} // namespace tamsel::integrity
