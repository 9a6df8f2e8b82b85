// The signed session request to the site's login API, shared by the login command
// and the session refresh before a launch.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tamsel::auth {

inline constexpr std::string_view kTimestampHeader = "X-Tamsel-LauncherClient-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Tamsel-LauncherClient-Signature";
inline constexpr std::size_t kReplyCap = 262'144;

struct SigningPair {
    std::string timestamp;  // whole Unix seconds in decimal
    std::string signature;  // lowercase hex HMAC-SHA256 of the timestamp text
};

// Signs the current time with the deployment's login signing key.
SigningPair sign_request();
// Signs `unix_seconds` with `key` (its characters are the raw HMAC key bytes).
SigningPair sign_request_at(std::int64_t unix_seconds, std::string_view key);

struct Granted {
    std::string session_id;
    std::optional<std::string> launch_arguments;
};
struct Refused {
    std::string message;
};
using LoginOutcome = std::variant<Granted, Refused>;

// What a usable answer of the login API means. `body` is nullopt when the body was not
// read (declared too large), could not be read, or was over the cap.
LoginOutcome interpret_login_reply(int status, std::optional<std::string_view> body);

// True for 1 to 256 bytes of ASCII letters, digits and + - . / = _.
bool is_valid_session_id(std::string_view id);

// POSTs the signed request to "{base}/api/auth/login" (the base without its trailing
// "/") with a 30-second limit. Fails with the URL policy's text, the client's text, or
// "Couldn't reach {site_base_url}: {error}" when no usable answer came.
std::expected<LoginOutcome, std::string> request_session(std::string_view site_base_url,
                                                         std::string_view username, std::string_view password);

// The compact request body: {"password":"…","username":"…"}.
std::string login_body(std::string_view username, std::string_view password);

}  // namespace tamsel::auth
