// Login against the local site service over real TLS: the service checks the signing
// headers and the accounts; scripted answers give the broken replies.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "commands/auth/auth.hpp"
#include "commands/session/session.hpp"
#include "config/config.hpp"
#include "deployment.hpp"
#include "support/temp_home.hpp"
#include "world.hpp"

namespace tamsel {
namespace {

using nlohmann::json;
using tamsel::testing::read_file;
using tamsel::testing::TempHome;
using tamsel::testing::write_file;

// The site's base address as the transport errors spell it, with no trailing slash, so the prefix
// checks below match it exactly.
const std::string kSiteUrl = "https://" + std::string(deployment::kSiteHost);
// Path the login request is sent to; the scripted answers are keyed on it, and one test checks
// that it never appears in a transport error.
constexpr const char* kLoginPath = "/api/auth/login";

// Computes the expected signature apart from the code under test, by piping `data` through the
// openssl command line with `key` as the HMAC-SHA256 key, so a match shows the client signed
// exactly that text with that key.
std::string openssl_hmac(const std::string& data, const std::string& key) {
    // printf %s writes the data with no trailing newline, so the digest covers exactly the stamp's
    // bytes.
    const std::string command = "printf %s '" + data + "' | openssl dgst -sha256 -hmac '" + key + "'";
    // The unique_ptr closes the pipe with pclose on every return path; if popen gives null, the
    // loop below reads nothing.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    // openssl prints a label, then "= " and the hex digest; a SHA-256 digest is 32 bytes, so the
    // 64 hex characters right after "= " are taken.
    return out.substr(out.find("= ") + 2, 64);
}

// Builds one scripted fault-server answer with the given status, a JSON content type and the body
// text as given, in the step shape the world's script accepts.
json answer(int status, std::string body) {
    return {{"status", status}, {"headers", json::array({json::array({"Content-Type", "application/json"})})},
            {"body", std::move(body)}};
}

// Each test gets its own home folder and application state on top of the test world, whose site
// service answers logins unless a script overrides a path.
class LoginTest : public test::WorldTest {
protected:
    // The config and log files the tests inspect live under this home.
    TempHome home;
    AppState state;

    // A session stored before a login attempt; failing cases check that it survives untouched.
    const SessionState earlier{Credentials{"earlier", "pw"}, "earlier-session", "Earlier=1"};

    // Compares member by member: session id, launch arguments and credentials, where two sessions
    // without credentials count as equal and name and password are compared only when both hold
    // credentials, so neither side is dereferenced while empty.
    static bool same(const SessionState& a, const SessionState& b) {
        return a.session_id == b.session_id && a.launch_arguments == b.launch_arguments &&
               a.credentials.has_value() == b.credentials.has_value() &&
               (!a.credentials || (a.credentials->username == b.credentials->username &&
                                   a.credentials->password == b.credentials->password));
    }
};

TEST_F(LoginTest, InputChecksRefuseBeforeAnyRequest) {
    // One refused input with the message the user must see.
    struct Case {
        std::string name;
        std::string password;
        const char* message;
    };
    // Blank or empty input gets the "enter" message (a name of only blanks and a tab counts as
    // empty); a 65-character name, a 257-character password and names holding control characters
    // get the generic refusal.
    const Case cases[] = {
        {"", "pw", "Enter your username and password."},
        {" \t ", "pw", "Enter your username and password."},
        {"aria", "", "Enter your username and password."},
        {std::string(65, 'a'), "pw", "Incorrect username or password."},
        {"aria", std::string(257, 'p'), "Incorrect username or password."},
        {"ar\tia", "pw", "Incorrect username or password."},
        {"ar\xc2\x85ia", "pw", "Incorrect username or password."},
    };
    // A stored session lets the loop show that refused input leaves it as it was.
    state.set_session(earlier);
    for (const Case& c : cases) {
        auto reply = login(state, c.name, c.password);
        // Refusals come back as replies with success false, not as errors.
        ASSERT_TRUE(reply) << c.name;
        EXPECT_FALSE(reply->success);
        EXPECT_EQ(reply->message, c.message);
    }
    // No case reached the network: the fault server recorded no request.
    EXPECT_TRUE(world().fault_requests().empty());
    EXPECT_TRUE(same(state.session(), earlier));
    // A refused login writes no config file.
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));
}

