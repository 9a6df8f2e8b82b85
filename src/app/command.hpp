// One command call from the page, as the window layer hands it to a handler.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamsel {

// A command's answer: a JSON value, or the one sentence that rejects the call.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

struct CommandCall {
    std::string name;
    // The page's argument object, or raw bytes when the call carried a bytes payload.
    std::variant<nlohmann::ordered_json, std::vector<std::uint8_t>> args = nlohmann::ordered_json::object();
    // Called exactly once, from any thread.
    std::function<void(Reply)> respond;
};

// Returns true when the handler knows the name (whatever the command's outcome);
// false leaves the call to the caller, which rejects it as an unknown command.
using CommandHandler = std::function<bool(CommandCall)>;

}  // namespace tamsel
