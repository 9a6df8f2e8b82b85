// The home view's news list: the service's news feed, one JSON document on the content
// host, read whole with the strict record reader and cut to its first 50 items. Each
// call has its own settings copy and client; nothing is kept or logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace tamsel::news {

// The feed is read up to this many bytes; a larger one is refused.
inline constexpr std::uint64_t kFeedCap = 1'048'576;
// At most this many items are replied, the first ones of the feed.
inline constexpr std::size_t kMaxItems = 50;

// One news entry. `image_url` and `body_md` are empty when the feed leaves them out.
struct NewsItem {
    std::string title;
    std::string date; // free text, shown as the feed writes it
    std::string body;
    std::string image_url;
    std::string body_md;
};

// The five members in the order title, date, body, image_url, body_md.
nlohmann::ordered_json to_json(const NewsItem& item);
nlohmann::ordered_json to_json(const std::vector<NewsItem>& items);

// Reads a whole feed document (a JSON array of item objects) and keeps its first 50
// items. One unreadable item anywhere, also after the fiftieth, fails the document:
// a missing required member, a member given twice, a value that is not a string (null
// included), an element that is not an object, a top level that is not an array, or
// text after it. Fails with the reader's description, which names line and column.
std::expected<std::vector<NewsItem>, std::string> parse_news_feed(std::string_view document);

// The `get_news` command: fetches `news_feed_url` from the settings under the content
// host's policy and reads it. Fails with the URL check's or the client's text
// unchanged, "failed to fetch news: {}" (the bounded fetch's text) or "failed to parse
// news feed: {}". `timeouts` are only ever shortened by tests.
std::expected<std::vector<NewsItem>, std::string> get_news(net::HttpTimeouts timeouts = {});

} // namespace tamsel::news
