#include "net/url_policy.hpp"

#include "deployment.hpp"
#include "net/endpoints.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace {

using tamsel::net::HostList;
using tamsel::net::is_allowed_host;
using tamsel::net::parse_allowed_url;

constexpr std::array<std::string_view, 1> kAllowed{"content.example.net"};

struct PolicyCase {
    const char* what;
    std::string input;
    // The parsed URL when it passes, else nullopt and `refusal`.
    std::optional<std::string> href;
    std::string refusal;
};

TEST(UrlPolicy, AllowsOnlyHttpsOnTheListedHost) {
    const PolicyCase cases[] = {
        {"allowed host with path and query", "https://content.example.net/files/a.bin?v=2",
         "https://content.example.net/files/a.bin?v=2", ""},
        {"allowed host in capitals", "https://CONTENT.Example.NET/x", "https://content.example.net/x", ""},
        {"port 443 written out", "https://content.example.net:443/x", "https://content.example.net/x", ""},
        {"subdomain of the allowed host", "https://cdn.content.example.net/x", std::nullopt,
         "refusing URL on host not in the allowlist: cdn.content.example.net"},
        {"further label after the allowed host", "https://content.example.net.evil.test/x", std::nullopt,
         "refusing URL on host not in the allowlist: content.example.net.evil.test"},
        {"allowed host as a suffix only", "https://evilcontent.example.net/x", std::nullopt,
         "refusing URL on host not in the allowlist: evilcontent.example.net"},
        {"other port", "https://content.example.net:8443/x", std::nullopt,
         "refusing URL with non-standard port: https://content.example.net:8443/x"},
        {"http shows the parsed URL with its / path", "http://Content.Example.Net", std::nullopt,
         "refusing non-https URL: http://content.example.net/"},
        {"user name without password", "https://user@content.example.net/x", std::nullopt,
         "refusing URL with embedded credentials: content.example.net"},
        {"password after an empty user name", "https://:secret@content.example.net/x", std::nullopt,
         "refusing URL with embedded credentials: content.example.net"},
        // The scheme is checked first; the URL in that text leaves the credentials out.
        {"http with credentials", "http://user:secret@content.example.net/x", std::nullopt,
         "refusing non-https URL: http://content.example.net/x"},
        {"other port with credentials", "https://user:secret@content.example.net:8443/x", std::nullopt,
         "refusing URL with embedded credentials: content.example.net"},
        {"other scheme without host", "mailto:someone@content.example.net", std::nullopt,
         "refusing non-https URL: mailto:someone@content.example.net"},
        {"IPv4 host shown dotted", "https://0x7f.1/", std::nullopt,
         "refusing URL on host not in the allowlist: 127.0.0.1"},
        {"IPv6 host shown in brackets", "https://[0:0::1]/", std::nullopt,
         "refusing URL on host not in the allowlist: [::1]"},
        {"international host shown in ASCII",
         "https://b\xc3\xbc"
         "cher.example/",
         std::nullopt, "refusing URL on host not in the allowlist: xn--bcher-kva.example"},
        {"no scheme", "content.example.net/x", std::nullopt,
         "invalid URL \"content.example.net/x\": relative URL without a base"},
        {"empty text", "", std::nullopt, "invalid URL \"\": relative URL without a base"},
        {"bad port", "https://content.example.net:99999/", std::nullopt,
         "invalid URL \"https://content.example.net:99999/\": invalid port number"},
        {"quoted form of the text escapes quotes, backslashes and controls", "a\"b\\\t\n\x7f", std::nullopt,
         "invalid URL \"a\\\"b\\\\\\t\\n\\u{7f}\": relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto url = parse_allowed_url(c.input, kAllowed);
        if (c.href) {
            ASSERT_TRUE(url.has_value()) << c.what << ": " << url.error();
            EXPECT_EQ(url->href(), *c.href) << c.what;
        } else {
            ASSERT_FALSE(url.has_value()) << c.what << ": allowed " << url->href();
            EXPECT_EQ(url.error(), c.refusal) << c.what;
        }
    }
}

TEST(UrlPolicy, EmptyListRefusesEveryHostAfterTheOtherChecks) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://content.example.net/", "refusing URL on host not in the allowlist: content.example.net"},
        {"http://content.example.net/", "refusing non-https URL: http://content.example.net/"},
        {"https://u@content.example.net/", "refusing URL with embedded credentials: content.example.net"},
        {"https://content.example.net:1/",
         "refusing URL with non-standard port: https://content.example.net:1/"},
    };
    for (const auto& [input, refusal] : cases) {
        auto url = parse_allowed_url(input, HostList{});
        ASSERT_FALSE(url.has_value()) << input;
        EXPECT_EQ(url.error(), refusal) << input;
    }
}

TEST(UrlPolicy, HostMatchIgnoresOnlyAsciiCase) {
    constexpr std::array<std::string_view, 2> list{"a.example", "B\xc3\x9c.example"};
    const std::pair<std::string_view, bool> cases[] = {
        {"a.example", true},          {"A.EXAMPLE", true},    {"b\xc3\x9c.example", true},
        {"B\xc3\xbc.example", false}, // non-ASCII bytes compare as they are
        {"a.example.", false},        {"x.a.example", false}, {"", false},
    };
    for (const auto& [host, allowed] : cases)
        EXPECT_EQ(is_allowed_host(host, list), allowed) << host;
    EXPECT_FALSE(is_allowed_host("a.example", HostList{}));
}

TEST(UrlPolicy, EndpointListsHoldTheDeploymentHosts) {
    ASSERT_EQ(tamsel::net::allowed_content_hosts().size(), 1u);
    EXPECT_EQ(tamsel::net::allowed_content_hosts()[0], tamsel::deployment::kContentHost);
    ASSERT_EQ(tamsel::net::allowed_api_hosts().size(), 1u);
    EXPECT_EQ(tamsel::net::allowed_api_hosts()[0], tamsel::deployment::kSiteHost);

    const std::string content = "https://" + std::string(tamsel::deployment::kContentHost) + "/manifest.json";
    const std::string site = "https://" + std::string(tamsel::deployment::kSiteHost) + "/api/auth/login";
    EXPECT_TRUE(parse_allowed_url(content, tamsel::net::allowed_content_hosts()).has_value());
    EXPECT_TRUE(parse_allowed_url(site, tamsel::net::allowed_api_hosts()).has_value());
    EXPECT_FALSE(parse_allowed_url(site, tamsel::net::allowed_content_hosts()).has_value());
    EXPECT_FALSE(parse_allowed_url(content, tamsel::net::allowed_api_hosts()).has_value());
}

} // namespace
