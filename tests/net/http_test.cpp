// The HTTP client against real servers over TLS: nginx as the content host and the
// scripted fault server as the site host.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "deployment.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "world.hpp"

namespace tamsel::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Server;

const std::string kSite(deployment::kSiteHost);
const std::string kContent(deployment::kContentHost);

// Both helpers build https URLs on the default port; the path is expected to start with "/".
std::string site_url(std::string_view path) {
    return "https://" + kSite + std::string(path);
}
std::string content_url(std::string_view path) {
    return "https://" + kContent + std::string(path);
}

// The result starts as a NotSent error, so a Received whose send never assigned it cannot pass for
// a success. pieces counts the body handler's calls, and elapsed covers the whole send, redirects
// included.
struct Received {
    std::expected<HttpResponseHead, HttpError> result =
        std::unexpected(HttpError{HttpErrorKind::NotSent, ""});
    std::string body;
    int pieces = 0;
    std::chrono::milliseconds elapsed{};
};

// No head handler is given, and the body handler always returns true, so the whole body is read
// unless the transport fails.
Received send(HttpClient& client, HttpRequest request) {
    Received r;
    const auto start = std::chrono::steady_clock::now();
    r.result = client.send(request, {}, [&](std::string_view piece) {
        r.body.append(piece);
        ++r.pieces;
        return true;
    });
    r.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

// Throwing on a failed build stops the test at set-up instead of turning into a send failure that
// some case expects.
std::unique_ptr<HttpClient> client_for(HostList allowed, HttpTimeouts timeouts = {}) {
    auto client = make_http_client(allowed, timeouts);
    if (!client)
        throw std::runtime_error(client.error());
    return std::move(*client);
}

// A fault-server header list: [name, value] pairs in order (a JSON object would sort them).
json header_list(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    json list = json::array();
    for (const auto& [name, value] : pairs)
        list.push_back(json::array({name, value}));
    return list;
}

// The answer carries a status, a single Location header and a short body; the default status is
// 302.
json redirect_to(std::string location, int status = 302) {
    return json::array(
        {{{"status", status}, {"headers", header_list({{"Location", location}})}, {"body", "moved"}}});
}

class HttpClientTest : public test::WorldTest {};

// The head must keep the headers in the order sent and keep duplicates, while lookup ignores case
// and returns the first match, "a" rather than "again". The fill repeats, so the body starts with
// "012345678901", and 5000 bytes sent in 1000-byte chunks 20 ms apart must reach the handler in
// more than one piece.
TEST_F(HttpClientTest, StreamsStatusHeadersInOrderAndBodyInPieces) {
    world().script({{"/feed",
                     {{{"status", 201},
                       {"headers", header_list({{"X-Second", "b"}, {"X-First", "a"}, {"x-first", "again"}})},
                       {"body_size", 5000},
                       {"fill", "0123456789"},
                       {"chunk_size", 1000},
                       {"chunk_delay_ms", 20}}}}});
    auto client = client_for(allowed_api_hosts());
    auto r = send(*client, {.url = site_url("/feed")});
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(r.result->status, 201);
    EXPECT_EQ(r.result->url, site_url("/feed"));
    // content_length() below shows the head also carries a length header beyond the three scripted
    // ones, so only a lower bound on the count is checked.
    ASSERT_GE(r.result->headers.size(), 3u);
    EXPECT_EQ(r.result->headers[0].name, "X-Second");
    EXPECT_EQ(r.result->headers[1].name, "X-First");
    EXPECT_EQ(r.result->header("x-FIRST"), "a");
    EXPECT_EQ(r.result->content_length(), 5000u);
    ASSERT_EQ(r.body.size(), 5000u);
    EXPECT_EQ(r.body.substr(0, 12), "012345678901");
    EXPECT_GT(r.pieces, 1);
}

TEST_F(HttpClientTest, ServesTheContentHostsFilesWithRanges) {
    world().put("files/a.bin", "abcdefghij");
    auto client = client_for(allowed_content_hosts());
    struct Case {
        const char* what;
        std::string path;
        std::optional<std::string> range;
        int status;
        std::string body;
        std::optional<std::string> content_range;
    } cases[] = {
        {"whole file", "/files/a.bin", {}, 200, "abcdefghij", {}},
        {"tail from a range", "/files/a.bin", "bytes=4-", 206, "efghij", "bytes 4-9/10"},
        {"range past the end", "/files/a.bin", "bytes=10-", 416, "", "bytes */10"},
        {"server ignoring ranges", "/norange/files/a.bin", "bytes=4-", 200, "abcdefghij", {}},
        {"missing file", "/files/none", {}, 404, "", {}},
    };
    for (const auto& c : cases) {
        HttpRequest request{.url = content_url(c.path)};
        if (c.range)
            request.headers.push_back({"Range", *c.range});
        auto r = send(*client, request);
        ASSERT_TRUE(r.result) << c.what << ": " << r.result.error().text;
        EXPECT_EQ(r.result->status, c.status) << c.what;
        // The bodies of the 404 and 416 answers are not compared.
        if (c.status != 404 && c.status != 416) {
            EXPECT_EQ(r.body, c.body) << c.what;
        }
        EXPECT_EQ(r.result->header("content-range"), c.content_range) << c.what;
    }
}

// The fault server records each request, including its TLS server name. Host is added for the
// caller, but Accept-Encoding and User-Agent are not.
TEST_F(HttpClientTest, SendsOnlyWhatTheCallerAsksPlusTheTransportDefaults) {
    world().script({{"/api/auth/login", {{{"status", 200}, {"body", "{}"}}}}});
    auto client = client_for(allowed_api_hosts());
    auto r = send(*client, {.method = "POST",
                            .url = site_url("/api/auth/login"),
                            .headers = {{"Content-Type", "application/json"}, {"X-Tamsel-Test", "1"}},
                            .body = R"({"password":"p","username":"u"})"});
    ASSERT_TRUE(r.result) << r.result.error().text;
    auto got = world().fault_requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/api/auth/login");
    EXPECT_EQ(got[0].sni, kSite);
    EXPECT_EQ(got[0].body, R"({"password":"p","username":"u"})");
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    EXPECT_EQ(got[0].header("x-tamsel-test"), "1");
    EXPECT_EQ(got[0].header("host"), kSite);
    EXPECT_FALSE(got[0].header("accept-encoding"));
    EXPECT_FALSE(got[0].header("user-agent"));
}

// Relative Locations resolve against the current URL: "r4" from /r3 gives /r4, and "/r5?x=1" keeps
// its query. The fifth redirect fails, and its error names the URL that sent it (/r5), so /r6 is
// never asked for. A refused target is never requested, so only /r1 shows up in those cases, and a
// 3xx answer without Location is returned as the final answer.
TEST_F(HttpClientTest, FollowsAtMostFourRedirectsUnderThePolicy) {
    struct Case {
        const char* what;
        json routes;
        std::optional<HttpErrorKind> failure; // nullopt: success
        std::string text;                     // the final URL, or a part of the error text
        std::vector<std::string> requested;   // targets the fault server saw, in order
    } cases[] = {
        {"four redirects reach the fifth URL",
         {{"/r1", redirect_to("/r2", 301)},
          {"/r2", redirect_to(site_url("/r3"), 302)},
          {"/r3", redirect_to("r4", 307)},
          {"/r4", redirect_to("/r5?x=1", 308)},
          {"/r5", {{{"body", "end"}}}}},
         {},
         site_url("/r5?x=1"),
         {"/r1", "/r2", "/r3", "/r4", "/r5?x=1"}},
        {"a fifth redirect fails even to an allowed URL",
         {{"/r1", redirect_to("/r2")},
          {"/r2", redirect_to("/r3")},
          {"/r3", redirect_to("/r4")},
          {"/r4", redirect_to("/r5")},
          {"/r5", redirect_to("/r6")},
          {"/r6", {{{"body", "never"}}}}},
         HttpErrorKind::TooManyRedirects,
         "error following redirect for " + site_url("/r5") + ": too many redirects",
         {"/r1", "/r2", "/r3", "/r4", "/r5"}},
        {"another host is never asked",
         {{"/r1", redirect_to("https://other.tamsel.test/r2")}, {"/r2", {{{"body", "never"}}}}},
         HttpErrorKind::RedirectBlocked,
         "error following redirect for " + site_url("/r1") +
             ": redirect blocked: refusing URL on host not in the allowlist: other.tamsel.test",
         {"/r1"}},
        {"plain http on the same host is never asked",
         {{"/r1", redirect_to("http://" + kSite + ":443/r2")}, {"/r2", {{{"body", "never"}}}}},
         HttpErrorKind::RedirectBlocked,
         "redirect blocked: refusing non-https URL: http://" + kSite + ":443/r2",
         {"/r1"}},
        {"another port is never asked",
         {{"/r1", redirect_to("https://" + kSite + ":8443/r2")}},
         HttpErrorKind::RedirectBlocked,
         "redirect blocked: refusing URL with non-standard port: https://" + kSite + ":8443/r2",
         {"/r1"}},
        {"a redirect without Location is the final answer",
         {{"/r1", {{{"status", 302}, {"body", "no location"}}}}},
         {},
         site_url("/r1"),
         {"/r1"}},
    };
    for (const auto& c : cases) {
        world().reset();
        world().script(c.routes);
        auto client = client_for(allowed_api_hosts());
        auto r = send(*client, {.url = site_url("/r1")});
        if (!c.failure) {
            ASSERT_TRUE(r.result) << c.what << ": " << r.result.error().text;
            EXPECT_EQ(r.result->url, c.text) << c.what;
        } else {
            ASSERT_FALSE(r.result) << c.what;
            EXPECT_EQ(r.result.error().kind, *c.failure) << c.what;
            EXPECT_NE(r.result.error().text.find(c.text), std::string::npos)
                << c.what << ": " << r.result.error().text;
        }
        // Every recorded request must carry the site's server name, so no hop was sent anywhere
        // else.
        std::vector<std::string> requested;
        for (const auto& got : world().fault_requests()) {
            EXPECT_EQ(got.sni, kSite) << c.what;
            requested.push_back(got.target);
        }
        EXPECT_EQ(requested, c.requested) << c.what;
    }
}

// After 301, 302 or 303 the next request is a GET with no body and no Content-Type; after 307 or
// 308 the method, body and Content-Type are sent again. Any other header, such as X-Kept, is kept
// in every case.
TEST_F(HttpClientTest, RedirectedPostBecomesGetExceptAfter307And308) {
    struct Case {
        int status;
        const char* method;
        const char* body;
        bool content_type;
    } cases[] = {
        {301, "GET", "", false},    {302, "GET", "", false},    {303, "GET", "", false},
        {307, "POST", "u=1", true}, {308, "POST", "u=1", true},
    };
    for (const auto& c : cases) {
        world().reset();
        world().script({{"/login", redirect_to("/again", c.status)}, {"/again", {{{"body", "ok"}}}}});
        auto client = client_for(allowed_api_hosts());
        auto r = send(*client, {.method = "POST",
                                .url = site_url("/login"),
                                .headers = {{"Content-Type", "text/plain"}, {"X-Kept", "yes"}},
                                .body = "u=1"});
        ASSERT_TRUE(r.result) << c.status << ": " << r.result.error().text;
        auto got = world().fault_requests();
        ASSERT_EQ(got.size(), 2u) << c.status;
        EXPECT_EQ(got[1].method, c.method) << c.status;
        EXPECT_EQ(got[1].body, c.body) << c.status;
        EXPECT_EQ(got[1].header("content-type").has_value(), c.content_type) << c.status;
        EXPECT_EQ(got[1].header("x-kept"), "yes") << c.status;
    }
}

// The http URL keeps port 443, so only its scheme differs from an allowed one. Every case must
// fail as NotSent, and the fault server must count no connection at all.
TEST_F(HttpClientTest, RefusesWhatIsNotHttpsWithoutConnecting) {
    auto client = client_for(allowed_api_hosts());
    struct Case {
        std::string url;
        std::string text;
    } cases[] = {
        {"http://" + kSite + ":443/x", "URL scheme is not allowed: http://" + kSite + ":443/x"},
        {"ftp://" + kSite + "/x", "URL scheme is not allowed"},
        {"no scheme", "invalid URL \"no scheme\": relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto r = send(*client, {.url = c.url});
        ASSERT_FALSE(r.result) << c.url;
        EXPECT_EQ(r.result.error().kind, HttpErrorKind::NotSent) << c.url;
        EXPECT_NE(r.result.error().text.find(c.text), std::string::npos) << r.result.error().text;
    }
    EXPECT_EQ(world().fault_connections(), 0);
}

// A failure before any head arrives is NoAnswer, whether it happens at name lookup, connect, TLS
// or while waiting for the head. A failure once the head has arrived is BodyBroken, including a
// body shorter than its announced 200 bytes.
TEST_F(HttpClientTest, TellsNoAnswerFromABodyThatBrokeOff) {
    // Only the cases about a time-out get short ones, so a busy machine cannot turn the
    // others into time-outs.
    const HttpTimeouts patient{.connect = 10s, .read = 10s};
    const HttpTimeouts short_connect{.connect = 300ms, .read = 10s};
    // Long enough for a TLS set-up on a loaded machine, short against the stalls below.
    const HttpTimeouts short_read{.connect = 10s, .read = 4s};
    struct Case {
        const char* what;
        std::string url;
        json answer;
        HttpTimeouts timeouts;
        HttpErrorKind kind;
        std::string text;
    } cases[] = {
        {"handshake never answered",
         "https://silent.tamsel.test/x",
         {},
         short_connect,
         HttpErrorKind::NoAnswer,
         "error sending request for https://silent.tamsel.test/x: "},
        {"name that does not resolve",
         "https://nowhere.tamsel.test/x",
         {},
         patient,
         HttpErrorKind::NoAnswer,
         "error sending request for https://nowhere.tamsel.test/x: "},
        {"nothing listening",
         "https://" + kSite + ":444/x",
         {},
         patient,
         HttpErrorKind::NoAnswer,
         "error sending request"},
        {"certificate for another name",
         "https://unlisted.tamsel.test/x",
         {},
         patient,
         HttpErrorKind::NoAnswer,
         "error sending request"},
        {"connection closed before the head",
         site_url("/x"),
         {{"drop", true}},
         patient,
         HttpErrorKind::NoAnswer,
         "error sending request"},
        {"head never sent",
         site_url("/x"),
         {{"stall_head", 60}},
         short_read,
         HttpErrorKind::NoAnswer,
         "no answer within 4 seconds"},
        {"body cut",
         site_url("/x"),
         {{"body_size", 1000}, {"cut_after", 300}},
         patient,
         HttpErrorKind::BodyBroken,
         "error reading the response body: "},
        {"body shorter than announced",
         site_url("/x"),
         {{"body_size", 100}, {"length", 200}},
         patient,
         HttpErrorKind::BodyBroken,
         "error reading the response body: "},
        {"body stalls",
         site_url("/x"),
         {{"body_size", 1000}, {"stall_after", 10}, {"stall_seconds", 60}},
         short_read,
         HttpErrorKind::BodyBroken,
         "error reading the response body: no data for 4 seconds"},
    };
    for (const auto& c : cases) {
        world().reset();
        // A null answer scripts nothing; those cases fail before any scripted path could be
        // reached.
        if (!c.answer.is_null())
            world().script({{"/x", {c.answer}}});
        auto client = client_for(allowed_api_hosts(), c.timeouts);
        auto r = send(*client, {.url = c.url});
        ASSERT_FALSE(r.result) << c.what;
        EXPECT_EQ(r.result.error().kind, c.kind) << c.what << ": " << r.result.error().text;
        EXPECT_NE(r.result.error().text.find(c.text), std::string::npos)
            << c.what << ": " << r.result.error().text;
        // Far below the minute the stalls last, with room for a busy machine.
        EXPECT_LT(r.elapsed, 40s) << c.what;
    }
}

TEST_F(HttpClientTest, ReadTimeoutMeasuresIdlenessNotTheWholeTransfer) {
    // Fourteen pieces 500 ms apart: 6.5 s in all, longer than the read time-out, yet
    // never near 5 s without a byte even when a busy machine delays a piece by seconds.
    world().script({{"/slow", {{{"body_size", 1400}, {"chunk_size", 100}, {"chunk_delay_ms", 500}}}}});
    // The read time-out of 5 s sits between the 500 ms gap between pieces and the 6.5 s the whole
    // body takes.
    auto client = client_for(allowed_api_hosts(), {.connect = 10s, .read = 5s});
    auto r = send(*client, {.url = site_url("/slow")});
    ASSERT_TRUE(r.result) << r.result.error().text;
    EXPECT_EQ(r.body.size(), 1400u);
    EXPECT_GT(r.elapsed, 6s);
}

TEST_F(HttpClientTest, OverallLimitSpansRedirectsAndBody) {
    // Neither hop alone takes 5 s; together they do: the limit falls inside the body.
    // The body would take 16 s, so the end of the call tells the limit from the body's
    // end with room for a busy machine.
    world().script({{"/r1", json::array({{{"status", 302},
                                          {"headers", header_list({{"Location", "/r2"}})},
                                          {"stall_head", 2}}})},
                    {"/r2", {{{"body_size", 8000}, {"chunk_size", 100}, {"chunk_delay_ms", 200}}}}});
    auto client = client_for(allowed_api_hosts());
    // The first hop holds its head for 2 s. The second sends 80 pieces of 100 bytes 200 ms apart,
    // which takes 16 s, so the 5 s limit runs out inside the body and the error is BodyBroken. The
    // read time-out is never reached, since a piece arrives every 200 ms.
    auto r = send(*client, {.url = site_url("/r1"), .total_limit = 5000ms});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, HttpErrorKind::BodyBroken) << r.result.error().text;
    EXPECT_NE(r.result.error().text.find("no complete answer within 5 seconds"), std::string::npos)
        << r.result.error().text;
    EXPECT_LT(r.elapsed, 12s);
    // Both hops were requested, so the limit did not cut the call short before the redirect was
    // followed.
    EXPECT_EQ(world().fault_requests().size(), 2u);
}

// Three requests from one client share one connection, and a second client opens its own, so four
// requests use two connections. On the content host, the third request runs on the first one's
// connection and is that connection's third request.
TEST_F(HttpClientTest, OneClientReusesItsConnection) {
    world().script({{"/a", {{{"body", "one"}}}}, {"/b", {{{"body", "two"}}}}});
    world().put("a.txt", "content");
    auto first = client_for(allowed_api_hosts());
    for (const char* path : {"/a", "/b", "/a"})
        ASSERT_TRUE(send(*first, {.url = site_url(path)}).result);
    auto second = client_for(allowed_api_hosts());
    ASSERT_TRUE(send(*second, {.url = site_url("/a")}).result);
    auto got = world().fault_requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[1].connection, got[0].connection);
    EXPECT_EQ(got[2].connection, got[0].connection);
    EXPECT_NE(got[3].connection, got[0].connection);
    EXPECT_EQ(world().fault_connections(), 2);

    auto content = client_for(allowed_content_hosts());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send(*content, {.url = content_url("/a.txt")}).result);
    auto logged = world().nginx_requests(3);
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[2].connection, logged[0].connection);
    EXPECT_EQ(logged[2].connection_requests, 3);
}

