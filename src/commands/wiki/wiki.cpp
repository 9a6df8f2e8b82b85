/*
 * Builds the recent-changes address from the settings and rejects it if its host is not an allowed
 * API host. It then fetches the reply, bounded by kReplyCap, and parses it into WikiUpdate items
 * that the to_json overloads turn into the page's list. Each step's failure ends get_wiki_updates
 * with an empty list.
 */
#include "commands/wiki/wiki.hpp"

#include <algorithm>

#include "commands/integrity/fetch.hpp"
#include "config/config.hpp"
#include "net/endpoints.hpp"
#include "net/url_policy.hpp"
#include "util/json_record.hpp"

namespace tamsel::wiki {

nlohmann::ordered_json to_json(const WikiUpdate& update) {
    nlohmann::ordered_json j;
    j["title"] = update.title;
    j["description"] = update.description;
    j["image_url"] = update.image_url;
    return j;
}

nlohmann::ordered_json to_json(const std::vector<WikiUpdate>& updates) {
    // Starting from array() makes an empty vector serialize as [] rather than null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const WikiUpdate& update : updates)
        list.push_back(to_json(update));
    return list;
}

std::string recent_changes_url(std::string_view base, std::size_t count) {
    const char* separator = base.find('?') != std::string_view::npos ? "&" : "?";
    return std::string(base) + separator + "limit=" + std::to_string(std::min(count, kMaxRequestCount));
}

std::expected<std::vector<WikiUpdate>, std::string> parse_recent_changes(std::string_view document) {
    std::vector<WikiUpdate> updates;
    // Runs once per element of `pages`; slug, category and updatedAt are read only so that their
    // types are checked, and are then dropped.
    const auto read_page = [&updates](const json::Value& element) -> std::expected<void, std::string> {
        std::string slug, title, category, summary, updated_at;
        json::Record page("struct RecentPage");
        page.required("slug", json::read_string(slug))
            .required("title", json::read_string(title))
            .required("category", json::read_string(category))
            .optional("summary", json::read_string(summary))
            .optional("updatedAt", json::read_string(updated_at));
        if (auto read = page.read(element); !read)
            return read;
        // Every page is read, so a fault past the fifth still fails the reply.
        if (updates.size() < kPageCount)
            updates.push_back({std::move(title), std::move(summary), ""});
        return {};
    };
    json::Record reply("struct RecentChangesResponse");
    reply.required("pages", json::read_array(read_page));
    if (auto read = json::read_document(document, reply); !read)
        return std::unexpected(read.error());
    return updates;
}

std::vector<WikiUpdate> get_wiki_updates(net::HttpTimeouts timeouts) {
    const config::LauncherConfig settings = config::load_config();
    const std::string url = recent_changes_url(settings.wiki_api_url, kPageCount);
    // The page cannot tell an unreachable wiki from a quiet one: every fault is an
    // empty list, and its text is dropped here.
    if (!net::parse_allowed_url(url, net::allowed_api_hosts()))
        return {};
    auto client = net::make_http_client(net::allowed_api_hosts(), timeouts);
    if (!client)
        return {};
    auto document = integrity::fetch_limited(**client, url, kReplyCap);
    if (!document)
        return {};
    auto updates = parse_recent_changes(*document);
    if (!updates)
        return {};
    return std::move(*updates);
}

} // namespace tamsel::wiki
