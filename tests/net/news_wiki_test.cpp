// The news feed and the wiki's recent changes against real servers: nginx as the
// content host, the fault server as the site and for broken answers; the commands run
// through the dispatcher as the page calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/integrity/fetch.hpp"
#include "commands/news/news.hpp"
#include "commands/wiki/wiki.hpp"
#include "deployment.hpp"
#include "net/endpoints.hpp"
#include "support/command_fixture.hpp"
#include "world.hpp"

namespace tamsel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The hosts as plain strings, for routing and for building expected addresses.
const std::string kContent(deployment::kContentHost);
const std::string kSite(deployment::kSiteHost);

// One feed item numbered n; for n = 3 it dumps as {"body":"Body","date":"May 3","title":"Title
// 3"}, since nlohmann::json keeps its keys sorted.
std::string news_item(int n) {
    json item = {
        {"title", "Title " + std::to_string(n)}, {"date", "May " + std::to_string(n)}, {"body", "Body"}};
    return item.dump();
}

// A JSON array of `count` items joined by commas; a count of 0 gives "[]".
std::string news_feed(int count) {
    std::string text = "[";
    for (int n = 1; n <= count; ++n)
        text += (n > 1 ? "," : "") + news_item(n);
    return text + "]";
}

// A readable feed of exactly `size` bytes: one item, then blanks after the array.
std::string feed_of_size(std::size_t size) {
    // resize pads with blanks after the closing bracket, which the parser skips; a size below the
    // one-item feed's length would cut the JSON instead.
    std::string text = news_feed(1);
    text.resize(size, ' ');
    return text;
}

// A readable recent-changes reply of exactly `size` bytes.
std::string wiki_reply_of_size(std::size_t size) {
    // Padded with newlines after the closing brace, which the parser skips as whitespace.
    std::string text = R"({"pages":[{"slug":"a","title":"A","category":"c"}]})";
    text.resize(size, '\n');
    return text;
}

// News tests; the commands go through the dispatcher as the page calls them.
class NewsTest : public test::WorldTest {
protected:
    testing::CommandFixture commands;

    // The feed from the fault server, with the answers given for "/news.json".
    void script_feed(const json& answers) const {
        // Routes the content host to the fault server instead of nginx, so the scripted answers
        // are what the client reads.
        world().route(kContent, test::Server::Fault);
        world().script({{"/news.json", answers}});
    }
};

TEST_F(NewsTest, RepliesTheFirstFiftyItemsInFeedOrderWithTheirFiveMembers) {
    // The first item has the five members plus an extra one, in scrambled order, and 50 plain
    // items follow: 51 in all.
    json items = json::array();
    items.push_back({{"body_md", "**Hi**"},
                     {"extra", {1, 2}},
                     {"image_url", "https://" + kContent + "/news/a.png"},
                     {"body", "Hi"},
                     {"date", "Today"},
                     {"title", "First"}});
    for (int n = 2; n <= 51; ++n)
        items.push_back(json::parse(news_item(n)));
    // Served by nginx from the content folder.
    world().put("news.json", items.dump());

    const Reply reply = commands.call("get_news");
    ASSERT_TRUE(reply) << reply.error();
    // Only the first 50 of the 51 items come back.
    ASSERT_EQ(reply->size(), 50u);
    // Members come back in a fixed order, the extra member is dropped, and members missing from an
    // item come back as empty strings.
    EXPECT_EQ((*reply)[0].dump(), R"({"title":"First","date":"Today","body":"Hi","image_url":"https://)" +
                                      kContent + R"(/news/a.png","body_md":"**Hi**"})");
    EXPECT_EQ((*reply)[1].dump(),
              R"({"title":"Title 2","date":"May 2","body":"Body","image_url":"","body_md":""})");
    EXPECT_EQ((*reply)[49]["title"], "Title 50");

    // nginx saw exactly one plain GET for the feed.
    const auto requests = world().nginx_requests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request, "GET /news.json HTTP/1.1");

    // An empty array with blanks around it is a valid feed and gives an empty list.
    world().put("news.json", " [ ] \n");
    EXPECT_EQ(commands.call("get_news").value(), json::array());
}

