#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tamsel::net::parse_url;
using tamsel::net::Url;

struct HrefCase {
    const char* what;
    std::string input;
    std::string href;
};

TEST(Url, NormalisesWhatItParses) {
    const HrefCase cases[] = {
        {"scheme and domain lower-cased, default port and dot segments gone",
         "HTTPS://Example.COM:443/a/./b/../c?q#f", "https://example.com/a/c?q#f"},
        {"port with leading zeros that is not the default stays", "https://h:0080/", "https://h:80/"},
        {"no path becomes /", "https://h", "https://h/"},
        {"backslashes in a special URL are slashes", "https:\\\\h\\a\\b", "https://h/a/b"},
        {"extra slashes before the host are ignored", "https:////h/x", "https://h/x"},
        {"outer blanks and controls are stripped, tabs and line breaks removed", " \x01https://h/\t p\n ",
         "https://h/%20p"},
        {"space and quotes percent-encoded per part", "https://h/a b\"?c d\"#e f\"",
         "https://h/a%20b%22?c%20d%22#e%20f%22"},
        {"apostrophe encoded in a special query only", "https://h/?'", "https://h/?%27"},
        {"apostrophe kept in another scheme's query", "sc://h/?'", "sc://h/?'"},
        {"%2e segments count as dots", "https://h/a/%2e%2E/b/%2e/c", "https://h/b/c"},
        {"cannot climb above the root", "https://h/../../x", "https://h/x"},
        {"credentials kept, encoded", "https://us er:p@ss@h/", "https://us%20er:p%40ss@h/"},
        {"empty password dropped", "https://u:@h/", "https://u@h/"},
        {"non-ASCII path encoded as UTF-8", "https://h/\xc3\xbc", "https://h/%C3%BC"},
        {"ill-formed UTF-8 read as U+FFFD", "https://h/\xff", "https://h/%EF%BF%BD"},
        {"percent-encoded domain decoded", "https://%65xample.com/", "https://example.com/"},
        {"international domain to punycode",
         "https://B\xc3\x9c"
         "cher.de/",
         "https://xn--bcher-kva.de/"},
        {"sharp s kept (non-transitional)", "https://fa\xc3\x9f.de/", "https://xn--fa-hia.de/"},
        {"full-width letters and ideographic dot mapped",
         "https://\xef\xbd\x85\xef\xbd\x98.com\xe3\x80\x82jp/", "https://ex.com.jp/"},
        {"soft hyphen ignored",
         "https://ex\xc2\xad"
         "ample.com/",
         "https://example.com/"},
        {"valid punycode label kept", "https://XN--BCHER-KVA.de/", "https://xn--bcher-kva.de/"},
        {"trailing dot of a domain kept", "https://example.com./", "https://example.com./"},
        {"IPv4 hexadecimal and short forms", "http://0x7f.1/", "http://127.0.0.1/"},
        {"IPv4 octal", "http://0177.0.0.01/", "http://127.0.0.1/"},
        {"IPv4 as one number", "http://4294967295/", "http://255.255.255.255/"},
        {"IPv4 with trailing dot", "http://1.2.3.4./", "http://1.2.3.4/"},
        {"IPv6 first longest zero run compressed", "http://[2001:DB8:0:0:1:0:0:1]/",
         "http://[2001:db8::1:0:0:1]/"},
        {"IPv6 longer later run wins", "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        {"IPv6 single zero not compressed", "http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
        {"IPv6 with embedded IPv4", "http://[::ffff:192.168.0.1]:8080/", "http://[::ffff:c0a8:1]:8080/"},
        {"IPv6 all zero", "http://[0:0:0:0:0:0:0:0]/", "http://[::]/"},
        {"file: localhost is no host", "file://LocalHost/x", "file:///x"},
        {"file: drive letter normalised and kept against ..", "file:///C|/x/../..", "file:///C:/"},
        {"file: drive letter without slashes", "file:c:\\x", "file:///c:/x"},
        {"file: drive letter in the host place", "file://C:/x", "file:///C:/x"},
        {"file: host kept", "file://Server/share", "file://server/share"},
        {"opaque path kept as written", "mailto:Someone@Example.com", "mailto:Someone@Example.com"},
        {"opaque host of another scheme keeps its case", "sc://Ex%41mple/p", "sc://Ex%41mple/p"},
        {"other scheme with empty host", "sc://", "sc://"},
        {"other scheme without host keeps /. guard", "web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        {"other scheme default port unknown", "sc://h:80/", "sc://h:80/"},
        {"other scheme emptied by .. keeps its /", "sc://h/a/../..", "sc://h/"},
        {"only a two-character first segment is a drive letter", "file:/a:b/../x", "file:///x"},
        {"ws default port dropped", "ws://h:80/", "ws://h/"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << c.what << ": " << url.error();
        EXPECT_EQ(url->href(), c.href) << c.what;
    }
}

struct FailCase {
    const char* what;
    std::string input;
    std::string reason;
};

TEST(Url, RefusesWithAReason) {
    const FailCase cases[] = {
        {"no scheme", "example.com/x", "relative URL without a base"},
        {"scheme with a blank", "ht tp://h/", "relative URL without a base"},
        {"empty input", " \t", "relative URL without a base"},
        {"special URL without host", "https://", "empty host"},
        {"credentials without host", "https://user@/x", "empty host"},
        {"port without host", "https://:443/", "empty host"},
        {"port too large", "https://h:65536/", "invalid port number"},
        {"port with a letter", "https://h:8a/", "invalid port number"},
        {"blank in domain", "https://a b/", "invalid domain character"},
        {"percent in domain after decoding", "https://a%25b/", "invalid domain character"},
        {"NUL in domain after decoding", "https://a%00b/", "invalid domain character"},
        {"caret in domain", "https://a^b/", "invalid domain character"},
        {"full-width solidus maps to /",
         "https://a\xef\xbc\x8f"
         "b/",
         "invalid domain character"},
        {"blank in another scheme's host", "sc://a b/", "invalid host character"},
        {"IPv4 part above 255", "https://1.2.3.256/", "invalid IPv4 address"},
        {"IPv4 above 32 bits", "https://0x100000000/", "invalid IPv4 address"},
        {"IPv4 with five parts", "https://1.2.3.4.5/", "invalid IPv4 address"},
        {"last label numeric but others not IPv4", "https://a.b.0x/", "invalid IPv4 address"},
        {"IPv6 unclosed", "https://[::1/", "invalid IPv6 address"},
        {"IPv6 two compressions", "https://[1::2::3]/", "invalid IPv6 address"},
        {"IPv6 too many pieces", "https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"IPv6 embedded IPv4 with leading zero", "https://[::1.2.3.04]/", "invalid IPv6 address"},
        {"IPv6 in another scheme", "sc://[x]/", "invalid IPv6 address"},
        {"invalid punycode", "https://xn--a.com/", "invalid international domain name"},
        {"domain that maps to nothing", "https://%C2%AD/", "invalid international domain name"},
        {"ill-formed UTF-8 in a domain", "https://\xff.com/", "invalid international domain name"},
        {"percent-encoded ill-formed UTF-8 in a domain", "https://%FF.com/",
         "invalid international domain name"},
        {"joiner outside its context",
         "https://a\xe2\x80\x8d"
         "b.com/",
         "invalid international domain name"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_FALSE(url.has_value()) << c.what << ": parsed as " << url->href();
        EXPECT_EQ(url.error(), c.reason) << c.what;
    }
}

struct RelativeCase {
    const char* what;
    std::string base;
    std::string input;
    std::optional<std::string> href; // nullopt: refused
};

TEST(Url, ResolvesAgainstABase) {
    const std::string web = "https://u:p@example.com:8443/a/b/c?q#f";
    const RelativeCase cases[] = {
        {"sibling", web, "d", "https://u:p@example.com:8443/a/b/d"},
        {"parent", web, "../d", "https://u:p@example.com:8443/a/d"},
        {"root", web, "/x", "https://u:p@example.com:8443/x"},
        {"backslash root", web, "\\x", "https://u:p@example.com:8443/x"},
        {"other host", web, "//other/x", "https://other/x"},
        {"query only", web, "?z", "https://u:p@example.com:8443/a/b/c?z"},
        {"fragment only", web, "#g", "https://u:p@example.com:8443/a/b/c?q#g"},
        {"empty drops the fragment", web, "", "https://u:p@example.com:8443/a/b/c?q"},
        {"same scheme without slashes is relative", web, "https:x", "https://u:p@example.com:8443/a/b/x"},
        {"other special scheme without slashes is absolute", web, "http:x", "http://x/"},
        {"file root keeps the drive", "file:///C:/dir/file", "/x", "file:///C:/x"},
        {"file parents stop at the drive", "file:///C:/dir/file", "..\\..\\y", "file:///C:/y"},
        {"file drive replaces the base path", "file:///C:/dir/file", "D|/x", "file:///D:/x"},
        {"opaque base takes a fragment", "about:blank", "#f", "about:blank#f"},
        {"opaque base takes nothing else", "about:blank", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto base = parse_url(c.base);
        ASSERT_TRUE(base.has_value()) << c.what;
        auto url = parse_url(c.input, &*base);
        if (!c.href) {
            ASSERT_FALSE(url.has_value()) << c.what << ": parsed as " << url->href();
            EXPECT_EQ(url.error(), "relative URL without a base") << c.what;
            continue;
        }
        ASSERT_TRUE(url.has_value()) << c.what << ": " << url.error();
        EXPECT_EQ(url->href(), *c.href) << c.what;
    }
}

TEST(Url, GivesItsParts) {
    auto url = parse_url("HTTPS://u:p@[::1]:8443/a/b?q=1#top");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->username, "u");
    EXPECT_EQ(url->password, "p");
    EXPECT_EQ(url->host, "[::1]");
    EXPECT_EQ(url->host_text(), "[::1]");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path(), "/a/b");
    EXPECT_EQ(url->query, "q=1");
    EXPECT_EQ(url->fragment, "top");
    EXPECT_TRUE(url->is_special());

    auto bare = parse_url("https://h");
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->port, std::nullopt);
    EXPECT_EQ(bare->path(), "/");
    EXPECT_EQ(bare->query, std::nullopt);
    EXPECT_EQ(bare->fragment, std::nullopt);

    auto empty_parts = parse_url("https://h/?#");
    ASSERT_TRUE(empty_parts.has_value());
    EXPECT_EQ(empty_parts->query, "");
    EXPECT_EQ(empty_parts->fragment, "");
    EXPECT_EQ(empty_parts->href(), "https://h/?#");

    auto opaque = parse_url("mailto:x@y");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_EQ(opaque->host, std::nullopt);
    EXPECT_EQ(opaque->host_text(), "");
    EXPECT_EQ(opaque->path(), "x@y");
    EXPECT_FALSE(opaque->is_special());

    auto file = parse_url("file:///x");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->host, "");
}

} // namespace