TEST_F(LoginTest, GrantedLoginSendsSignedCompactRequestAndStoresTheSession) {
    // The name carries leading and trailing blanks; the body and stored username below are "aria",
    // so it is trimmed, while the blank inside the password is kept.
    auto reply = login(state, "  aria ", "correct horse");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->message, "Welcome back.");
    // The reply serializes to exactly these two members, in this order.
    EXPECT_EQ(to_json(*reply).dump(), R"({"success":true,"message":"Welcome back."})");

    const auto seen = world().fault_requests();
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kLoginPath);
    // Compact JSON with the keys in alphabetical order and the trimmed name.
    EXPECT_EQ(r.body, R"({"password":"correct horse","username":"aria"})");
    // The two signing headers come first, in order, then the content type.
    std::vector<std::string> names;
    // Only the signing and content-type headers are collected, in the order they were sent; others
    // are ignored so their presence doesn't matter.
    for (const auto& [name, value] : r.headers) {
        if (name.starts_with("X-Tamsel") || name == "Content-Type") names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"X-Tamsel-LauncherClient-Timestamp",
                                               "X-Tamsel-LauncherClient-Signature", "Content-Type"}));
    // The signature header must equal the HMAC-SHA256 of the timestamp header's value under the
    // deployment's signing key, in lower-case hex as openssl prints it.
    const std::string stamp = *r.header("X-Tamsel-LauncherClient-Timestamp");
    EXPECT_EQ(*r.header("X-Tamsel-LauncherClient-Signature"),
              openssl_hmac(stamp, std::string(deployment::kLoginSigningKey)));
    EXPECT_EQ(*r.header("Content-Type"), "application/json");

    // The granted session holds the trimmed credentials, a session id the auth module accepts and
    // this account's launch arguments, built from the site and content hosts.
    const SessionState s = state.session();
    ASSERT_TRUE(s.credentials);
    EXPECT_EQ(s.credentials->username, "aria");
    EXPECT_EQ(s.credentials->password, "correct horse");
    ASSERT_TRUE(s.session_id);
    EXPECT_TRUE(auth::is_valid_session_id(*s.session_id));
    EXPECT_EQ(s.launch_arguments, "Portrait:UploadUrl=https://" + std::string(deployment::kSiteHost) +
                                      "/api/portraits AssetDelivery:IndirectServerAddress=https://" +
                                      std::string(deployment::kContentHost) +
                                      "/assets Graphics:Quality=High");

    // A second granted login replaces everything; an account without launch arguments empties them.
    ASSERT_TRUE(login(state, "tester", "tamsel"));
    // The second account's credentials replaced the first's.
    EXPECT_EQ(state.session().credentials->username, "tester");
    EXPECT_FALSE(state.session().launch_arguments);
    // Nothing of the secret reaches the log or the settings.
    const std::string log = std::filesystem::exists(home.log_file()) ? read_file(home.log_file()) : "";
    EXPECT_EQ(log.find("correct horse"), std::string::npos);
    // Even a granted login writes no config file.
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));
}

