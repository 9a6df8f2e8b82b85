// Play on a fresh install folder in the local deployment: the patch from the content
// host, the Wine runtime and a new prefix, the stand-in client started through Wine,
// and the client's own "Return to Character Select" starting it again.
#include "e2e_support.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

#include "deployment.hpp"
#include "net/signed_manifest.hpp"

namespace tamsel::testing {
namespace {

// One start of the stand-in client, as it recorded it.
struct ClientRun {
    std::string cwd;
    std::vector<std::string> args;
};

std::vector<ClientRun> client_runs(const fs::path& record) {
    std::vector<ClientRun> runs;
    std::istringstream lines(read_text(record));
    for (std::string line; std::getline(lines, line);) {
        if (line == "[run]")
            runs.emplace_back();
        else if (!runs.empty() && line.starts_with("cwd="))
            runs.back().cwd = line.substr(4);
        else if (!runs.empty() && line.starts_with("arg="))
            runs.back().args.push_back(line.substr(4));
    }
    return runs;
}

class PlayEndToEnd : public EndToEndTest {
protected:
    fs::path install_dir() const { return root_ / "data" / "tamsel-launcher" / "GameFiles"; }
    fs::path record() const { return install_dir() / "standin-record.txt"; }

    // Presses a button of the stand-in client's window (its layout is fixed in the
    // client), again while the window stays, until the log shows `outcome`.
    void press_client_button(int x, int y, std::size_t mark, std::string_view outcome) {
        bool done = wait_for(
            [&] {
                const std::string window = find_window("stand-in client");
                if (!window.empty())
                    display_->xdotool("mousemove --sync --window " + window + " " + std::to_string(x) + " " +
                                      std::to_string(y) + " click 1");
                return wait_log_from(mark, outcome, 10s).has_value();
            },
            180s);
        ASSERT_TRUE(done) << log_text();
    }
};

TEST_F(PlayEndToEnd, PatchesSetsUpWineStartsTheClientAndStartsItAgainForCharacterSelect) {
    start_launcher();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_log("Chose default install path: ")) << log_text();
    log_in("aria", "correct horse");
    ASSERT_FALSE(HasFatalFailure());

    std::size_t mark = log_size();
    click("logged-in", "play-btn");
    ASSERT_TRUE(wait_log_from(mark, "[INFO] [ui] Play clicked")) << log_text();

    // Each step of the road in its order, with the panel on the screen as it went.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"Patch check starting", "patch"},
        {"Patch check complete", "patched"},
        {"Installing Wine runtime ", "wine-download"},
        {"Creating the Wine folder at ", "wine-prefix"},
        {"Launching ", "launching"},
        {"[INFO] [ui] Client launched", "launched"},
    };
    std::size_t at = mark;
    for (const auto& [line, name] : steps) {
        auto next = wait_log_from(at, line, 600s);
        ASSERT_TRUE(next) << "no \"" << line << "\" after the earlier steps\n" << log_text();
        at = *next;
        shot(name);
    }
    ASSERT_TRUE(wait_for([&] { return !find_window("stand-in client").empty(); }, 300s));
    shot("client-window");

    // The install folder holds every file of the manifest as the manifest says.
    const auto manifest = nlohmann::json::parse(read_text(world().content() / "manifest.json"));
    for (const auto& entry : manifest.at("files")) {
        const fs::path file = install_dir() / entry.at("path").get<std::string>();
        EXPECT_EQ(sha256_hex(read_text(file)), entry.at("sha256").get<std::string>()) << file;
    }

    // The client got the locale, the game server and the refreshed session, then the two
    // launch arguments of aria's login a client may be given; the third only the log names.
    const std::vector<std::string> passed = {
        "Portrait:UploadUrl=https://" + std::string(deployment::kSiteHost) + "/api/portraits",
        "AssetDelivery:IndirectServerAddress=https://" + std::string(deployment::kContentHost) + "/assets"};
    auto runs = client_runs(record());
    ASSERT_EQ(runs.size(), 1u) << read_text(record());
    ASSERT_EQ(runs[0].args.size(), 5u) << read_text(record());
    EXPECT_EQ(runs[0].args[0], "Internationalization:Locale=8");
    EXPECT_EQ(runs[0].args[1],
              "Server=" + std::string(deployment::kGameHost) + ":" + std::to_string(deployment::kLoginPort));
    ASSERT_TRUE(runs[0].args[2].starts_with("SessionId=")) << runs[0].args[2];
    EXPECT_EQ(std::vector<std::string>(runs[0].args.begin() + 3, runs[0].args.end()), passed);
    // It runs in the install folder, which Wine shows as a path on drive Z:.
    std::string folder = "Z:" + install_dir().string();
    std::replace(folder.begin(), folder.end(), '/', '\\');
    EXPECT_EQ(runs[0].cwd, folder);
    EXPECT_NE(log_text().find("Ignoring launch argument from server: Graphics:Quality=High"),
              std::string::npos);

    // The player picks Character Select in the game: the client asks for it and
    // exits, and the launcher starts it again through the page's Play road.
    mark = log_size();
    press_client_button(270, 73, mark, "Player chose Character Select in game; starting the client again");
    ASSERT_TRUE(wait_log_from(mark, "[INFO] [ui] Returning to character select")) << log_text();
    ASSERT_TRUE(wait_log_from(mark, "[INFO] [ui] Client launched", 600s)) << log_text();
    ASSERT_TRUE(wait_for([&] { return client_runs(record()).size() == 2; }, 300s)) << read_text(record());
    shot("started-again");

    // Exit ends the game for good.
    mark = log_size();
    press_client_button(80, 73, mark, "Quenmoor.exe exited after ");
    EXPECT_EQ(log_text().find("Player chose Character Select", mark), std::string::npos);

    runs = client_runs(record());
    ASSERT_EQ(runs.size(), 2u);
    // The log shows the session argument masked and never a session.
    const std::string log = log_text();
    EXPECT_NE(log.find("SessionId=***"), std::string::npos);
    for (const ClientRun& run : runs) {
        ASSERT_EQ(run.args.size(), 5u);
        const std::string session = run.args[2].substr(std::string_view("SessionId=").size());
        ASSERT_GE(session.size(), 16u);
        EXPECT_EQ(log.find(session), std::string::npos) << "the log shows a session";
    }
    EXPECT_EQ(log.find("page error"), std::string::npos) << log;
}

} // namespace
} // namespace tamsel::testing
