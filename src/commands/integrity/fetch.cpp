/*
 * Implements fetch_limited as one GET whose head callback refuses a non-2xx status or an announced
 * length over the cap, and whose body callback appends pieces until the next one would pass it.
 * Either callback stores its refusal text in `refusal` before returning false. After send, a
 * Stopped error with a stored refusal is turned back into that text, and any other failure becomes
 * "download interrupted" or "request failed".
 */
#include "commands/integrity/fetch.hpp"

#include <optional>

namespace tamsel::integrity {

std::expected<std::string, std::string> fetch_limited(net::HttpClient& client, std::string_view url,
                                                      std::uint64_t max_bytes) {
    const auto too_large = [&] { return "response is larger than " + std::to_string(max_bytes) + " bytes"; };
    std::string body;
    std::optional<std::string> refusal;

    auto on_head = [&](const net::HttpResponseHead& head) {
        if (head.status < 200 || head.status > 299) {
            refusal = "server returned " + net::status_text(head.status);
            return false;
        }
        if (auto announced = head.content_length(); announced && *announced > max_bytes) {
            refusal = too_large();
            return false;
        }
        return true;
    };
    auto on_body = [&](std::string_view piece) {
        // The piece that would pass the cap is not kept, and nothing after it is read.
        if (piece.size() > max_bytes - body.size()) {
            refusal = too_large();
            return false;
        }
        body.append(piece);
        return true;
    };

    auto sent = client.send({.method = "GET", .url = std::string(url)}, on_head, on_body);
    if (!sent) {
        // Stopped alone is not enough: the refusal text is used only when one of the callbacks
        // above set it, otherwise the error falls through to "request failed".
        if (sent.error().kind == net::HttpErrorKind::Stopped && refusal)
            return std::unexpected(std::move(*refusal));
        if (sent.error().kind == net::HttpErrorKind::BodyBroken)
            return std::unexpected("download interrupted: " + sent.error().text);
        return std::unexpected("request failed: " + sent.error().text);
    }
    return body;
}

} // namespace tamsel::integrity
