// The world itself, as later tests rely on it: a host moved to the fault server, file
// answers that honour Range, and counted answers.
#include <gtest/gtest.h>

#include <string>

#include "deployment.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "world.hpp"

namespace tamsel::test {
namespace {

using nlohmann::json;

class WorldSelfTest : public WorldTest {};

TEST_F(WorldSelfTest, ContentHostCanBeMovedToTheFaultServer) {
    world().put("files/a.bin", "0123456789");
    world().route(deployment::kContentHost, Server::Fault);
    // The script serves two 503 answers (times 2), then the file cut after 4 bytes, then the file
    // honouring Range.
    world().script({{"/files/a.bin",
                     {{{"status", 503}, {"times", 2}},
                      {{"file", "files/a.bin"}, {"cut_after", 4}},
                      {{"file", "files/a.bin"}}}}});
    auto client = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(client);
    const std::string url = "https://" + std::string(deployment::kContentHost) + "/files/a.bin";
    struct Step {
        const char* range;
        int status; // 0: the body broke off
        std::string body;
        const char* content_range;
    } steps[] = {
        {nullptr, 503, "", nullptr},          {nullptr, 503, "", nullptr},
        {nullptr, 0, "0123", nullptr},        {"bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
    };
    for (const auto& s : steps) {
        net::HttpRequest request{.url = url};
        if (s.range)
            request.headers.push_back({"Range", s.range});
        std::string body;
        // The body callback returns true to keep receiving; the pieces are collected so that a cut
        // body can be checked too.
        auto got = (*client)->send(request, {}, [&](std::string_view piece) {
            body.append(piece);
            return true;
        });
        if (s.status == 0) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().kind, net::HttpErrorKind::BodyBroken);
        } else {
            ASSERT_TRUE(got) << got.error().text;
            EXPECT_EQ(got->status, s.status);
            EXPECT_EQ(got->header("content-range").value_or(""), s.content_range ? s.content_range : "");
        }
        EXPECT_EQ(body, s.body);
    }
    // All five answers came from the fault server and none from nginx.
    EXPECT_EQ(world().fault_requests().size(), 5u);
    EXPECT_TRUE(world().nginx_requests().empty());

    // reset() routes the content host back to nginx and clears the content, so the file is put
    // again.
    world().reset();
    world().put("files/a.bin", "0123456789");
    // A new client resolves the name afresh.
    auto fresh = net::make_http_client(net::allowed_content_hosts());
    ASSERT_TRUE(fresh);
    auto back = (*fresh)->send({.url = url});
    ASSERT_TRUE(back) << back.error().text;
    // The fresh client's request reached nginx, so routing follows the reset.
    EXPECT_EQ(world().nginx_requests(1).size(), 1u);
}

} // namespace
} // namespace tamsel::test
