// The contract between the page and the program: the page's scripted tests answer
// commands from a fake, so a command the page calls but the program lacks would only
// show up as "Command … not found" in front of a player. These tests read the page's
// own scripts and the program's command table.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "main/dispatcher.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
namespace fs = std::filesystem;

namespace {

// Every command name the page's scripts pass to invoke(), with the file naming it.
std::map<std::string, std::string> page_commands() {
    std::map<std::string, std::string> names;
    const std::regex call(R"(\binvoke\(\s*(['"`])([^'"`]*)\1)");
    for (const auto& entry : fs::directory_iterator(fs::path(TAMSEL_SOURCE_DIR) / "web")) {
        if (entry.path().extension() != ".js")
            continue;
        const std::string script = tamsel::testing::read_file(entry.path());
        for (std::sregex_iterator it(script.begin(), script.end(), call), end; it != end; ++it)
            names.emplace((*it)[2].str(), entry.path().filename().string());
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
