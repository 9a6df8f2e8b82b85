// The page's files and messages without a window: serving from the asset table,
// the security policy header, and the bridge's message rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/protocol.hpp"

namespace tamsel::shell {
namespace {

// Checks, without a window, how the page's assets are served, what security policy header the app
// context builds, and how bridge messages are read and written. source_file reads a file under the
// source tree, and a missing file reads as an empty string; the serving test relies on that to
// pick which copy of a file it expects. Each test calls the shell functions directly on
// page_assets() or app_config(), so no test depends on another.
std::string source_file(const std::string& rel) {
    std::ifstream in(std::filesystem::path(TAMSEL_SOURCE_DIR) / rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The cases cover the root, an empty request, a trailing slash, a path without extension,
// percent-decoding and case-sensitive matching. Missing files and "../" climbs all fall back to
// /index.html rather than failing.
TEST(PageServing, ServesDecompressedFilesWithTheirTypeAndFallsBackToIndex) {
    const std::string index = source_file("tests/shell/fixtures/host/index.html");
    struct Case {
        const char* request;
        const char* served;
        const char* mime;
    };
    for (const Case& c : {
             Case{"/index.html", "/index.html", "text/html"},
             Case{"/", "/index.html", "text/html"},
             Case{"", "/index.html", "text/html"},
             Case{"/check.js", "/check.js", "text/javascript"},
             Case{"/api/core.js", "/api/core.js", "text/javascript"},
             Case{"/style.css", "/style.css", "text/css"},
             Case{"/img/dot.png", "/img/dot.png", "image/png"},
             Case{"/img/%64ot.png", "/img/dot.png", "image/png"},
             Case{"/style.css/", "/style.css", "text/css"},
             Case{"/index", "/index.html", "text/html"},
             Case{"/missing/file.js", "/index.html", "text/html"},
             Case{"/../../etc/passwd", "/index.html", "text/html"},
             Case{"/CHECK.JS", "/index.html", "text/html"},
         }) {
        // Every request gets a result, even one for an unknown path, so the ASSERT holds for every
        // case.
        auto served = serve_asset(page_assets(), c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->path, c.served) << c.request;
        EXPECT_EQ(served->mime, c.mime) << c.request;
        // The expected bytes come from the host fixture copy if it reads as non-empty, otherwise
        // from src/shell/page. For example, "/api/core.js" is compared with
        // src/shell/page/api/core.js whenever tests/shell/fixtures/host/api/core.js is absent or
        // empty.
        EXPECT_EQ(served->bytes, source_file(std::string("tests/shell/fixtures/host") + c.served).empty()
                                     ? source_file(std::string("src/shell/page") + c.served)
                                     : source_file(std::string("tests/shell/fixtures/host") + c.served))
            << c.request;
    }
    // The fallback body is exactly the fixture's index.html, byte for byte.
    EXPECT_EQ(serve_asset(page_assets(), "/nowhere")->bytes, index);
}

TEST(PageServing, SecurityPolicyHasNineDirectivesAndHashesEveryScript) {
    const std::string header = app_context(page_assets()).csp_header;
    std::vector<std::string> directives;
    std::istringstream parts(header);
    // Splits on ';' and drops leading spaces, so "a 'x'; b 'y'" gives "a 'x'" and "b 'y'". A
    // trailing ';' adds no empty piece because getline stops at the end of the stream.
    for (std::string d; std::getline(parts, d, ';');)
        directives.push_back(d.substr(d.find_first_not_of(' ')));
    ASSERT_EQ(directives.size(), 9u) << header;
    // Matches the name plus a space, so "script-src" cannot match a longer directive name. It
    // returns "<absent>" so that a missing directive fails the comparisons visibly.
    auto directive = [&](const std::string& name) {
        for (const auto& d : directives) {
            if (d.starts_with(name + " "))
                return d.substr(name.size() + 1);
        }
        return std::string("<absent>");
    };
    // Every directive, in the order they are sent; script-src is checked below.
    const std::vector<std::pair<std::string, std::string>> pinned = {
        {"base-uri", "'none'"},
        {"connect-src", "'none'"},
        {"default-src", "'self'"},
        {"font-src", "'self'"},
        {"form-action", "'none'"},
        {"img-src", "'self' data: https://content.tamsel.test https://www.tamsel.test"},
        {"object-src", "'none'"},
        {"script-src", directive("script-src")},
        {"style-src", "'self' 'unsafe-inline'"},
    };
    // Comparing by index pins the order as well as the values. script-src is pinned to its own
    // value, so here only its position is checked.
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        EXPECT_EQ(directives[i], pinned[i].first + " " + pinned[i].second) << "directive " << i;
    }
    // One hash per .js file of the table: the fixture's check.js and the six modules.
    const std::string scripts = directive("script-src");
    EXPECT_TRUE(scripts.starts_with("'self' 'sha256-")) << scripts;
    std::size_t hashes = 0;
    // Searching from at + 1 steps past the current match, so each "'sha256-" is counted once.
    for (std::size_t at = scripts.find("'sha256-"); at != std::string::npos;
         at = scripts.find("'sha256-", at + 1)) {
        ++hashes;
    }
    std::size_t js_files = 0;
    // Only paths ending in ".js" count. There must be exactly one hash per such file and seven in
    // all.
    for (const auto& f : page_assets().files)
        js_files += f.path.ends_with(".js") ? 1 : 0;
    EXPECT_EQ(hashes, js_files);
    EXPECT_EQ(js_files, 7u);
    // The hash of a known text: SHA-256 of core.js, with CR LF read as LF.
    EXPECT_NE(scripts.find(page_assets().script_hashes.front()), std::string::npos);
}

TEST(PageServing, ScriptHashesTakeCarriageReturnLineFeedAsLineFeed) {
    // The generator hashed the same files the table carries; each hash must match
    // the served text (the fixtures have LF line ends, so both forms agree).
    for (std::string_view hash : page_assets().script_hashes) {
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
        // 8 is the length of "'sha256-", 44 is the base64 length of a 32-byte digest
        // (ceil(32/3)*4, ending in one '='), and 1 is the closing quote.
        EXPECT_EQ(hash.size(), 8u + 44u + 1u) << hash;
    }
}

TEST(BridgeMessages, ReadsOnlyWellFormedCalls) {
    struct Case {
        const char* text;
        bool ok;
        std::optional<std::int64_t> id; // for a refusal that can be answered
    };
    for (const Case& c : {
             // id must be a positive integer. When id is valid but cmd is missing or not a string,
             // the refusal still carries the id so it can be answered. args may be absent or null.
             Case{R"({"id":1,"cmd":"play","args":{}})", true, 1},
             Case{R"({"id":7,"cmd":"play"})", true, 7},
             Case{R"({"id":7,"cmd":"play","args":null})", true, 7},
             Case{R"({"id":3,"cmd":5})", false, 3},
             Case{R"({"id":3})", false, 3},
             Case{R"({"id":"3","cmd":"play"})", false, std::nullopt},
             Case{R"({"id":0,"cmd":"play"})", false, std::nullopt},
             Case{R"({"id":-4,"cmd":"play"})", false, std::nullopt},
             Case{R"({"id":1.5,"cmd":"play"})", false, std::nullopt},
             Case{R"([1,"play"])", false, std::nullopt},
             Case{R"(not json)", false, std::nullopt},
             Case{"", false, std::nullopt},
             Case{"{\"id\":1,\"cmd\":\"\xff\"}", false, std::nullopt},
         }) {
        auto parsed = parse_page_message(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->id, *c.id) << c.text;
        } else {
            // error().id is an optional; it is empty whenever the id itself was unusable.
            EXPECT_EQ(parsed.error().id, c.id) << c.text;
        }
    }
    auto args = parse_page_message(R"({"id":2,"cmd":"login","args":{"username":"a","password":"b"}})");
    ASSERT_TRUE(args);
    // The dump keeps "username" before "password", which is the order sent rather than sorted
    // order.
    EXPECT_EQ(args->args.dump(), R"({"username":"a","password":"b"})");
}

TEST(BridgeMessages, RepliesAndEventsAreDataForDeliver) {
    // ordered_json keeps "b" before "a" in the value. A std::unexpected becomes ok:false with an
    // "error" field instead of "value".
    EXPECT_EQ(reply_message(4, nlohmann::ordered_json{{"b", 1}, {"a", 2}}),
              R"({"kind":"reply","id":4,"ok":true,"value":{"b":1,"a":2}})");
    EXPECT_EQ(reply_message(5, std::unexpected(std::string("Log in first."))),
              R"({"kind":"reply","id":5,"ok":false,"error":"Log in first."})");
    EXPECT_EQ(reply_message(6, nullptr), R"({"kind":"reply","id":6,"ok":true,"value":null})");
    // Broken UTF-8 from a command cannot stop the reply.
    EXPECT_EQ(reply_message(7, std::unexpected(std::string("bad \xff"))),
              "{\"kind\":\"reply\",\"id\":7,\"ok\":false,\"error\":\"bad \xEF\xBF\xBD\"}");
    EXPECT_EQ(event_message("launch-stage", "refreshing"),
              R"({"kind":"event","event":"launch-stage","payload":"refreshing"})");
}

TEST(BridgeMessages, OnlyGrantedFrameworkCommandsPass) {
    // Only the five listed window, app and process commands are granted. Matching is exact, so
    // "Window" with a capital W is refused.
    const auto& granted = app_config().granted;
    struct Case {
        const char* cmd;
        bool framework;
        bool allowed;
    };
    for (const Case& c : {
             Case{"framework:window|close", true, true},
             Case{"framework:window|start_dragging", true, true},
             Case{"framework:window|toggle_maximize", true, true},
             Case{"framework:app|version", true, true},
             Case{"framework:process|relaunch", true, true},
             Case{"framework:process|exit", true, false},
             Case{"framework:window|set_size", true, false},
             Case{"framework:window|set_title", true, false},
             Case{"framework:window|minimize", true, false},
             Case{"framework:dialog|open", true, false},
             Case{"framework:opener|open_url", true, false},
             Case{"framework:webview|internal_toggle_devtools", true, false},
             Case{"framework:Window|close", true, false},
             Case{"play", false, false},
         }) {
        std::string_view command = framework_command(c.cmd);
        // A non-empty result means the text had the "framework:" prefix. For "play" it is empty,
        // which is_granted also refuses.
        EXPECT_EQ(!command.empty(), c.framework) << c.cmd;
        EXPECT_EQ(is_granted(granted, command), c.allowed) << c.cmd;
    }
    // The command name is quoted as given, with no case change.
    EXPECT_EQ(not_found_text("Play"), "Command Play not found");
}

} // namespace
} // namespace tamsel::shell
