/*
 * Sends the signed login request and turns its answer into a session or a refusal. sign_request_at
 * computes an HMAC-SHA256 over the decimal text of a Unix second, and that pair goes out in two
 * headers with a compact JSON body. request_session first checks the URL against the allowed API
 * hosts, then streams the reply into a buffer capped at kReplyCap. interpret_login_reply maps the
 * status and any JSON body to Granted or Refused. Transport failures become error strings, but a
 * reply whose head has arrived still counts as an answer even if its body broke.
 */
#include "commands/auth/auth.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "deployment.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "net/url_policy.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace tamsel::auth {

// The MAC covers the decimal text, not the integer's bytes, so 42 is signed as the two bytes '4'
// and '2'.
SigningPair sign_request_at(std::int64_t unix_seconds, std::string_view key) {
    SigningPair pair;
    pair.timestamp = std::to_string(unix_seconds);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(pair.timestamp.data()), pair.timestamp.size(), mac, &len);
    // len is the digest length (32 for SHA-256), which gives 64 lowercase hex characters.
    pair.signature = text::hex_lower(mac, len);
    return pair;
}

SigningPair sign_request() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return sign_request_at(std::chrono::floor<std::chrono::seconds>(now).count(), deployment::kLoginSigningKey);
}

bool is_valid_session_id(std::string_view id) {
    // Empty ids and ids longer than 256 bytes are refused before the character scan.
    if (id.empty() || id.size() > 256) return false;
    for (char c : id) {
        // A byte of 0x80 or above fails every range whether char is signed or not, so any
        // non-ASCII id is refused.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
        if (!ok) return false;
    }
    return true;
}

LoginOutcome interpret_login_reply(int status, std::optional<std::string_view> body) {
    // A body that is missing, over the cap or not JSON counts as an empty object.
    json::Value reply;
    reply.kind = json::Value::Kind::Object;
    if (body) {
        if (auto parsed = json::parse(*body)) reply = std::move(*parsed);
    }
    auto member = [&](std::string_view key) -> const json::Value* {
        // A body that parses to a non-object, such as an array, yields null for every key and so
        // reads like an empty object.
        if (reply.kind != json::Value::Kind::Object) return nullptr;
        // The last of repeated keys wins, as a map-building reader would keep it.
        const json::Value* found = nullptr;
        for (const auto& m : reply.members) {
            if (m.key == key) found = &m.value;
        }
        return found;
    };

    // Any status outside 2xx is a refusal. A 401 with a string "error" shows the server's cleaned
    // text, while a 500 with no body gets the generic message.
    if (status < 200 || status > 299) {
        const json::Value* error = member("error");
        if (error != nullptr && error->kind == json::Value::Kind::String) {
            std::string cleaned = text::server_error_text(error->text);
            // An error text that cleans down to nothing falls back to the generic message.
            if (!cleaned.empty()) return Refused{std::move(cleaned)};
        }
        return Refused{"Incorrect username or password."};
    }
    const json::Value* id = member("sessionId");
    // A 2xx reply without a well-formed sessionId is a refusal, not a transport failure.
    if (id == nullptr || id->kind != json::Value::Kind::String || !is_valid_session_id(id->text)) {
        return Refused{"The server didn't return a valid session. Try again."};
    }
    Granted granted{id->text, std::nullopt};
    // A missing or non-string launchArguments leaves the option empty and does not refuse the
    // login.
    if (const json::Value* args = member("launchArguments");
        args != nullptr && args->kind == json::Value::Kind::String) {
        granted.launch_arguments = args->text;
    }
    return granted;
}

std::string login_body(std::string_view username, std::string_view password) {
    // ordered_json keeps insertion order, so password precedes username; the replace handler
    // substitutes invalid UTF-8 instead of throwing.
    nlohmann::ordered_json body;
    body["password"] = std::string(password);
    body["username"] = std::string(username);
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<LoginOutcome, std::string> request_session(std::string_view site_base_url,
                                                         std::string_view username, std::string_view password) {
    std::string_view base = site_base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    const std::string login_url = std::string(base) + "/api/auth/login";
    // The host is checked before any signing or connection, and the policy's text is returned
    // unchanged.
    auto checked = net::parse_allowed_url(login_url, net::allowed_api_hosts());
    if (!checked) return std::unexpected(checked.error());

    const SigningPair signing = sign_request();
    auto client = net::make_http_client(net::allowed_api_hosts());
    if (!client) return std::unexpected(client.error());

    net::HttpRequest request;
    request.method = "POST";
    request.url = checked->href();
    request.headers = {{std::string(kTimestampHeader), signing.timestamp},
                       {std::string(kSignatureHeader), signing.signature},
                       {"Content-Type", "application/json"}};
    request.body = login_body(username, password);
    request.total_limit = std::chrono::seconds(30);

    // The body is kept only while it stays within the cap; a declared larger body is
    // not read at all. Either way an unusable body reads as an empty object.
    std::string body;
    bool usable = true;
    auto on_head = [&](const net::HttpResponseHead& head) {
        // A declared length over the cap stops the transfer before the body; the status is already
        // recorded.
        if (auto length = head.content_length(); length && *length > kReplyCap) {
            usable = false;
            return false;
        }
        return true;
    };
    auto on_body = [&](std::string_view piece) {
        // Comparing against the remaining room cannot wrap, since body never exceeds kReplyCap.
        // With 262,000 bytes held, a 145-byte piece stops and a 144-byte one fits.
        if (piece.size() > kReplyCap - body.size()) {
            usable = false;
            return false;
        }
        body.append(piece);
        return true;
    };
    std::optional<int> status;
    auto sent = (*client)->send(request, [&](const net::HttpResponseHead& head) {
        // The status is stored before on_head decides, so a head that on_head stops still leaves
        // it set for the error path below.
        status = head.status;
        return on_head(head);
    }, on_body);
    if (!sent) {
        const net::HttpError& e = sent.error();
        // Once the head has come, a broken, stalled or refused body is still an answer.
        if (status && (e.kind == net::HttpErrorKind::BodyBroken || e.kind == net::HttpErrorKind::Stopped)) {
            return interpret_login_reply(*status, std::nullopt);
        }
        return std::unexpected("Couldn't reach " + std::string(site_base_url) + ": " +
                               (e.cause.empty() ? e.text : e.cause));
    }
    return interpret_login_reply(sent->status, usable ? std::optional<std::string_view>(body) : std::nullopt);
}

}  // namespace tamsel::auth