TEST_F(LoginTest, RepliesAreReadAsTheServiceMeantThemAndFailuresKeepTheSession) {
    // The message for any answer that doesn't yield a usable session, whatever its status.
    const std::string bad_session = "The server didn't return a valid session. Try again.";
    // One scripted answer sequence for the login path, with the expected outcome and message.
    struct Case {
        const char* what;
        json steps;
        bool success;
        const char* message;
    };
    // A step with "site" hands the request to the real site service, which checks the account; the
    // others are canned: a refusal's error text is shown with its trailing newline dropped,
    // refusals without text or with an HTML page get the generic message, and a malformed id,
    // non-JSON, a 262145-byte body (announced or read until close) and a body that stalls and
    // breaks off all fail; a head that stalls one second but then arrives whole still succeeds.
    const Case cases[] = {
        {"wrong password, error text", json::array({{{"site", "login"}}}), false, "Incorrect username or password."},
        {"refused with error text", json::array({answer(403, R"({"error":"Account locked.\n"})")}), false,
         "Account locked."},
        {"refused without error", json::array({answer(401, "{}")}), false, "Incorrect username or password."},
        {"HTML error page", json::array({{{"status", 500}, {"body", "<html>down</html>"}}}), false,
         "Incorrect username or password."},
        {"invalid session id", json::array({answer(200, R"({"sessionId":"a b"})")}), false, bad_session.c_str()},
        {"not JSON", json::array({answer(200, "welcome")}), false, bad_session.c_str()},
        {"oversize, announced",
         json::array({{{"status", 200}, {"body_size", 262145}, {"fill", "{\"sessionId\":\"ok\"} "}}}), false,
         bad_session.c_str()},
        {"oversize, until close",
         json::array({{{"status", 200}, {"body_size", 262145}, {"length", "none"}, {"fill", " "}}}), false,
         bad_session.c_str()},
        {"body stalls and breaks off",
         json::array({{{"status", 200}, {"body", R"({"sessionId":"ok"})"}, {"stall_after", 5}, {"stall_seconds", 1}}}),
         false, bad_session.c_str()},
        {"slow but whole", json::array({{{"site", "login"}, {"stall_head", 1}}}), true, "Welcome back."},
    };
    for (const Case& c : cases) {
        // A clean world per case, so earlier scripts and recorded requests don't carry over.
        world().reset();
        world().script({{kLoginPath, c.steps}});
        state.set_session(earlier);
        // Only a case handed to the real site and expected to succeed sends the right password;
        // "slow but whole" has "site" and success, so "correct horse", while "wrong password,
        // error text" has "site" but expects failure, so "wrong".
        const std::string password = c.steps[0].contains("site") && c.success ? "correct horse" : "wrong";
        auto reply = login(state, "aria", password);
        ASSERT_TRUE(reply) << c.what << ": " << reply.error();
        EXPECT_EQ(reply->success, c.success) << c.what;
        EXPECT_EQ(reply->message, c.message) << c.what;
        // Any failed reply must leave the earlier session exactly as stored.
        if (!c.success) {
            EXPECT_TRUE(same(state.session(), earlier)) << c.what;
        }
    }
}

TEST_F(LoginTest, TransportFailuresNameTheSiteAndKeepTheSession) {
    state.set_session(earlier);
    // The server drops the connection without answering.
    world().script({{kLoginPath, json::array({{{"drop", true}}})}});
    auto reply = login(state, "aria", "correct horse");
    ASSERT_FALSE(reply);
    // The error names the site's base address, then ": " and the transport's text, but never the
    // login path.
    EXPECT_TRUE(reply.error().starts_with("Couldn't reach " + kSiteUrl + ": ")) << reply.error();
    EXPECT_EQ(reply.error().find(kLoginPath), std::string::npos) << reply.error();
    EXPECT_TRUE(same(state.session(), earlier));

    // The site's address keeps the trailing slashes it was given.
    auto direct = auth::request_session(kSiteUrl + "///", "aria", "correct horse");
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().starts_with("Couldn't reach " + kSiteUrl + "///: ")) << direct.error();
    EXPECT_EQ(world().fault_requests().back().target, kLoginPath);

    // A host outside the allowlist is refused with this exact text.
    auto refused = auth::request_session("https://other.tamsel.test", "aria", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "refusing URL on host not in the allowlist: other.tamsel.test");
}

