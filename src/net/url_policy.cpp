#include "net/url_policy.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace tamsel::net {
namespace {

// The URL as refusal texts show it: without user name and password, which must
// never reach the log or the page, even when another check refuses the URL first.
std::string shown(const Url& url) {
    Url copy = url;
    copy.username.clear();
    copy.password.clear();
    return copy.href();
}

} // namespace

std::expected<void, std::string> check_url_policy(const Url& url, HostList allowed) {
    if (url.scheme != "https")
        return std::unexpected(std::string("refusing non-https URL: ") + shown(url));
    if (!url.username.empty() || !url.password.empty())
        return std::unexpected(std::string("refusing URL with embedded credentials: ") + url.host_text());
    // The parser has already dropped a written 443, so any port left is another one.
    if (url.port)
        return std::unexpected(std::string("refusing URL with non-standard port: ") + shown(url));
    if (!is_allowed_host(url.host_text(), allowed))
        return std::unexpected(std::string("refusing URL on host not in the allowlist: ") + url.host_text());
    return {};
}

std::expected<Url, std::string> parse_allowed_url(std::string_view text, HostList allowed) {
    auto url = parse_url(text);
    if (!url)
        return std::unexpected("invalid URL " + text::quoted(text) + ": " + url.error());
    if (auto checked = check_url_policy(*url, allowed); !checked)
        return std::unexpected(checked.error());
    return url;
}

bool is_allowed_host(std::string_view host, HostList allowed) {
    return std::ranges::any_of(
        allowed, [&](std::string_view entry) { return text::equals_ignore_ascii_case(entry, host); });
}

} // namespace tamsel::net
