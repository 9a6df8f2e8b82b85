// URL parsing as web browsers do it: the WHATWG URL Standard's basic parser,
// without its setters. The launcher checks every address it is given (settings,
// manifests, redirects) through this one parser, so that the policy sees the same
// normalised form that is then requested: lower-case scheme and domain, domains in
// their ASCII (punycode) form, IPv4 number forms written out in dotted decimal,
// IPv6 compressed, default ports dropped, dot segments resolved and the parts
// percent-encoded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamsel::net {

struct Url {
    // Lower case, without the ":".
    std::string scheme;
    // Percent-encoded; empty when absent.
    std::string username;
    std::string password;
    // The serialised host: a domain in lower-case ASCII, an IPv4 address in dotted
    // decimal, an IPv6 address as "[...]", an opaque host of another scheme, or ""
    // (as in "file:///x"). nullopt when the URL has no host at all ("mailto:x").
    std::optional<std::string> host;
    // nullopt when absent or equal to the scheme's default port.
    std::optional<std::uint16_t> port;
    // The path as segments (without their "/"), unless the URL has an opaque path
    // ("mailto:x", "about:blank"), which is then kept whole here.
    std::vector<std::string> path_segments;
    std::optional<std::string> opaque_path;
    // Without "?" and "#"; nullopt when absent, "" when present but empty.
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The whole URL in its serialised form.
    std::string href() const;
    // The serialised host, or "" when there is none.
    std::string host_text() const;
    // The serialised path: the opaque path, or "/" before every segment.
    std::string path() const;
    // True for http, https, ws, wss, ftp and file.
    bool is_special() const;
};

// Parses `input` (UTF-8; ill-formed bytes are read as U+FFFD), resolving it
// against `base` when it is relative. Fails with a short reason such as
// "relative URL without a base", "empty host", "invalid port number",
// "invalid domain character", "invalid host character", "invalid IPv4 address",
// "invalid IPv6 address" or "invalid international domain name".
std::expected<Url, std::string> parse_url(std::string_view input, const Url* base = nullptr);

} // namespace tamsel::net
