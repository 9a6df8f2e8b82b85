// Reading the news feed and the wiki's recent-changes reply: what is kept, in which
// order and shape, and which faults fail the whole document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/news/news.hpp"
#include "commands/wiki/wiki.hpp"

namespace tamsel {
namespace {

// Builds one feed element with the three members every item needs, each value ending in n; `extra`
// is pasted in before the closing brace, so it must start with a comma. For example, item(2) gives
// {"title":"T2","date":"D2","body":"B2"}.
std::string item(int n, const std::string& extra = "") {
    const std::string s = std::to_string(n);
    return R"({"title":"T)" + s + R"(","date":"D)" + s + R"(","body":"B)" + s + "\"" + extra + "}";
}

// Builds a JSON array of `count` items numbered from 1, with the element at position `faulty`
// replaced verbatim by `fault`. Numbering starts at 1, so the default `faulty` of 0 replaces
// nothing; feed(2, 2, "null") gives [item(1),null].
std::string feed(int count, int faulty = 0, const std::string& fault = "") {
    std::string text = "[";
    for (int n = 1; n <= count; ++n) {
        if (n > 1)
            text += ",";
        text += n == faulty ? fault : item(n);
    }
    return text + "]";
}

// Fifty-one items go in and fifty come out, with titles T1 to T50 in that order. This shows that
// the feed order is kept and that everything past the fiftieth item is dropped.
TEST(NewsFeed, KeepsTheFirstFiftyInFeedOrderWithFiveMembersEach) {
    const auto items = news::parse_news_feed(feed(51));
    ASSERT_TRUE(items) << items.error();
    ASSERT_EQ(items->size(), 50u);
    for (int n = 1; n <= 50; ++n)
        EXPECT_EQ((*items)[n - 1].title, "T" + std::to_string(n));

    // Optional members left out come back empty; unknown ones are dropped, also null ones.
    const auto one = news::parse_news_feed(
        " \n[" + item(1, R"(,"author":null,"tags":[1,{"x":2}],"image_url":"https://c/p.png")") + "]\t\n");
    // Leading and trailing whitespace around the array is accepted.
    ASSERT_TRUE(one) << one.error();
    // The serialised item has its members in a fixed order: title, date, body, image_url, body_md.
    // An absent body_md is written as an empty string.
    EXPECT_EQ(news::to_json(*one).dump(),
              R"([{"title":"T1","date":"D1","body":"B1","image_url":"https://c/p.png","body_md":""}])");
    // An empty list serialises to an empty array, not to null.
    EXPECT_EQ(news::to_json(std::vector<news::NewsItem>{}).dump(), "[]");
}

// Each document must be rejected with a message that contains the expected text and a position ("
// at line "). For the empty document the expected text is empty, which matches any message, so
// only the position is checked.
TEST(NewsFeed, OneUnreadableItemAnywhereFailsTheWholeFeed) {
    struct Case {
        const char* what;
        std::string document;
        std::string error;
    };
    // The fault at item 55 of 60 lies beyond the fifty items that are kept, yet it still fails the
    // feed. Every element is therefore read before the cap is applied.
    const std::vector<Case> cases = {
        {"the 55th of 60 without a title", feed(60, 55, R"({"date":"d","body":"b"})"),
         "missing field `title`"},
        {"a null picture address", feed(3, 2, R"({"title":"t","date":"d","body":"b","image_url":null})"),
         "invalid type: null, expected a string"},
        {"a null text in the format", feed(1, 1, R"({"title":"t","date":"d","body":"b","body_md":null})"),
         "invalid type: null, expected a string"},
        {"a number for a date", feed(2, 1, R"({"title":"t","date":2024,"body":"b"})"),
         "invalid type: integer `2024`, expected a string"},
        {"a member given twice", feed(2, 2, R"({"title":"t","title":"u","date":"d","body":"b"})"),
         "duplicate field `title`"},
        {"an element that is a string", feed(2, 2, R"("news")"), "expected struct NewsItem"},
        {"an element that is null", feed(2, 1, "null"), "expected struct NewsItem"},
        {"an element written as an array", feed(1, 1, R"(["t","d","b"])"), "expected struct NewsItem"},
        {"a feed wrapped in an object", "{\"items\":" + feed(2) + "}",
         "invalid type: map, expected a sequence"},
        {"text after the array", feed(1) + " x", "trailing characters"},
        {"a second array", feed(1) + feed(1), "trailing characters"},
        {"no document at all", "", ""},
    };
    for (const Case& c : cases) {
        const auto items = news::parse_news_feed(c.document);
        ASSERT_FALSE(items) << c.what;
        EXPECT_NE(items.error().find(c.error), std::string::npos) << c.what << ": " << items.error();
        EXPECT_NE(items.error().find(" at line "), std::string::npos) << c.what << ": " << items.error();
    }
    // An empty array is a valid feed and gives no items; value() would throw if it were reported
    // as an error.
    EXPECT_TRUE(news::parse_news_feed("[]").value().empty());
}

// Builds one wiki page with a slug and a title numbered n. By default it carries a category;
// passing "" leaves the category out.
std::string page(int n, const std::string& extra = R"(,"category":"Lore")") {
    const std::string s = std::to_string(n);
    return R"({"slug":"s)" + s + R"(","title":"Page )" + s + "\"" + extra + "}";
}

// Twelve pages go in and only the first five come out, reduced to title, description (taken from
// summary) and an always-empty image_url. The members slug, category, updatedAt and views do not
// appear.
TEST(WikiReply, GivesTheFirstFivePagesAsTitleAndSummaryWithoutPicture) {
    std::string pages;
    for (int n = 1; n <= 12; ++n)
        pages += (n > 1 ? "," : "") + page(n, R"(,"category":"Lore","summary":"Sum )" + std::to_string(n) +
                                                  R"(","updatedAt":"2026-01-01","views":3)");
    // Spaces around the object and an extra "total" member do not stop the reply from parsing.
    const auto updates = wiki::parse_recent_changes(R"( {"total":12,"pages":[)" + pages + "]} ");
    ASSERT_TRUE(updates) << updates.error();
    ASSERT_EQ(updates->size(), 5u);
    EXPECT_EQ(wiki::to_json((*updates)[4]).dump(),
              R"({"title":"Page 5","description":"Sum 5","image_url":""})");

    // A page without a summary gives an empty description.
    const auto bare = wiki::parse_recent_changes(R"({"pages":[)" + page(1) + "]}");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(wiki::to_json(*bare).dump(), R"([{"title":"Page 1","description":"","image_url":""}])");
    EXPECT_TRUE(wiki::parse_recent_changes(R"({"pages":[]})").value().empty());
}

// A fault in the ninth page fails the reply even though only five pages are returned, so every
// page is validated. The cases here check only that parsing fails, not the message.
TEST(WikiReply, AnyFaultFailsTheWholeReply) {
    std::string nine;
    for (int n = 1; n <= 9; ++n)
        nine += (n > 1 ? "," : "") + (n == 9 ? page(9, "") : page(n));
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"the ninth page without a category", R"({"pages":[)" + nine + "]}"},
        {"no pages", R"({"items":[]})"},
        {"pages not an array", R"({"pages":{"a":1}})"},
        {"pages given twice", R"({"pages":[],"pages":[]})"},
        {"a null summary", R"({"pages":[)" + page(1, R"(,"category":"c","summary":null)") + "]}"},
        {"a number for updatedAt", R"({"pages":[)" + page(1, R"(,"category":"c","updatedAt":5)") + "]}"},
        {"a page that is a string", R"({"pages":["x"]})"},
        {"a top level array", R"([{"pages":[]}])"},
        {"text after the object", R"({"pages":[]} [])"},
    };
    for (const auto& [what, document] : cases)
        EXPECT_FALSE(wiki::parse_recent_changes(document)) << what;
}

// A "?" is added when the base has none; otherwise "&" is added. This holds even when the base
// ends in "?" or the "?" sits after a "#". Counts above twenty are lowered to twenty, so 21 gives
// limit=20.
TEST(WikiRequest, AppendsTheCountWithTheRightSeparatorAndCapsItAtTwenty) {
    struct Case {
        const char* base;
        std::size_t count;
        const char* url;
    };
    for (const Case& c : {
             Case{"https://www.example.test/wiki/api/recent", 5,
                  "https://www.example.test/wiki/api/recent?limit=5"},
             Case{"https://www.example.test/api?lang=en", 5, "https://www.example.test/api?lang=en&limit=5"},
             Case{"https://www.example.test/api?", 5, "https://www.example.test/api?&limit=5"},
             Case{"https://www.example.test/a#x?y", 5, "https://www.example.test/a#x?y&limit=5"},
             Case{"https://www.example.test/api", 20, "https://www.example.test/api?limit=20"},
             Case{"https://www.example.test/api", 21, "https://www.example.test/api?limit=20"},
         }) {
        EXPECT_EQ(wiki::recent_changes_url(c.base, c.count), c.url) << c.base << " " << c.count;
    }
}

} // namespace
} // namespace tamsel