TEST_F(NewsTest, TheCapIsInclusiveWhetherTheLengthIsAnnouncedOrNot) {
    // The text every framing must give for a body one byte over the cap.
    const std::string too_large = "failed to fetch news: response is larger than 1048576 bytes";
    struct Case {
        const char* what;
        const char* length; // "" for nginx with its Content-Length, else the fault server's framing
    };
    // Three framings: nginx with its Content-Length, the fault server chunked, and the fault
    // server reading until close.
    for (const Case& c : {Case{"announced", ""}, Case{"chunked", "chunked"}, Case{"until close", "none"}}) {
        // Each framing is tried at exactly the cap and at one byte over it.
        for (const std::size_t size : {news::kFeedCap, news::kFeedCap + 1}) {
            world().reset();
            const std::string body = feed_of_size(size);
            if (std::string(c.length).empty()) {
                world().put("news.json", body);
            } else {
                script_feed({{{"body", body}, {"length", c.length}}});
            }
            const auto items = news::get_news();
            // Exactly the cap is accepted and its one item read; one byte more is refused with the
            // same text whatever the framing.
            if (size == news::kFeedCap) {
                ASSERT_TRUE(items) << c.what << ": " << items.error();
                EXPECT_EQ(items->size(), 1u) << c.what;
            } else {
                ASSERT_FALSE(items) << c.what;
                EXPECT_EQ(items.error(), too_large) << c.what;
            }
        }
    }
}

TEST_F(NewsTest, EveryFailureRejectsTheCallWithItsText) {
    // A redirect target on a host outside the allowlist.
    const std::string other = "https://other.tamsel.test/news.json";
    struct Case {
        const char* what;
        json answers;
        std::string prefix;
    };
    // Each case gives only the error's prefix where the rest carries transport text or a position.
    // The 503 case scripts a good feed as a second answer that a retry would get, and the 404 case
    // sends a valid body that must still be refused. The 60-item feed is built from 54 items
    // without their closing bracket, one item lacking a title, then 5 items without their opening
    // bracket.
    const std::vector<Case> cases = {
        {"not found",
         {{{"status", 404}, {"body", news_feed(1)}}},
         "failed to fetch news: server returned 404 Not Found"},
        {"a server error",
         {{{"status", 503}}, {{"body", news_feed(1)}}},
         "failed to fetch news: server returned 503 Service Unavailable"},
        {"a redirect off the content host",
         {{{"status", 302}, {"headers", json::array({json::array({"Location", other})})}}},
         "failed to fetch news: request failed: "},
        {"a redirect to plain http",
         {{{"status", 301},
           {"headers", json::array({json::array({"Location", "http://" + kContent + "/n"})})}}},
         "failed to fetch news: request failed: "},
        {"a body that breaks off",
         {{{"body", news_feed(40)}, {"cut_after", 100}}},
         "failed to fetch news: download interrupted: "},
        {"no answer at all", {{{"drop", true}}}, "failed to fetch news: request failed: "},
        {"the 55th of 60 items without a title",
         {{{"body", news_feed(54).substr(0, news_feed(54).size() - 1) + "," + R"({"date":"d","body":"b"})" +
                        "," + news_feed(5).substr(1)}}},
         "failed to parse news feed: missing field `title` at line 1 column "},
        {"a feed wrapped in an object",
         {{{"body", "{\"news\":" + news_feed(2) + "}"}}},
         "failed to parse news feed: invalid type: map, expected a sequence at line 1 column "},
        {"a null picture address",
         {{{"body", R"([{"title":"t","date":"d","body":"b","image_url":null}])"}}},
         "failed to parse news feed: invalid type: null, expected a string at line 1 column "},
    };
    for (const Case& c : cases) {
        world().reset();
        script_feed(c.answers);
        const Reply reply = commands.call("get_news");
        // On an unexpected success the reply is printed.
        ASSERT_FALSE(reply) << c.what << ": " << reply->dump();
        EXPECT_TRUE(reply.error().starts_with(c.prefix)) << c.what << ": " << reply.error();
        // One request, no retry, and nothing sent to the other host.
        for (const auto& r : world().fault_requests())
            EXPECT_EQ(r.sni, kContent) << c.what;
        // Exactly one request per case: no retry after a failure.
        EXPECT_EQ(world().fault_requests().size(), 1u) << c.what;
    }
}

