/*
 * Sends HTTPS GET and POST requests through libcurl's multi interface, one hop at a time, and
 * follows redirects itself, checking each target against the client's host allow-list. Header and
 * body callbacks fill a Hop, which parses the status line and headers, drops interim 1xx heads,
 * detects redirects and passes only the final head and body pieces to the caller's handlers;
 * either handler can stop the transfer. Impl::send drives the hop loop, applies the read and total
 * deadlines, and turns each failure into an HttpError kind. HttpClient::send serialises its
 * callers on one mutex because one easy handle is reused. init_http must run before other threads
 * exist.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <mutex>
#include <utility>

#include "util/text.hpp"

namespace tamsel::net {

namespace {

using Clock = std::chrono::steady_clock;

// Compared with the number of hops already requested. check_redirect refuses once that count
// exceeds 4, so at most four redirects are followed and a fifth redirect answer is refused.
constexpr std::size_t kMaxRedirects = 4;

// Only these codes are followed. 300, 304 and 305 come back as final answers.
bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that describe a request body; they go when a redirect turns a POST into a GET.
constexpr std::array<std::string_view, 4> kBodyHeaders{"content-type", "content-length", "content-encoding",
                                                       "transfer-encoding"};

// Strips spaces and tabs at the front, and also CR and LF at the end, because curl hands each
// header line over with its line ending.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// NUL is refused along with CR and LF, since the header text is handed to curl as a C string and a
// NUL would cut it short.
bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

// What the transport's callbacks learn about one hop (one request-answer exchange)
// and what they hand on to the caller's handlers.
struct Hop {
    // url is the base for resolving a relative Location. on_head and on_body point to the caller's
    // handlers, which may be empty functions.
    const Url* url = nullptr;
    const HeadHandler* on_head = nullptr;
    const BodyHandler* on_body = nullptr;

    HttpResponseHead head;
    bool head_done = false;      // the head of a non-interim answer is complete
    std::optional<Url> redirect; // set at the end of the head when this answer is a redirect
    // Set when a handler returns false. The callback then returns 0, so curl aborts the transfer.
    bool stopped = false;
    // An exception thrown inside a callback is kept here instead of crossing the noexcept C
    // callback, and send rethrows it after the handle is removed.
    std::exception_ptr thrown;
    // Every callback refreshes this value. After the final head, the idle deadline counts from it.
    Clock::time_point last_data;

    // False for interim heads and for redirects whose Location resolved. Only final answers reach
    // the caller's handlers.
    bool is_final() const { return head_done && !redirect; }

    // Runs at the blank line that ends a head. A 1xx head, for example 100 Continue, is reset and
    // head_done stays false, so the next status line starts a fresh head.
    void end_of_head() {
        if (head.status >= 100 && head.status < 200) {
            head.status = 0; // an interim answer; the real head follows
            head.headers.clear();
            return;
        }
        head_done = true;
        if (is_redirect_status(head.status)) {
            // A Location that does not resolve leaves the answer as it is: a final one.
            if (auto location = head.header("location")) {
                // parse_url gets the current hop's URL, so a relative Location is resolved against
                // it.
                if (auto target = parse_url(*location, url))
                    redirect = std::move(*target);
            }
        }
        // Only a final head is offered to on_head. A refusal sets stopped, and on_header_line then
        // returns 0.
        if (is_final() && on_head && *on_head && !(*on_head)(head))
            stopped = true;
    }
};

// noexcept because curl calls it from C. A stored exception and a returned 0, which curl treats as
// a write error, replace any throw.
size_t on_header_line(char* data, size_t size, size_t count, void* user) noexcept {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    try {
        hop.last_data = Clock::now();
        // After a complete head, further header lines are trailers and are ignored.
        if (hop.head_done)
            return n; // trailers after the body
        std::string_view line(data, n);
        // Each status line starts a new head. The three characters after the first space are read
        // as the status, so "HTTP/1.1 404 Not Found" gives 404. If they do not parse, the status
        // stays 0.
        if (line.starts_with("HTTP/")) {
            hop.head.headers.clear();
            hop.head.status = 0;
            auto space = line.find(' ');
            if (space != std::string_view::npos && line.size() >= space + 4)
                std::from_chars(line.data() + space + 1, line.data() + space + 4, hop.head.status);
            return n;
        }
        // A line that is empty after trimming, usually just CRLF, ends the head.
        if (trim_ows(line).empty()) {
            hop.end_of_head();
            return hop.stopped ? 0 : n;
        }
        // An obsolete folded line is appended to the previous header's value after one space. A
        // folded line with no previous header is handled as an ordinary line instead.
        if ((line.front() == ' ' || line.front() == '\t') && !hop.head.headers.empty()) {
            auto& value = hop.head.headers.back().value; // an obsolete folded line
            value += ' ';
            value += trim_ows(line);
            return n;
        }
        auto colon = line.find(':');
        // A line without a colon is skipped rather than failing the request.
        if (colon == std::string_view::npos)
            return n;
        // The name is kept in its original case. header() compares names ignoring ASCII case.
        hop.head.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
        return n;
    } catch (...) {
        hop.thrown = std::current_exception();
        return 0;
    }
}

// Bytes of a non-final answer are accepted and dropped. A false from on_body stops the transfer by
// returning 0.
size_t on_body_piece(char* data, size_t size, size_t count, void* user) noexcept {
    auto& hop = *static_cast<Hop*>(user);
    const size_t n = size * count;
    try {
        hop.last_data = Clock::now();
        if (!hop.is_final())
            return n; // the body of a redirect is read only to keep the connection usable
        if (hop.on_body && *hop.on_body && !(*hop.on_body)(std::string_view(data, n))) {
            hop.stopped = true;
            return 0;
        }
        return n;
    } catch (...) {
        hop.thrown = std::current_exception();
        return 0;
    }
}

// Frees the whole curl_slist, so the header list of each hop is released on every return path.
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// For example, 1000 gives "1 second", 30000 gives "30 seconds" and 1500 gives "1500 ms". Zero
// gives "0 seconds".
std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() == 1000)
        return "1 second";
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + " seconds";
    return std::to_string(d.count()) + " ms";
}

} // namespace

// std::call_once makes only the first call initialise curl. Later calls return the same stored
// result, so a failed initialisation is reported every time and never retried.
std::expected<void, std::string> init_http() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        return std::unexpected(std::string(curl_easy_strerror(result)));
    return {};
}

// Returns the first header whose name matches ignoring ASCII case. Later duplicates are not seen.
std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::equals_ignore_ascii_case(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

// The whole value must be an unsigned decimal number. For example, "42" gives 42, while "4x",
// "-1", an empty value or a number that does not fit in 64 bits gives nullopt.
std::optional<std::uint64_t> HttpResponseHead::content_length() const {
    auto value = header("content-length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return n;
}

// One multi handle and one easy handle are reused for every request, so curl can keep connections
// pooled between them. busy serialises send. error_buffer is registered with curl and cleared
// before each hop.
struct HttpClient::Impl {
    HostList allowed;
    HttpTimeouts timeouts;
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::mutex busy;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Either handle may be null when make_http_client failed partway.
    ~Impl() {
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
    }

    // Prefers curl's detailed message for the last hop and falls back to the generic text for the
    // code.
    std::string transport_error(CURLcode code) const {
        if (error_buffer[0] != '\0')
            return error_buffer;
        return curl_easy_strerror(code);
    }

    std::expected<HttpResponseHead, HttpError> send(const HttpRequest& request, const HeadHandler& on_head,
                                                    const BodyHandler& on_body);
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::expected<HttpResponseHead, HttpError>
HttpClient::send(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
    // The lock is held for the whole request, redirects included. The handlers must not call send
    // on the same client, because std::mutex is not recursive.
    std::lock_guard lock(impl_->busy);
    return impl_->send(request, on_head, on_body);
}

std::expected<HttpResponseHead, HttpError>
HttpClient::Impl::send(const HttpRequest& request, const HeadHandler& on_head, const BodyHandler& on_body) {
    // The URL, the method (only GET or POST) and the headers are all checked before anything is
    // sent, and each failure is NotSent.
    auto parsed = parse_url(request.url);
    if (!parsed)
        return std::unexpected(HttpError{HttpErrorKind::NotSent,
                                         "invalid URL " + text::quoted(request.url) + ": " + parsed.error()});
    if (request.method != "GET" && request.method != "POST")
        return std::unexpected(
            HttpError{HttpErrorKind::NotSent, "unsupported request method " + text::quoted(request.method)});
    for (const auto& h : request.headers) {
        if (h.name.empty() || h.name.find(':') != std::string::npos || has_line_break(h.name) ||
            has_line_break(h.value))
            return std::unexpected(
                HttpError{HttpErrorKind::NotSent, "invalid request header " + text::quoted(h.name)});
    }

    // Before the final head, the read deadline counts from here across all hops, and so does the
    // total limit.
    const auto started = Clock::now();
    // Copies, because a 301, 302 or 303 redirect changes the method, the body and the headers for
    // the following hops.
    std::string method = request.method;
    std::string body = request.body;
    std::vector<HttpHeader> headers = request.headers;
    // URLs already requested in this call. Its size is the count of redirects received, which
    // check_redirect limits.
    std::vector<Url> requested;
    Url current = std::move(*parsed);

    for (;;) {
        // The scheme is checked here again for every hop, so the transport never sees
        // anything but https even if a caller skipped the URL policy.
        const std::string href = current.href();
        if (current.scheme != "https")
            return std::unexpected(HttpError{HttpErrorKind::NotSent, "URL scheme is not allowed: " + href});

        Slist header_list;
        for (const auto& h : headers) {
            // curl's form for a header with an empty value is "Name;".
            std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
            // curl_slist_append returns the new list head, or null with the old list untouched and
            // still owned here. The release comes first because, for a non-empty list, grown is
            // the same head, and a plain reset would free it.
            curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
            if (!grown)
                return std::unexpected(HttpError{HttpErrorKind::NotSent, "out of memory"});
            (void)header_list.release();
            header_list.reset(grown);
        }

        // Each hop gets a fresh Hop, so nothing parsed from an earlier answer leaks into this one.
        Hop hop;
        hop.url = &current;
        hop.on_head = &on_head;
        hop.on_body = &on_body;
        // Recording the hop's URL means the returned head names the URL that finally answered
        // after redirects.
        hop.head.url = href;
        hop.last_data = Clock::now();
        // Cleared so a message left by an earlier hop or request is not reported for this one.
        error_buffer[0] = '\0';

        curl_easy_setopt(easy, CURLOPT_URL, href.c_str());
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // curl uses this buffer without copying it, so body must stay alive and unchanged
            // until the hop ends. It is cleared only after the handle is removed.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        } else {
            // Needed on the reused handle to undo the POST settings of an earlier hop or request.
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);

        // Records which deadline ended the loop. It stays No when the transfer ended by itself.
        enum class Expired { No, Head, Idle, Total } expired = Expired::No;
        CURLcode result = CURLE_OK;
        curl_multi_add_handle(multi, easy);
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            int queued = 0;
            // Collects curl's final result code for the transfer once it reports that it is done.
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg == CURLMSG_DONE)
                    result = msg->data.result;
            }
            // A failure of the multi interface itself is reported as CURLE_FAILED_INIT, through
            // the transport-error path below.
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            if (running == 0)
                break;
            const auto now = Clock::now();
            // Until the final head, one wait spans every hop; after it, each body piece has its own.
            auto deadline = hop.is_final() ? hop.last_data + timeouts.read : started + timeouts.read;
            expired = hop.is_final() ? Expired::Idle : Expired::Head;
            if (request.total_limit && started + *request.total_limit < deadline) {
                deadline = started + *request.total_limit;
                expired = Expired::Total;
            }
            if (now >= deadline)
                break;
            // Reset because this round did not expire. Only the break above leaves a deadline kind
            // set.
            expired = Expired::No;
            // The extra millisecond keeps the poll from waking just short of the deadline. The cap
            // of 1000 ms makes the loop recheck at least once a second.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                        std::chrono::milliseconds(1);
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<std::int64_t>(wait.count(), 1000)),
                            nullptr);
        }
        // Taking the handle out mid-transfer closes that connection; a finished one stays pooled.
        curl_multi_remove_handle(multi, easy);
        // Leaves the reused handle with no pointer to this hop's header list, which is freed when
        // the hop ends.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

        // Rethrown only after the handle is out of the multi handle. The exception leaves through
        // HttpClient::send, and the lock_guard releases the mutex.
        if (hop.thrown)
            std::rethrow_exception(hop.thrown);
        // Checked before the timeouts and curl's result: a stop makes curl report a write error,
        // which would otherwise be reported as a transport failure.
        if (hop.stopped)
            return std::unexpected(
                HttpError{HttpErrorKind::Stopped, "the request was stopped by its reader"});
        // Head means no final head within the read timeout. Idle means the body stalled after the
        // head. Total is a body failure when the final head had already arrived, and no answer
        // otherwise.
        if (expired != Expired::No) {
            switch (expired) {
            case Expired::Head:
                return std::unexpected(HttpError{HttpErrorKind::NoAnswer, "error sending request for " +
                                                                              href + ": no answer within " +
                                                                              seconds_text(timeouts.read),
                                                                          "no answer within " +
                                                                              seconds_text(timeouts.read)});
            case Expired::Idle:
                return std::unexpected(
                    HttpError{HttpErrorKind::BodyBroken,
                              "error reading the response body: no data for " + seconds_text(timeouts.read),
                              "error reading the response body: no data for " + seconds_text(timeouts.read)});
            default:
                return std::unexpected(
                    HttpError{hop.is_final() ? HttpErrorKind::BodyBroken : HttpErrorKind::NoAnswer,
                              "error sending request for " + href + ": no complete answer within " +
                                  seconds_text(*request.total_limit),
                              "no complete answer within " + seconds_text(*request.total_limit)});
            }
        }
        // A transport error after the final head is a broken body. Before it, the request counts
        // as unanswered.
        if (result != CURLE_OK) {
            if (hop.is_final())
                return std::unexpected(
                    HttpError{HttpErrorKind::BodyBroken,
                              "error reading the response body: " + transport_error(result),
                              "error reading the response body: " + transport_error(result)});
            return std::unexpected(HttpError{HttpErrorKind::NoAnswer, "error sending request for " + href +
                                                                          ": " + transport_error(result),
                                                                      transport_error(result)});
        }
        // The transfer ended without error, but no non-interim head was completed by a blank line.
        if (!hop.head_done)
            return std::unexpected(
                HttpError{HttpErrorKind::NoAnswer, "error sending request for " + href + ": no answer head",
                          "no answer head"});
        // A non-redirect answer ends the request. Its body has already gone to on_body during the
        // transfer.
        if (!hop.redirect)
            return std::move(hop.head);

        // Pushed before the check, so requested.size() is the number of redirects received. The
        // kind below uses the same comparison as check_redirect.
        requested.push_back(current);
        auto verdict = check_redirect({hop.head.status, *hop.redirect, requested}, allowed);
        if (!verdict) {
            auto kind = requested.size() > kMaxRedirects ? HttpErrorKind::TooManyRedirects
                                                         : HttpErrorKind::RedirectBlocked;
            return std::unexpected(
                HttpError{kind, "error following redirect for " + href + ": " + verdict.error(),
                          "error following redirect: " + verdict.error()});
        }
        // For example, a POST with Content-Type that gets a 303 becomes a GET on the next hop,
        // with no body and no content-type, content-length, content-encoding or transfer-encoding
        // header.
        if (hop.head.status == 301 || hop.head.status == 302 || hop.head.status == 303) {
            // These turn the request into a GET without a body; 307 and 308 repeat it as it was.
            method = "GET";
            body.clear();
            std::erase_if(headers, [](const HttpHeader& h) {
                return std::ranges::any_of(kBodyHeaders, [&](std::string_view n) {
                    return text::equals_ignore_ascii_case(h.name, n);
                });
            });
        }
        // The loop repeats with the resolved target, rechecking its scheme and building a new hop.
        current = std::move(*hop.redirect);
    }
}

// The handle allows only https, for requests and redirects alike, and curl's own redirect
// following is off, so Impl::send can check every hop against the allow-list. NOSIGNAL keeps
// curl's timeouts from using signals, since requests run on worker threads.
std::expected<std::unique_ptr<HttpClient>, std::string> make_http_client(HostList allowed,
                                                                         HttpTimeouts timeouts) {
    auto fail = [](std::string_view why) {
        return std::unexpected("could not create HTTP client: " + std::string(why));
    };
    auto impl = std::make_unique<HttpClient::Impl>();
    impl->allowed = allowed;
    impl->timeouts = timeouts;
    impl->multi = curl_multi_init();
    impl->easy = curl_easy_init();
    // The Impl destructor frees whichever handle was created.
    if (!impl->multi || !impl->easy)
        return fail("the transfer library could not be set up");

    CURL* e = impl->easy;
    CURLcode rc = CURLE_OK;
    // After the first failing option, the rest are skipped, and that first error is the one
    // reported.
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(e, option, value);
    };
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    // The path is already normalised by our parser; send it exactly as the policy saw it.
    set(CURLOPT_PATH_AS_IS, 1L);
    // A proxy tunnel's own answer head is not the server's.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, impl->error_buffer);
    set(CURLOPT_HEADERFUNCTION, &on_header_line);
    set(CURLOPT_WRITEFUNCTION, &on_body_piece);
    if (rc != CURLE_OK)
        return fail(curl_easy_strerror(rc));
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

// The count is checked before the policy, so a fifth redirect is refused as "too many redirects"
// even when its target is allowed. Policy refusals get the "redirect blocked: " prefix.
std::expected<void, std::string> check_redirect(const RedirectAttempt& attempt, HostList allowed) {
    if (attempt.requested.size() > kMaxRedirects)
        return std::unexpected(std::string("too many redirects"));
    if (auto refused = check_url_policy(attempt.target, allowed); !refused)
        return std::unexpected("redirect blocked: " + refused.error());
    return {};
}

// Linear search of the fixed table. For example, 404 gives "404 Not Found" and 299 gives "299
// <unknown status code>".
std::string status_text(int status) {
    struct Phrase {
        int code;
        std::string_view text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& p : kPhrases) {
        if (p.code == status)
            return std::to_string(status) + " " + std::string(p.text);
    }
    return std::to_string(status) + " <unknown status code>";
}

} // namespace tamsel::net
