// The pure parts of the HTTP client: the redirect policy and the status texts.
#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace tamsel::net {
namespace {

// On a parse failure the test is marked failed, and a default Url is returned so the case can
// still run.
Url url(std::string_view text) {
    auto parsed = parse_url(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Url{});
}

// requested counts the URLs fetched so far, so 5 means this would be the fifth redirect; the count
// is checked before the host policy, which is why the plain-http case on another host fails on
// count alone.
TEST(CheckRedirect, AllowsFourRedirectsUnderThePolicyAndNoMore) {
    constexpr std::array<std::string_view, 1> kAllowed{"content.tamsel.test"};
    struct Case {
        const char* what;
        std::string_view target;
        std::size_t requested;  // URLs requested so far: the number of this redirect
        std::string_view error; // empty: followed
    } cases[] = {
        {"first redirect on the host", "https://content.tamsel.test/b", 1, ""},
        {"fourth redirect", "https://CONTENT.tamsel.test/e?x", 4, ""},
        {"fifth redirect, even to an allowed URL", "https://content.tamsel.test/f", 5, "too many redirects"},
        {"count wins over the policy", "http://elsewhere.test/", 5, "too many redirects"},
        {"another host", "https://cdn.content.tamsel.test/b", 1,
         "redirect blocked: refusing URL on host not in the allowlist: cdn.content.tamsel.test"},
        {"plain http", "http://content.tamsel.test/b", 1,
         "redirect blocked: refusing non-https URL: http://content.tamsel.test/b"},
        {"credentials", "https://u:p@content.tamsel.test/b", 2,
         "redirect blocked: refusing URL with embedded credentials: content.tamsel.test"},
        {"another port", "https://content.tamsel.test:8443/b", 3,
         "redirect blocked: refusing URL with non-standard port: https://content.tamsel.test:8443/b"},
    };
    for (const auto& c : cases) {
        // requested copies of the same starting URL; only how many there are matters here.
        std::vector<Url> requested(c.requested, url("https://content.tamsel.test/a"));
        Url target = url(c.target);
        auto verdict = check_redirect({302, target, requested}, kAllowed);
        if (c.error.empty())
            EXPECT_TRUE(verdict) << c.what << ": " << verdict.error();
        else
            EXPECT_EQ(verdict ? "" : verdict.error(), c.error) << c.what;
    }
}

// Known codes give the code plus its standard phrase; any other code, even 299 or 599 in a known
// class, gives the code followed by <unknown status code>.
TEST(StatusText, CodeAndStandardPhraseOrUnknown) {
    struct Case {
        int status;
        std::string_view text;
    } cases[] = {
        {404, "404 Not Found"},
        {200, "200 OK"},
        {416, "416 Range Not Satisfiable"},
        {429, "429 Too Many Requests"},
        {503, "503 Service Unavailable"},
        {599, "599 <unknown status code>"},
        {299, "299 <unknown status code>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_text(c.status), c.text);
}

} // namespace
} // namespace tamsel::net