TEST_F(NewsTest, FollowsARedirectOnTheContentHostAndReadsASlowBodyWhole) {
    world().route(kContent, test::Server::Fault);
    // A relative redirect on the content host, whose target sends the feed in 40-byte chunks 30 ms
    // apart.
    world().script({{"/news.json",
                     {{{"status", 302}, {"headers", json::array({json::array({"Location", "/feeds/n"})})}}}},
                    {"/feeds/n", {{{"body", news_feed(3)}, {"chunk_size", 40}, {"chunk_delay_ms", 30}}}}});
    const auto items = news::get_news();
    ASSERT_TRUE(items) << items.error();
    EXPECT_EQ(items->size(), 3u);
    // The second request went to the redirect target.
    EXPECT_EQ(world().fault_requests().at(1).target, "/feeds/n");
}

TEST_F(NewsTest, ASilentServerEndsTheCallThroughTheClientTimeOuts) {
    // The body stops after 200 bytes for 20 seconds; the 3-second read time-out ends the call long
    // before the server resumes.
    script_feed({{{"body", news_feed(40)}, {"stall_after", 200}, {"stall_seconds", 20}}});
    const auto stalled = news::get_news({.connect = 15s, .read = 3s});
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(stalled.error().starts_with("failed to fetch news: download interrupted: "))
        << stalled.error();

    // A content host that never answers fails as a request, not as an interrupted download.
    world().route(kContent, test::Server::Silent);
    const auto silent = news::get_news({.connect = 1s, .read = 3s});
    ASSERT_FALSE(silent);
    EXPECT_TRUE(silent.error().starts_with("failed to fetch news: request failed: ")) << silent.error();
}

class WikiTest : public test::WorldTest {
protected:
    testing::CommandFixture commands;
};

TEST_F(WikiTest, AsksForFivePagesAndRepliesTheFirstFiveAsTitleAndSummary) {
    json pages = json::array();
    for (int n = 1; n <= 12; ++n) {
        json p = {
            {"slug", "p" + std::to_string(n)}, {"title", "Page " + std::to_string(n)}, {"category", "Lore"}};
        if (n != 2)
            p["summary"] = "Summary " + std::to_string(n);
        p["updatedAt"] = "2026-12-0" + std::to_string(n % 10);
        pages.push_back(p);
    }
    // The script key has no query, yet the request below carries "?limit=5" and still gets this
    // answer.
    world().script({{"/wiki/api/recent", {{{"body", json{{"pages", pages}}.dump()}}}}});

    const Reply reply = commands.call("get_wiki_updates");
    ASSERT_TRUE(reply) << reply.error();
    // Only the first five of the twelve pages; a summary becomes the description, the missing one
    // becomes "", and each image_url is empty.
    EXPECT_EQ(reply->dump(), R"([{"title":"Page 1","description":"Summary 1","image_url":""},)"
                             R"({"title":"Page 2","description":"","image_url":""},)"
                             R"({"title":"Page 3","description":"Summary 3","image_url":""},)"
                             R"({"title":"Page 4","description":"Summary 4","image_url":""},)"
                             R"({"title":"Page 5","description":"Summary 5","image_url":""}])");
    const auto requests = world().fault_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The wiki is asked on the site host with a limit of five.
    EXPECT_EQ(requests[0].sni, kSite);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/wiki/api/recent?limit=5");
}

