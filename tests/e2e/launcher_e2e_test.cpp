// The player's road through the real launcher in the local deployment: start-up with
// the news, the community view's wiki changes, login (and a refused one), logout. See e2e_support.hpp for how
// it is driven.
#include "e2e_support.hpp"

#include "deployment.hpp"

namespace tamsel::testing {
namespace {

using LauncherEndToEnd = EndToEndTest;

TEST_F(LauncherEndToEnd, StartsUpWithNewsPicksTheDefaultInstallFolderAndListsWikiChanges) {
    start_launcher();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_log("Chose default install path: ")) << log_text();
    EXPECT_TRUE(wait_green("home", "login-btn")) << "the page was not painted";

    // The news cards: the feed came from the content host, and so did the pictures,
    // which only the page asks for once it has built the cards.
    EXPECT_TRUE(wait_for([&] { return content_served("/news.json"); }, 60s));
    EXPECT_TRUE(wait_for([&] { return content_served("/news/harvest.png"); }, 60s)) << log_text();
    shot("home");

    // The first start stored the default install folder below the data folder.
    nlohmann::json stored = settings();
    ASSERT_TRUE(stored.is_object()) << log_text();
    EXPECT_EQ(stored.value("client_install_path", ""),
              (root_ / "data" / "tamsel-launcher" / "GameFiles").string());
    EXPECT_EQ(stored.value("remembered_username", ""), "");

    click("home", "nav-settings");
    EXPECT_TRUE(wait_green("settings", "check-updates-btn")) << "the settings view is not shown";
    shot("settings");

    // The community view lists the wiki's latest changes, fetched from the site.
    click("home", "nav-community");
    EXPECT_TRUE(wait_for([&] { return site_asked("/wiki/api/recent"); }, 60s)) << log_text();
    const Box list = box("community", "wiki-updates-list");
    EXPECT_TRUE(wait_for([&] { return brightest(list.x, list.y, list.width, 40) > 0.6; }, 60s))
        << "no wiki changes on the screen";
    shot("community");
    click("home", "nav-home");

    std::string log = log_text();
    EXPECT_EQ(log.find("page error"), std::string::npos) << log;
    EXPECT_EQ(log.find("page promise error"), std::string::npos) << log;
}

TEST_F(LauncherEndToEnd, RefusesAWrongPasswordThenLogsInRemembersTheNameAndLogsOut) {
    start_launcher();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_log("Chose default install path: ")) << log_text();

    // A wrong password: the site's refusal is what the page shows and logs.
    focus_field("home", "username");
    type("tester");
    key("Tab ctrl+a BackSpace");
    type("not the password");
    std::size_t mark = log_size();
    key("Tab Tab Return"); // past the box to Log In
    auto refused = wait_log_from(mark, "[WARN] [ui] Login failed: Incorrect username or password.");
    ASSERT_TRUE(refused) << log_text();
    // The page enables Log In again together with the message; Play stays grey.
    EXPECT_TRUE(wait_green("home", "login-btn"));
    EXPECT_FALSE(looks_green("home", "play-btn"));
    shot("wrong-password");
    EXPECT_EQ(log_text().find("Login succeeded", mark), std::string::npos);

    // The right password, with the name to be remembered.
    focus_field("home", "password");
    type("tamsel");
    mark = log_size();
    key("Tab space Tab Return"); // ticks the box, then Log In
    auto logged_in = wait_log_from(mark, "[INFO] [ui] Login succeeded");
    ASSERT_TRUE(logged_in) << log_text();
    ASSERT_TRUE(wait_for([&] { return settings().value("remembered_username", "") == "tester"; }, 60s))
        << settings().dump();
    EXPECT_TRUE(wait_green("logged-in", "play-btn")) << "Play is not enabled on the screen";
    shot("logged-in");

    // The typed password went to the site only, not into the log or the settings.
    std::string log = log_text();
    EXPECT_EQ(log.find("not the password"), std::string::npos);
    EXPECT_EQ(read_text(root_ / "config" / "tamsel-launcher" / "config.json").find("not the password"),
              std::string::npos);

    mark = log_size();
    click("logged-in", "logout-btn");
    ASSERT_TRUE(wait_log_from(mark, "[INFO] [ui] Logged out")) << log_text();
    EXPECT_TRUE(wait_green("home", "play-btn", false)) << "Play is still enabled on the screen";
    EXPECT_TRUE(wait_green("home", "login-btn"));
    shot("logged-out");
    // Logging out keeps the remembered name.
    EXPECT_EQ(settings().value("remembered_username", ""), "tester");

    log = log_text();
    EXPECT_EQ(log.find("page error"), std::string::npos) << log;
    EXPECT_EQ(log.find("page promise error"), std::string::npos) << log;
}

} // namespace
} // namespace tamsel::testing
