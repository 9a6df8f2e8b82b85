/*
 * Tests the login helpers from auth. Request signing is checked against the openssl command line,
 * the login body against exact JSON text, and reply reading against a table of status codes and
 * bodies. run feeds a shell pipeline's output back to the signing test. Each ReplyCase goes
 * through interpret_login_reply, and same compares the result with the expected outcome.
 */
#include "commands/auth/auth.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace tamsel::auth;

namespace {

// Runs the command through the shell with popen and collects everything it printed; pclose is the
// deleter. If popen fails, the loop stops at the pipe check and the result is an empty string.
std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

// A body of nullopt stands for a reply whose body could not be read, not for an empty body.
struct ReplyCase {
    const char* what;
    int status;
    std::optional<std::string> body;
    LoginOutcome expected;
};

// Outcomes match only when they hold the same alternative. Checking the index first means std::get
// on b cannot throw. Granted compares session id and launch arguments; Refused compares only the
// message.
bool same(const LoginOutcome& a, const LoginOutcome& b) {
    if (a.index() != b.index()) return false;
    if (auto* g = std::get_if<Granted>(&a)) {
        const auto& h = std::get<Granted>(b);
        return g->session_id == h.session_id && g->launch_arguments == h.launch_arguments;
    }
    return std::get<Refused>(a).message == std::get<Refused>(b).message;
}

// Shared expectations: the first for a success status without a usable session id, the second for
// a failure status without a usable error text.
const Refused kBadSession{"The server didn't return a valid session. Try again."};
const Refused kIncorrect{"Incorrect username or password."};

}  // namespace

// openssl -hmac takes the key as literal text, so passing the 64 hex characters undecoded shows
// the key text is used as raw bytes. sed cuts the prefix up to "= ", which leaves the hex digest
// plus openssl's line feed. That is why a line feed is appended before comparing.
TEST(SignRequest, MatchesOpenSslHmacWithTheKeyTextAsRawBytes) {
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    const SigningPair pair = sign_request_at(1765500000, key);
    EXPECT_EQ(pair.timestamp, "1765500000");
    const std::string expected =
        run("printf %s 1765500000 | openssl dgst -sha256 -hmac '" + key + "' | sed 's/^.*= //'");
    EXPECT_EQ(pair.signature + "\n", expected);
    EXPECT_EQ(pair.signature.size(), 64u);

    // sign_request stamps the current clock, so it is only checked to within five seconds of
    // time().
    const SigningPair now = sign_request();
    const auto seconds = std::stoll(now.timestamp);
    EXPECT_NEAR(static_cast<double>(seconds), static_cast<double>(std::time(nullptr)), 5.0);
}

TEST(LoginBody, IsCompactWithPasswordFirst) {
    // The password key comes before the username, no blanks are added, surrounding blanks are
    // kept, and the quote and backslash are escaped.
    EXPECT_EQ(login_body("aria", "  p\"w\\ "), R"({"password":"  p\"w\\ ","username":"aria"})");
    EXPECT_EQ(login_body("r\xc3\xa9n", "x"), "{\"password\":\"x\",\"username\":\"r\xc3\xa9n\"}");
}

TEST(LoginReply, IsReadAsTheTableSays) {
    const std::string id256(256, 'a');
    // The bounds are 256 bytes of id accepted and 257 refused. 201 counts as success and 302 as
    // failure. A trailing line feed is trimmed from the error text, while an error made only of
    // controls or a non-string error falls back to the generic refusal.
    const ReplyCase cases[] = {
        {"granted with launch arguments", 200, R"({"sessionId":"Ab9+-./=_","launchArguments":"X=1 Y=2"})",
         Granted{"Ab9+-./=_", "X=1 Y=2"}},
        {"granted, 256-byte id", 201, R"({"sessionId":")" + id256 + "\"}", Granted{id256, std::nullopt}},
        {"empty launch arguments are kept", 200, R"({"sessionId":"s","launchArguments":""})", Granted{"s", ""}},
        {"null launch arguments", 200, R"({"sessionId":"s","launchArguments":null})", Granted{"s", std::nullopt}},
        {"numeric launch arguments", 200, R"({"sessionId":"s","launchArguments":5})", Granted{"s", std::nullopt}},
        {"error ignored on success", 200, R"({"sessionId":"s","error":"x"})", Granted{"s", std::nullopt}},
        {"empty id", 200, R"({"sessionId":""})", kBadSession},
        {"257-byte id", 200, R"({"sessionId":")" + id256 + "a\"}", kBadSession},
        {"blank in id", 200, R"({"sessionId":"a b"})", kBadSession},
        {"non-ASCII letter in id", 200, "{\"sessionId\":\"\xc3\xa9\"}", kBadSession},
        {"numeric id", 200, R"({"sessionId":5})", kBadSession},
        {"not JSON", 200, "<html>ok</html>", kBadSession},
        {"array", 200, R"(["sessionId"])", kBadSession},
        {"body not read", 200, std::nullopt, kBadSession},
        {"error text with a line feed", 401, "{\"error\":\"Account locked.\\n\"}", Refused{"Account locked."}},
        {"error that is a number", 401, R"({"error":5})", kIncorrect},
        {"error of controls only", 403, R"({"error":"\n\t"})", kIncorrect},
        {"HTML 500", 500, "<html>oops</html>", kIncorrect},
        {"session id on failure ignored", 302, R"({"sessionId":"s"})", kIncorrect},
        {"markup is kept as text", 401, R"({"error":"<b>no</b>"})", Refused{"<b>no</b>"}},
    };
    for (const ReplyCase& c : cases) {
        const LoginOutcome got =
            interpret_login_reply(c.status, c.body ? std::optional<std::string_view>(*c.body) : std::nullopt);
        EXPECT_TRUE(same(got, c.expected)) << c.what;
    }
}