TEST_F(WikiTest, EveryFailureGivesAnEmptyListAndTheCapIsInclusive) {
    const std::string one_page = R"({"pages":[{"slug":"a","title":"A","category":"c"}]})";
    struct Case {
        const char* what;
        json answers;
        std::size_t expected;
    };
    // Every failure still gives a successful reply, an empty list; a reply of exactly the cap is
    // read, in both framings, and one byte over gives nothing.
    const std::vector<Case> cases = {
        {"exactly the cap", {{{"body", wiki_reply_of_size(wiki::kReplyCap)}}}, 1},
        {"exactly the cap, chunked",
         {{{"body", wiki_reply_of_size(wiki::kReplyCap)}, {"length", "chunked"}}},
         1},
        {"one byte over", {{{"body", wiki_reply_of_size(wiki::kReplyCap + 1)}}}, 0},
        {"one byte over, chunked",
         {{{"body", wiki_reply_of_size(wiki::kReplyCap + 1)}, {"length", "chunked"}}},
         0},
        {"not found", {{{"status", 404}, {"body", one_page}}}, 0},
        {"a server error", {{{"status", 500}, {"body", one_page}}}, 0},
        {"a redirect off the site",
         {{{"status", 302},
           {"headers",
            json::array({json::array({"Location", "https://other.tamsel.test/wiki/api/recent"})})}}},
         0},
        {"a body that breaks off", {{{"body", wiki_reply_of_size(4000)}, {"cut_after", 100}}}, 0},
        {"a page without a category", {{{"body", R"({"pages":[{"slug":"a","title":"A"}]})"}}}, 0},
        {"no pages", {{{"body", R"({"pages":[]})"}}}, 0},
    };
    for (const Case& c : cases) {
        world().reset();
        world().script({{"/wiki/api/recent", c.answers}});
        const Reply reply = commands.call("get_wiki_updates");
        // Failures never surface as errors to the page.
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        EXPECT_EQ(reply->size(), c.expected) << c.what;
        // Exactly one request per case: no retry.
        EXPECT_EQ(world().fault_requests().size(), 1u) << c.what;
    }
    // A wiki that never answers: the client's time-outs end the call, still with a list.
    world().reset();
    // A site that never answers; the client's time-outs end the call and it still returns a list,
    // empty.
    world().route(kSite, test::Server::Silent);
    EXPECT_TRUE(wiki::get_wiki_updates({.connect = 1s, .read = 3s}).empty());
}

// What the running launcher shows in the test world: the world's own feed and wiki.
TEST_F(WikiTest, TheLocalDeploymentServesAFeedWithPicturesAndFiveWikiChanges) {
    const auto items = news::get_news();
    ASSERT_TRUE(items) << items.error();
    ASSERT_FALSE(items->empty());
    std::size_t pictures = 0;
    for (const news::NewsItem& item : *items) {
        // Items without a picture are skipped; only the others are fetched.
        if (item.image_url.empty())
            continue;
        ++pictures;
        const std::string prefix = "https://" + kContent + "/";
        // Every picture lives on the content host.
        ASSERT_TRUE(item.image_url.starts_with(prefix)) << item.image_url;
        // A client limited to the allowed content hosts, as the page's picture fetches would be.
        auto client = net::make_http_client(net::allowed_content_hosts());
        ASSERT_TRUE(client);
        // Each picture is read with a limit of 1,000,000 bytes.
        const auto picture = integrity::fetch_limited(**client, item.image_url, 1'000'000);
        ASSERT_TRUE(picture) << item.image_url << ": " << picture.error();
        // The PNG signature starts every picture.
        EXPECT_TRUE(picture->starts_with("\x89PNG")) << item.image_url;
    }
    // The deployment's feed has at least two pictures, and its wiki gives a full set of pages.
    EXPECT_GE(pictures, 2u);
    EXPECT_EQ(wiki::get_wiki_updates().size(), wiki::kPageCount);
}

} // namespace
} // namespace tamsel
