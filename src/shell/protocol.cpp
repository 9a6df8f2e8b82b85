/*
 * Parses page messages into PageCall values and writes replies and events as compact JSON, with
 * small helpers for framework names, grants and rejection texts. A parse failure carries an id
 * only once a valid one has been read, so the caller can tell which failures can still be
 * answered.
 */
#include "shell/protocol.hpp"

#include <algorithm>
#include <limits>

namespace tamsel::shell {

using json = nlohmann::ordered_json;

std::expected<PageCall, BadMessage> parse_page_message(std::string_view text) {
    // With exceptions turned off, unparsable text yields a discarded value instead of throwing.
    json msg = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (msg.is_discarded() || !msg.is_object()) {
        return std::unexpected(BadMessage{std::nullopt, "malformed bridge message"});
    }
    auto id_it = msg.find("id");
    // Ids come from the bridge's counter; anything else is not our page's message.
    if (id_it == msg.end() || !id_it->is_number_integer() || id_it->get<std::int64_t>() <= 0) {
        return std::unexpected(BadMessage{std::nullopt, "malformed bridge message"});
    }
    PageCall call;
    call.id = id_it->get<std::int64_t>();
    auto cmd_it = msg.find("cmd");
    if (cmd_it == msg.end() || !cmd_it->is_string()) {
        return std::unexpected(BadMessage{call.id, "malformed bridge message: the command name is missing"});
    }
    call.cmd = cmd_it->get<std::string>();
    // An absent or null args leaves the default empty object. Any other JSON value, such as an
    // array or a number, is kept as it is.
    if (auto args_it = msg.find("args"); args_it != msg.end() && !args_it->is_null()) {
        call.args = std::move(*args_it);
    }
    return call;
}

std::string reply_message(std::int64_t id, const Reply& reply) {
    json msg = {{"kind", "reply"}, {"id", id}, {"ok", reply.has_value()}};
    if (reply) {
        msg["value"] = *reply;
    } else {
        msg["error"] = reply.error();
    }
    // Invalid UTF-8 in a reply must not turn into an exception on the way out.
    return msg.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string event_message(std::string_view event, const json& payload) {
    json msg = {{"kind", "event"}, {"event", event}, {"payload", payload}};
    return msg.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string_view framework_command(std::string_view cmd) {
    // "framework:window|close" gives "window|close"; "window|close" without the prefix gives an
    // empty view.
    if (!cmd.starts_with(kFrameworkPrefix))
        return {};
    return cmd.substr(kFrameworkPrefix.size());
}

bool is_granted(std::span<const std::string_view> granted, std::string_view command) {
    // An exact string match: no wildcards and no module-wide grants.
    return std::ranges::find(granted, command) != granted.end();
}

std::string not_found_text(std::string_view cmd) {
    return "Command " + std::string(cmd) + " not found";
}

std::string refused_text(std::string_view cmd) {
    return std::string(cmd) + " is not allowed";
}

} // namespace tamsel::shell