TEST_F(HttpClientTest, HandlersMayStopTheRequest) {
    world().script({{"/x", {{{"body_size", 100000}, {"chunk_size", 1000}}}}});
    auto client = client_for(allowed_api_hosts());

    // The comma expression counts the call and then returns false, which stops the request at the
    // head.
    int heads = 0;
    // The body handler throws if it is ever called, so a body read after the stop would make the
    // test fail.
    auto at_head = client->send(
        {.url = site_url("/x")}, [&](const HttpResponseHead&) { return ++heads, false; },
        [](std::string_view) -> bool { throw std::logic_error("body read after stop"); });
    ASSERT_FALSE(at_head);
    EXPECT_EQ(at_head.error().kind, HttpErrorKind::Stopped);
    EXPECT_EQ(heads, 1);

    std::size_t seen = 0;
    auto in_body = client->send({.url = site_url("/x")}, {}, [&](std::string_view piece) {
        seen += piece.size();
        // Returning false once 3000 bytes have been seen stops the read long before all 100000
        // bytes arrive.
        return seen < 3000;
    });
    ASSERT_FALSE(in_body);
    EXPECT_EQ(in_body.error().kind, HttpErrorKind::Stopped);
    EXPECT_LT(seen, 100000u);

    // An exception from a handler comes out of send, not through the transport.
    EXPECT_THROW(client->send({.url = site_url("/x")}, {},
                              [](std::string_view) -> bool { throw std::logic_error("x"); }),
                 std::logic_error);
    // And the client still works afterwards.
    EXPECT_TRUE(send(*client, {.url = site_url("/x")}).result);
}

} // namespace
} // namespace tamsel::net
