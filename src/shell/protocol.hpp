// The page bridge's messages, without any GTK: what a page message must look like,
// how replies and events are written for `deliver`, and which framework commands
// the page may call. The window layer (window.cpp) carries them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/command.hpp"

namespace tamsel::shell {

// Framework command names start with this; every other name is the program's.
inline constexpr std::string_view kFrameworkPrefix = "framework:";

struct PageCall {
    std::int64_t id = 0;
    std::string cmd;
    nlohmann::ordered_json args = nlohmann::ordered_json::object();
};

// A failed parse; `id` is set when the message named one, so the page can be answered.
struct BadMessage {
    std::optional<std::int64_t> id;
    std::string reason;
};

// Reads `{"id": positive integer, "cmd": string, "args": any JSON (default {})}`.
std::expected<PageCall, BadMessage> parse_page_message(std::string_view text);

// The JSON texts handed to the page's `deliver`.
std::string reply_message(std::int64_t id, const Reply& reply);
std::string event_message(std::string_view event, const nlohmann::ordered_json& payload);

// "window|close" for "framework:window|close"; empty when the name is not a framework command.
std::string_view framework_command(std::string_view cmd);

// True when "module|command" is in the granted list.
bool is_granted(std::span<const std::string_view> granted, std::string_view command);

// Rejection texts.
std::string not_found_text(std::string_view cmd); // "Command {} not found"
std::string refused_text(std::string_view cmd);   // "{} is not allowed"

} // namespace tamsel::shell
