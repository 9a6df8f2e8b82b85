// The bounded fetch against real servers: nginx for plain files (with Content-Length),
// the fault server for bodies without one and for broken answers.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "commands/integrity/fetch.hpp"
#include "deployment.hpp"
#include "net/endpoints.hpp"
#include "world.hpp"

namespace tamsel::integrity {
namespace {

using nlohmann::json;

// kContent serves files put into the world as they are; kSite answers each path the way the test
// scripts it with world().script, and can also serve a put file by name.
const std::string kSite(deployment::kSiteHost);
const std::string kContent(deployment::kContentHost);

// A new client is built for every call from the given allowlist; a client that cannot be built
// throws, so a set-up error stops the test instead of passing for one of the fetch failures under
// test.
class FetchLimitedTest : public test::WorldTest {
protected:
    std::expected<std::string, std::string> fetch(net::HostList allowed, const std::string& url,
                                                  std::uint64_t cap) {
        auto client = net::make_http_client(allowed);
        if (!client)
            throw std::runtime_error(client.error());
        // make_http_client yields an expected holding a pointer, hence the double dereference to
        // reach the client itself.
        return fetch_limited(**client, url, cap);
    }
};

// The cap of 4096 must admit a body of exactly that size and refuse one more byte in each framing:
// a length announced up front, a body ended by closing the connection, or chunks.
TEST_F(FetchLimitedTest, CapIsInclusiveWithAndWithoutContentLength) {
    const std::uint64_t cap = 4096;
    struct Case {
        const char* what;
        std::size_t size;
        const char* length; // "" for nginx with its Content-Length, else the fault server's framing
        bool accepted;
    } cases[] = {
        {"exactly the cap, announced", 4096, "", true},
        {"one byte over, announced", 4097, "", false},
        {"one byte under, announced", 4095, "", true},
        {"exactly the cap, until close", 4096, "none", true},
        {"one byte over, until close", 4097, "none", false},
        {"exactly the cap, chunked", 4096, "chunked", true},
        {"one byte over, chunked", 4097, "chunked", false},
        {"far over, chunked in small pieces", 50000, "chunked", false},
        {"empty body", 0, "", true},
    };
    for (const auto& c : cases) {
        // Resetting before each case means a case sees only its own file and script, not those
        // left by the one before.
        world().reset();
        std::string body(c.size, 'm');
        // Every seventh byte becomes a letter from its position (i = 7 gives 'h'), so a body cut,
        // shifted or joined in the wrong order no longer equals the original, which a uniform fill
        // would hide.
        for (std::size_t i = 0; i < body.size(); i += 7)
            body[i] = static_cast<char>('a' + i % 26);
        std::expected<std::string, std::string> got;
        // An empty framing string picks the content host and its announced length; any other value
        // is passed to the site host's script as its "length" mode.
        if (std::string(c.length).empty()) {
            world().put("manifest.json", body);
            got = fetch(net::allowed_content_hosts(), "https://" + kContent + "/manifest.json", cap);
        } else {
            world().put("feed.json", body);
            // With pieces of 1000 bytes, a 4097-byte body reaches 4000 after four pieces, so only
            // the fifth piece, 97 bytes long, crosses the cap, and the limit must catch it partway
            // through a piece.
            world().script(
                {{"/feed.json", {{{"file", "feed.json"}, {"length", c.length}, {"chunk_size", 1000}}}}});
            got = fetch(net::allowed_api_hosts(), "https://" + kSite + "/feed.json", cap);
        }
        if (c.accepted) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(*got, body) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            // The refusal text names the cap, so it is compared whole.
            EXPECT_EQ(got.error(), "response is larger than 4096 bytes") << c.what;
        }
    }
}

TEST_F(FetchLimitedTest, AnnouncedLengthOverTheCapIsRefusedBeforeTheBody) {
    // The body is announced but never sent: only a refusal at the head returns at once.
    world().script({{"/big", {{{"body_size", 4097}, {"stall_after", 0}, {"stall_seconds", 30}}}}});
    // Time-outs are set here instead of through fetch(), so a read of the stalled body would end
    // only after 25 s, far from the 12 s bound checked below.
    auto client = net::make_http_client(
        net::allowed_api_hosts(), {.connect = std::chrono::seconds(15), .read = std::chrono::seconds(25)});
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    auto got = fetch_limited(**client, "https://" + kSite + "/big", 4096);
    // Generous for a loaded machine, far below the 25 s a read of the stalled body would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "response is larger than 4096 bytes");
}

// Each failure must carry its own text, and the server must see one request only, whether the
// cause is a bad status, a cut body, a refused redirect or a dropped connection.
TEST_F(FetchLimitedTest, FailuresCarryTheirTextsAfterExactlyOneRequest) {
    struct Case {
        const char* what;
        json answers;
        std::string error; // the whole text, or its start when it ends in "..."
    } cases[] = {
        {"not found, small body", {{{"status", 404}, {"body", "gone"}}}, "server returned 404 Not Found"},
        {"unknown status", {{{"status", 599}}}, "server returned 599 <unknown status code>"},
        {"transient status is not retried",
         {{{"status", 503}}, {{"body", "late"}}},
         "server returned 503 Service Unavailable"},
        {"body cut after some pieces",
         {{{"body_size", 3000}, {"cut_after", 2000}, {"chunk_size", 500}}},
         "download interrupted: error reading the response body: ..."},
        {"redirect to another host",
         {{{"status", 302},
           {"headers", json::array({json::array({"Location", "https://other.tamsel.test/doc"})})}}},
         "request failed: error following redirect for https://" + kSite +
             "/doc: redirect blocked: refusing URL on host not in the allowlist: other.tamsel.test"},
        {"connection dropped before any answer",
         {{{"drop", true}}},
         "request failed: error sending request for ..."},
    };
    for (const auto& c : cases) {
        world().reset();
        world().script({{"/doc", c.answers}});
        auto got = fetch(net::allowed_api_hosts(), "https://" + kSite + "/doc", 4096);
        ASSERT_FALSE(got) << c.what;
        // A text ending in "..." is matched as a prefix: the three dots are dropped and only the
        // start must agree.
        if (c.error.ends_with("...")) {
            EXPECT_TRUE(got.error().starts_with(c.error.substr(0, c.error.size() - 3)))
                << c.what << ": " << got.error();
        } else {
            EXPECT_EQ(got.error(), c.error) << c.what;
        }
        // The 503 case scripts a second answer that only a second request would get, so any retry
        // would make this count two.
        EXPECT_EQ(world().fault_requests().size(), 1u) << c.what;
    }
}

// A name that cannot be resolved fails while sending, and the text carries the requested URL.
TEST_F(FetchLimitedTest, UnresolvableHostIsARequestFailure) {
    auto got = fetch(net::allowed_content_hosts(), "https://nowhere.tamsel.test/manifest.json", 100);
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().starts_with("request failed: error sending request for https://nowhere.tamsel.test/"))
        << got.error();
}

} // namespace
} // namespace tamsel::integrity