TEST_F(LoginTest, RedirectsAreFollowedAsBrowsersDo) {
    // A redirect to a relative path on the same site; each iteration copies it and sets its own
    // status.
    const json to_b = {{"status", 0}, {"headers", json::array({json::array({"Location", "/api/auth/b"})})}};
    for (int status : {301, 302, 303, 307, 308}) {
        world().reset();
        json first = to_b;
        first["status"] = status;
        // The first answer redirects, and the redirect target is handed to the site's login
        // service.
        world().script({{kLoginPath, json::array({first})}, {"/api/auth/b", json::array({{{"site", "login"}}})}});
        auto reply = login(state, "aria", "correct horse");
        ASSERT_TRUE(reply) << status;
        const auto seen = world().fault_requests();
        ASSERT_EQ(seen.size(), 2u) << status;
        // 307 and 308 keep the method and body, so the login succeeds; 301, 302 and 303 turn into
        // a bodyless GET without a content type.
        if (status == 307 || status == 308) {
            EXPECT_TRUE(reply->success) << status;
            EXPECT_EQ(seen[1].method, "POST");
            EXPECT_EQ(seen[1].body, seen[0].body);
        } else {
            // A GET without a body is not a login: the service refuses it.
            EXPECT_FALSE(reply->success) << status;
            EXPECT_EQ(seen[1].method, "GET");
            EXPECT_EQ(seen[1].body, "");
            EXPECT_FALSE(seen[1].header("Content-Type"));
        }
    }
    world().reset();
    // A 307 whose Location is on a host outside the allowlist.
    world().script({{kLoginPath, json::array({{{"status", 307},
                                               {"headers", json::array({json::array(
                                                               {"Location", "https://other.tamsel.test/x"})})}}})}});
    auto blocked = login(state, "aria", "correct horse");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("redirect blocked: "), std::string::npos) << blocked.error();
    // Only the first request was recorded: the redirect was never followed.
    EXPECT_EQ(world().fault_requests().size(), 1u);  // the other host saw nothing
}

TEST_F(LoginTest, GrantedLoginMigratesTheInstallFoldersCrashUrl) {
    const auto install = home.root() / "Game Files";
    // The install folder's game config points its crash reports at the retired crash host, with
    // CRLF line endings.
    write_file(install / "ClientConfig.ini",
               "[Crash]\r\nGameCrashUrl=https://" + std::string(deployment::kRetiredCrashHost) + "/r\r\n");
    config::LauncherConfig c = config::default_config();
    c.client_install_path = install.string();
    // The saved launcher config tells the login where the install folder is.
    ASSERT_TRUE(config::save_config(c));
    ASSERT_TRUE(login(state, "aria", "correct horse")->success);
    // The granted login empties the value and keeps the section line and the CRLF endings.
    EXPECT_EQ(read_file(install / "ClientConfig.ini"), "[Crash]\r\nGameCrashUrl=\r\n");

    // A refused login touches nothing.
    write_file(install / "ClientConfig.ini",
               "GameCrashUrl=https://" + std::string(deployment::kRetiredCrashHost) + "/r\n");
    // A refused login leaves the retired address in place.
    ASSERT_FALSE(login(state, "aria", "wrong")->success);
    EXPECT_NE(read_file(install / "ClientConfig.ini").find("/r"), std::string::npos);
}

TEST_F(LoginTest, AFolderNamedLikeTheGameConfigurationLeavesTheGrantedLoginStanding) {
    const auto install = home.root() / "Game Files";
    // A folder, with content, sits where the game's config file would be.
    std::filesystem::create_directories(install / "ClientConfig.ini" / "x");
    config::LauncherConfig c = config::default_config();
    c.client_install_path = install.string();
    ASSERT_TRUE(config::save_config(c));
    // The migration can't read the config, yet the login still succeeds with its usual message.
    auto reply = login(state, "aria", "correct horse");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(reply->success);
    EXPECT_EQ(reply->message, "Welcome back.");
}

}  // namespace
}  // namespace tamsel
