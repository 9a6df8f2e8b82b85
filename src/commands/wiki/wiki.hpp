// The community view's list of recently changed wiki pages: the wiki's recent-changes
// API on the site host, asked for five pages. Towards the page it never fails: any
// fault gives an empty list, and nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.hpp"

namespace tamsel::wiki {

// Pages asked for and replied.
inline constexpr std::size_t kPageCount = 5;
// The API's own ceiling on the count the request may name.
inline constexpr std::size_t kMaxRequestCount = 20;
// The API's reply is read up to this many bytes.
inline constexpr std::uint64_t kReplyCap = 524'288;

// One changed page as the page receives it. `image_url` is always empty: no address is
// made from the page's slug or from anything else of the reply.
struct WikiUpdate {
    std::string title;
    std::string description;
    std::string image_url;
};

// The three members in the order title, description, image_url.
nlohmann::ordered_json to_json(const WikiUpdate& update);
nlohmann::ordered_json to_json(const std::vector<WikiUpdate>& updates);

// `base` with "limit={count}" appended after "&" when it already holds a "?", else
// after "?"; a count above 20 is written as 20.
std::string recent_changes_url(std::string_view base, std::size_t count);

// Reads the API's reply (an object whose `pages` lists pages with the required texts
// `slug`, `title`, `category` and the optional texts `summary` and `updatedAt`) and
// makes the first five pages into items. Any fault anywhere fails the whole reply with
// the reader's description, also one in a page that would not be shown.
std::expected<std::vector<WikiUpdate>, std::string> parse_recent_changes(std::string_view document);

// The `get_wiki_updates` command: asks `wiki_api_url` from the settings for five pages
// under the site host's policy. An empty list for every failure. `timeouts` are only
// ever shortened by tests.
std::vector<WikiUpdate> get_wiki_updates(net::HttpTimeouts timeouts = {});

} // namespace tamsel::wiki
