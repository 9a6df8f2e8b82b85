// Reads one JSON object per line, {"input": text, "base": text or null}, and
// answers each with one line, {"ok": true, "href": text} or {"ok": false,
// "reason": text}, so that a script can hold our parser against another one.
#include "net/url.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto request = nlohmann::json::parse(line);
        nlohmann::json reply;
        std::optional<tamsel::net::Url> base;
        if (request.contains("base") && request["base"].is_string()) {
            auto parsed = tamsel::net::parse_url(request["base"].get<std::string>());
            if (!parsed) {
                reply = {{"ok", false}, {"reason", "base: " + parsed.error()}};
                std::cout << reply.dump() << '\n';
                continue;
            }
            base = std::move(*parsed);
        }
        auto url = tamsel::net::parse_url(request["input"].get<std::string>(), base ? &*base : nullptr);
        if (url)
            reply = {{"ok", true}, {"href", url->href()}};
        else
            reply = {{"ok", false}, {"reason", url.error()}};
        std::cout << reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    }
    return 0;
}
