// The folder and link commands through the dispatcher, with a recording opener
// and real folders.
#include "commands/system/folders.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "deployment.hpp"
#include "main/dispatcher.hpp"
#include "support/command_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::testing;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Adds a helper that saves the install path into the launcher config, where the folder commands
// read it from.
struct Fixture : CommandFixture {
    void store_install_path(const std::string& path) {
        config::LauncherConfig c = config::load_config();
        c.client_install_path = path;
        ASSERT_TRUE(config::save_config(c));
    }
};

// Builds the error form of Reply, so that expected failures compare equal to what the dispatcher
// returns.
Reply fails(std::string text) {
    return std::unexpected(std::move(text));
}

} // namespace

// Each case gets a fresh fixture and home. install() plants what it needs under the home root and
// returns the path to store; reply and opened are functions of the root too, because the expected
// texts contain it.
TEST(OpenFolders, OpensExistingFoldersAndNamesWhatIsMissing) {
    struct Case {
        const char* what;
        const char* command;
        std::function<std::string(const fs::path&)> install; // stored install path, from the home root
        std::function<Reply(const fs::path&)> reply;
        std::function<std::vector<std::string>(const fs::path&)> opened;
    };
    const auto none = [](const fs::path&) { return std::vector<std::string>{}; };
    const Case cases[] = {
        {"no folder set", "open_install_folder", [](auto&) { return ""; },
         [](auto&) { return fails("No client directory set yet."); }, none},
        {"no folder set", "open_client_logs", [](auto&) { return ""; },
         [](auto&) { return fails("Set your client directory first."); }, none},
        {"folder exists", "open_install_folder",
         [](const fs::path& r) {
             fs::create_directories(r / "games");
             return (r / "games").string();
         },
         [](auto&) { return Reply(json(nullptr)); },
         [](const fs::path& r) { return std::vector<std::string>{"path:" + (r / "games").string()}; }},
        {"folder deleted", "open_install_folder", [](const fs::path& r) { return (r / "gone").string(); },
         [](const fs::path& r) { return fails("folder does not exist: " + (r / "gone").string()); }, none},
        {"a file, not a folder", "open_install_folder",
         [](const fs::path& r) {
             write_file(r / "file", "x");
             return (r / "file").string();
         },
         [](const fs::path& r) { return fails("folder does not exist: " + (r / "file").string()); }, none},
        {"logs made inside the folder", "open_client_logs",
         [](const fs::path& r) {
             fs::create_directories(r / "games");
             return (r / "games").string();
         },
         [](auto&) { return Reply(json(nullptr)); },
         [](const fs::path& r) {
             return std::vector<std::string>{"path:" + (r / "games" / "Logs").string()};
         }},
        {"logs under a file cannot be made", "open_client_logs",
         [](const fs::path& r) {
             // A file stands where the install folder should be, so Logs cannot be made below it,
             // and the error names the full Logs path.
             write_file(r / "file", "x");
             return (r / "file").string();
         },
         [](const fs::path& r) { return fails("folder does not exist: " + (r / "file" / "Logs").string()); },
         none},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.store_install_path(c.install(f.home.root()));
        // Both the command's reply and the opener's record are checked: "path:" marks a folder
        // that was opened and "url:" an address.
        EXPECT_EQ(f.call(c.command), c.reply(f.home.root())) << c.what << " / " << c.command;
        EXPECT_EQ(f.app.opener.opened, c.opened(f.home.root())) << c.what << " / " << c.command;
    }
}

TEST(OpenFolders, DeletedFolderIsNotRecreated) {
    Fixture f;
    f.store_install_path((f.home.root() / "gone").string());
    // Opening a stored folder that no longer exists fails, and the failure must not create it.
    EXPECT_FALSE(f.call("open_install_folder"));
    EXPECT_FALSE(fs::exists(f.home.root() / "gone"));
}

TEST(OpenFolders, LauncherLogFolderIsTheLogsParent) {
    Fixture f;
    EXPECT_EQ(f.call("open_launcher_logs"), Reply(json(nullptr)));
    // Exactly one folder is opened, the one TempHome reports as its folder, with the "path:"
    // prefix.
    EXPECT_EQ(f.app.opener.opened, std::vector<std::string>{"path:" + f.home.folder().string()});
}

TEST(OpenFolders, OpenerFailureCarriesTheSystemText) {
    Fixture f;
    fs::create_directories(f.home.root() / "games");
    f.store_install_path((f.home.root() / "games").string());
    // A failing opener shows that the system text is appended after a prefix naming what was being
    // opened, both for folders and for links.
    f.app.opener.fail_with = "No application is registered as handling this file";
    EXPECT_EQ(f.call("open_install_folder"),
              fails("failed to open folder: No application is registered as handling this file"));
    EXPECT_EQ(f.call("open_link", json{{"link", "wiki"}}),
              fails("failed to open link: No application is registered as handling this file"));
}

TEST(OpenLink, OpensTheFixedAddressOfEachName) {
    // Every entry of deployment::kLinks is tried on its own fixture; website_url is changed first
    // to prove that the opened address comes from the fixed table and not from the setting.
    for (const auto& link : deployment::kLinks) {
        Fixture f;
        // The setting is not where links come from.
        config::LauncherConfig c = config::load_config();
        c.website_url = "https://elsewhere.example/";
        ASSERT_TRUE(config::save_config(c));
        EXPECT_EQ(f.call("open_link", json{{"link", link.name}}), Reply(json(nullptr))) << link.name;
        EXPECT_EQ(f.app.opener.opened, std::vector<std::string>{"url:" + std::string(link.url)});
        EXPECT_TRUE(link.url.starts_with("https://"));
    }
}

TEST(OpenLink, RefusesAnythingButTheSixNames) {
    // Wrong case, a trailing blank, an unknown name, a number and null are all refused during
    // argument parsing, before the opener is reached.
    for (const json& link : {json("Website"), json("website "), json("mail"), json(3), json(nullptr)}) {
        Fixture f;
        auto r = f.call("open_link", json{{"link", link}});
        ASSERT_FALSE(r) << link.dump();
        EXPECT_TRUE(r.error().starts_with("invalid args `link` for command `open_link`: ")) << r.error();
        EXPECT_TRUE(f.app.opener.opened.empty());
    }
}
