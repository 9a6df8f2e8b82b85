// The HTTP client of every network operation of the launcher's own code.
//
// A client speaks HTTPS only (a URL of any other scheme fails before a connection is
// made), gives up on setting up a connection after 15 s, and waits at most 60 s for
// the head of the final answer (redirects included) and then at most 60 s for each
// next piece of its body. A request may set an overall limit of its own. Redirects are
// followed by this code, not by the transport: each target is resolved against the URL
// that asked for it, checked by `check_redirect` under the client's host allow-list and
// handed to the transport in its parsed, serialised form; at most four per request.
// The client sends no header of its own beyond the transport's defaults (no
// User-Agent, no Accept-Encoding) and keeps its connections open between its requests.
//
// One client serves one operation and is not shared; its requests run one at a time
// on the calling thread (a second caller waits).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/url.hpp"
#include "net/url_policy.hpp"

namespace tamsel::net {

// Sets up the transport library for the whole process. Called once by the entry
// routine before any other thread starts (tests call it too); later calls do nothing.
// Fails with the library's reason.
std::expected<void, std::string> init_http();

struct HttpTimeouts {
    // Name resolution, TCP connection and TLS handshake.
    std::chrono::milliseconds connect{15'000};
    // Until the head of the final answer, and then each wait for the next body piece.
    std::chrono::milliseconds read{60'000};
};

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    // "GET" or "POST".
    std::string method = "GET";
    std::string url{};
    std::vector<HttpHeader> headers{};
    // Sent with POST.
    std::string body{};
    // Over the whole request: every redirect, the head and the body.
    std::optional<std::chrono::milliseconds> total_limit{};
};

struct HttpResponseHead {
    int status = 0;
    // The URL that gave this answer, after any redirects.
    std::string url;
    // As received, in order.
    std::vector<HttpHeader> headers;

    // The first header of that name (any ASCII case).
    std::optional<std::string_view> header(std::string_view name) const;
    // The Content-Length header when it is a plain decimal number.
    std::optional<std::uint64_t> content_length() const;
};

enum class HttpErrorKind {
    NotSent,          // refused before any connection: the URL does not parse, or is not https
    NoAnswer,         // no head of a final answer: name, connection, TLS, time-out
    RedirectBlocked,  // `check_redirect` refused a redirect target; nothing was sent to it
    TooManyRedirects, // a fifth redirect
    BodyBroken,       // the body broke off: connection cut, idle time-out, overall limit
    Stopped,          // one of the caller's handlers asked to stop
};

struct HttpError {
    HttpErrorKind kind;
    // The client's description, one sentence without a full stop.
    std::string text;
    // The same description without any URL in it, for texts that name the site themselves.
    std::string cause = {};
};

// Sees the head of the final answer before its body; false ends the request there.
using HeadHandler = std::function<bool(const HttpResponseHead&)>;
// Sees each piece of the final answer's body as it arrives; false ends the request.
using BodyHandler = std::function<bool(std::string_view piece)>;

class HttpClient {
public:
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Sends the request and follows redirects. On success the handlers have seen the
    // final answer's head and its whole body (any status: the caller judges it), and the
    // head is returned. An exception thrown by a handler ends the request and is thrown
    // on from here.
    std::expected<HttpResponseHead, HttpError>
    send(const HttpRequest& request, const HeadHandler& on_head = {}, const BodyHandler& on_body = {});

private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend std::expected<std::unique_ptr<HttpClient>, std::string> make_http_client(HostList, HttpTimeouts);
};

// A new client bound to `allowed` (which must outlive it). The time-outs are only ever
// shortened by tests. Fails with "could not create HTTP client: {}".
std::expected<std::unique_ptr<HttpClient>, std::string> make_http_client(HostList allowed,
                                                                         HttpTimeouts timeouts = {});

// One redirect as the client hands it to `check_redirect`.
struct RedirectAttempt {
    int status = 0;
    // The Location resolved against the URL that asked for the redirect.
    const Url& target;
    // The URLs requested so far in this request, the first URL first and the one whose
    // answer asks for this redirect last; their number is this redirect's number.
    std::span<const Url> requested;
};

// The redirect policy: fails with "too many redirects" for a fifth redirect and with
// "redirect blocked: {}" (the URL policy's refusal) for a target outside the policy.
std::expected<void, std::string> check_redirect(const RedirectAttempt& attempt, HostList allowed);

// "404 Not Found": the code, a blank and its standard reason phrase, or
// "<unknown status code>" in place of the phrase for a code without one.
std::string status_text(int status);

} // namespace tamsel::net
