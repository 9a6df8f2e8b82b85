/*
 * Turns the remote news feed into NewsItem values and those back into ordered JSON for the caller.
 * get_news loads the settings and checks the feed URL against the content host list. It then
 * fetches at most kFeedCap bytes with a client bound to that same list and hands the text to
 * parse_news_feed. That function reads each element as a strict record and keeps the first
 * kMaxItems.
 */
#include "commands/news/news.hpp"

#include "commands/integrity/fetch.hpp"
#include "config/config.hpp"
#include "net/endpoints.hpp"
#include "net/url_policy.hpp"
#include "util/json_record.hpp"

namespace tamsel::news {

nlohmann::ordered_json to_json(const NewsItem& item) {
    // ordered_json keeps insertion order, so the keys come out in the order they are set here.
    nlohmann::ordered_json j;
    j["title"] = item.title;
    j["date"] = item.date;
    j["body"] = item.body;
    j["image_url"] = item.image_url;
    j["body_md"] = item.body_md;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<NewsItem>& items) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const NewsItem& item : items)
        list.push_back(to_json(item));
    return list;
}

std::expected<std::vector<NewsItem>, std::string> parse_news_feed(std::string_view document) {
    auto tree = json::parse(document);
    if (!tree)
        return std::unexpected(tree.error());
    if (tree->kind != json::Value::Kind::Array)
        return std::unexpected(json::invalid_type(*tree, "a sequence"));

    // Every item is read before the list is cut, so a fault past the cut still fails
    // the feed; only the kept ones are stored.
    std::vector<NewsItem> items;
    for (const json::Value& element : tree->items) {
        NewsItem item;
        // Each element gets a fresh item and record, so the readers fill only this element's
        // fields. Optional members that are absent keep their empty default.
        json::Record record("struct NewsItem");
        record.required("title", json::read_string(item.title))
            .required("date", json::read_string(item.date))
            .required("body", json::read_string(item.body))
            .optional("image_url", json::read_string(item.image_url))
            .optional("body_md", json::read_string(item.body_md));
        if (auto read = record.read(element); !read)
            return std::unexpected(read.error());
        if (items.size() < kMaxItems)
            items.push_back(std::move(item));
    }
    return items;
}

std::expected<std::vector<NewsItem>, std::string> get_news(net::HttpTimeouts timeouts) {
    const config::LauncherConfig settings = config::load_config();
    const std::string& url = settings.news_feed_url;
    // The parsed form only serves the check; the request goes to the setting's text.
    if (auto checked = net::parse_allowed_url(url, net::allowed_content_hosts()); !checked)
        return std::unexpected(checked.error());
    // The client is limited to the same host list that the URL was checked against.
    auto client = net::make_http_client(net::allowed_content_hosts(), timeouts);
    if (!client)
        return std::unexpected(client.error());

    auto document = integrity::fetch_limited(**client, url, kFeedCap);
    if (!document)
        return std::unexpected("failed to fetch news: " + document.error());
    auto items = parse_news_feed(*document);
    if (!items)
        return std::unexpected("failed to parse news feed: " + items.error());
    return items;
}

} // namespace tamsel::news
