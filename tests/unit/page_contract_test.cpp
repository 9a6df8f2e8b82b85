// The contract between the page and the program: the page's scripted tests answer
// commands from a fake, so a command the page calls but the program lacks would only
// show up as "Command … not found" in front of a player. These tests read the page's
// own scripts and the program's command table.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
namespace fs = std::filesystem;

namespace {

// Every command name the page's scripts pass to invoke(), with the file naming it.
std::map<std::string, std::string> page_commands() {
    std::map<std::string, std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::path(TAMSEL_SOURCE_DIR) / "web")) {
        if (entry.path().extension() != ".js")
            continue;
        const std::string script = tamsel::testing::read_file(entry.path());
        // invoke( then a quoted name, in any of the script's three quotes.
        for (auto at = script.find("invoke("); at != std::string::npos; at = script.find("invoke(", at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(script[at - 1])) || script[at - 1] == '_'))
                continue;
            std::size_t open = script.find_first_not_of(" \t\n", at + 7);
            if (open == std::string::npos ||
                std::string_view("'\"`").find(script[open]) == std::string_view::npos)
                continue;
            const std::size_t close = script.find(script[open], open + 1);
            if (close == std::string::npos)
                continue;
            names.emplace(script.substr(open + 1, close - open - 1), entry.path().filename().string());
        }
    }
    return names;
}

} // namespace

TEST(PageContract, EveryCommandThePageInvokesIsInTheCommandTable) {
    const auto invoked = page_commands();
    // The scan itself works: the page's best-known calls are found.
    ASSERT_TRUE(invoked.contains("play") && invoked.contains("login")) << invoked.size();
    const auto table = command_names();
    for (const auto& [name, file] : invoked) {
        EXPECT_TRUE(std::find(table.begin(), table.end(), name) != table.end())
            << file << " invokes " << name << ", which the program does not know";
    }
}

TEST(PageContract, CommandTableHoldsExactlyTheSeventeenCommands) {
    const std::multiset<std::string> expected = {
        "play",
        "login",
        "logout",
        "get_news",
        "open_link",
        "reset_wine",
        "update_game",
        "install_missing",
        "get_wiki_updates",
        "open_client_logs",
        "get_public_config",
        "log_from_frontend",
        "open_launcher_logs",
        "ensure_install_path",
        "open_install_folder",
        "choose_install_folder",
        "set_remembered_username",
    };
    ASSERT_EQ(expected.size(), 17u);
    std::multiset<std::string> table;
    for (std::string_view name : command_names())
        table.emplace(name);
    EXPECT_EQ(table, expected);
}
