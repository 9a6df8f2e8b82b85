// The one rule every request of the launcher's own code obeys: HTTPS on the
// default port, no credentials in the address, and a host from a fixed allow-list.
// Callers check each URL with `parse_allowed_url` before requesting it; the HTTP
// client applies `check_url_policy` to every redirect target.
#pragma once

#include "net/url.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::net {

// A fixed, ordered list of host names (lower-case ASCII) built into the program.
using HostList = std::span<const std::string_view>;

// Nothing when `url` passes; otherwise the first refusal, checked in this order:
// "refusing non-https URL: {}" (the URL), "refusing URL with embedded credentials: {}"
// (the host), "refusing URL with non-standard port: {}" (the URL),
// "refusing URL on host not in the allowlist: {}" (the host).
std::expected<void, std::string> check_url_policy(const Url& url, HostList allowed);

// The parsed URL when `text` is an absolute URL that passes `check_url_policy`.
// Fails with "invalid URL {}: {}" (the text quoted, the parser's reason) or with the
// policy's refusal unchanged.
std::expected<Url, std::string> parse_allowed_url(std::string_view text, HostList allowed);

// True when `host` equals an entry of `allowed`, ASCII letters compared without
// case; no suffix or wildcard matching, and an empty list allows nothing.
bool is_allowed_host(std::string_view host, HostList allowed);

} // namespace tamsel::net
