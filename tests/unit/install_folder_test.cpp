// The install folder commands through the dispatcher, on real folders in a
// private home: the default folder, the folder picker's answers, and the check
// that the client is still there.
#include "commands/system/install_folder.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/config.hpp"
#include "main/dispatcher.hpp"
#include "support/command_fixture.hpp"
#include "support/recording_app.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::testing;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// store writes both the install path and the last patched version; games() is the default folder
// the tests expect under the private home's data folder.
struct Fixture : CommandFixture {
    void store(const std::string& install_path, const std::string& patched) {
        config::LauncherConfig c = config::load_config();
        c.client_install_path = install_path;
        c.last_patched_version = patched;
        ASSERT_TRUE(config::save_config(c));
    }
    std::string log() const { return read_file(home.log_file()); }
    fs::path games() const { return home.root() / "data" / "tamsel-launcher" / "GameFiles"; }
};

// Counts occurrences, overlapping ones included, since each search restarts one character past the
// previous hit.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// The first call picks the default folder, saves it, creates it and logs the choice; the second
// call must return the same reply without logging again, so the log count must be exactly 1.
TEST(EnsureInstallPath, FirstRunStoresAndCreatesTheDefaultFolderOnce) {
    Fixture f;
    auto first = f.call("ensure_install_path");
    ASSERT_TRUE(first) << first.error();
    // Comparing the dump of an ordered_json also checks the order of the keys.
    EXPECT_EQ(first->dump(), json({{"client_install_path", f.games().string()},
                                   {"remembered_username", ""},
                                   {"has_patched", false},
                                   {"uses_wine", true}}) // the game runs under Wine here
                                 .dump());
    EXPECT_TRUE(fs::is_directory(f.games()));
    EXPECT_EQ(config::load_config().client_install_path, f.games().string());

    auto second = f.call("ensure_install_path");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dump(), first->dump());
    EXPECT_EQ(count(f.log(), "[INFO] Chose default install path: " + f.games().string()), 1u) << f.log();
}

// Any stored path, even one made only of blanks, is returned unchanged; identical config bytes, no
// default folder and no log line show that nothing was chosen or written. has_patched is true
// because the stored version is "1.2".
TEST(EnsureInstallPath, KeepsAnyStoredFolderAndWritesNothing) {
    for (const std::string stored : {"/somewhere/else", "   "}) {
        Fixture f;
        f.store(stored, "1.2");
        auto before = read_file(f.home.config_file());
        auto reply = f.call("ensure_install_path");
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["client_install_path"], stored);
        EXPECT_EQ((*reply)["has_patched"], true);
        EXPECT_EQ(read_file(f.home.config_file()), before);
        EXPECT_FALSE(fs::exists(f.games()));
        EXPECT_EQ(f.log().find("Chose default install path"), std::string::npos);
    }
}

// A relative XDG_DATA_HOME is ignored in favour of HOME/.local/share; with neither variable set
// there is no data folder, and ensure_install_path fails without storing a path.
TEST(EnsureInstallPath, DataFolderFollowsXdgDataHomeOnlyWhenAbsolute) {
    Fixture f;
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    ::setenv("HOME", f.home.root().c_str(), 1);
    EXPECT_EQ(local_data_folder(), f.home.root() / ".local" / "share");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(local_data_folder(), std::nullopt);
    EXPECT_EQ(f.call("ensure_install_path").error(), "no local data dir available on this OS");
    EXPECT_TRUE(config::load_config().client_install_path.empty());
}

// Relative paths, including empty and ~ paths, are refused first; paths that reduce to the root,
// such as // or /games/.., are refused as a whole drive; a path that does not exist yet, a link to
// a folder and a trailing slash are all accepted.
TEST(ValidateInstallFolder, RefusesRelativePathsAndTheRoot) {
    Fixture f;
    fs::create_directories(f.home.root() / "real");
    fs::create_symlink(f.home.root() / "real", f.home.root() / "link");
    struct Case {
        std::string path;
        std::string refusal; // empty: accepted
    };
    for (const Case& c : {
             Case{"games", "Pick a full folder path."},
             Case{"./games", "Pick a full folder path."},
             Case{"", "Pick a full folder path."},
             Case{"~/games", "Pick a full folder path."},
             Case{"/", "Pick a folder, not a whole drive."},
             Case{"//", "Pick a folder, not a whole drive."},
             Case{"/.", "Pick a folder, not a whole drive."},
             Case{"/games/..", "Pick a folder, not a whole drive."},
             Case{"/games", ""},
             Case{"/does/not/exist", ""},
             Case{(f.home.root() / "link").string(), ""},
             Case{(f.home.root() / "real").string() + "/", ""},
         }) {
        auto r = validate_install_folder(c.path);
        EXPECT_EQ(r ? "" : r.error(), c.refusal) << c.path;
    }
}

// System folders are matched after links are resolved, as the link to /usr/share shows, and by
// whole components, so /usrgames and /variety pass; /var/tmp, /var/home and /run/media are
// accepted even though they lie inside refused folders.
TEST(ValidateInstallFolder, RefusesTheSystemsOwnFoldersButNotUserPlacesInsideThem) {
    Fixture f;
    fs::create_symlink("/usr/share", f.home.root() / "shared");
    const auto refusal = [](std::string folder) {
        return "That's inside the system folder " + folder + ". Pick a different folder.";
    };
    struct Case {
        std::string path;
        std::string refusal; // empty: accepted
    };
    for (const Case& c : {
             Case{"/usr", refusal("/usr")},
             Case{"/usr/share/games/quenmoor", refusal("/usr")},
             Case{"/etc/", refusal("/etc")},
             Case{"/proc/self", refusal("/proc")},
             Case{"/sys/kernel", refusal("/sys")},
             Case{"/dev/shm/games", refusal("/dev")},
             Case{"/boot/games", refusal("/boot")},
             Case{"/var/lib/games", refusal("/var")},
             Case{"/run/user/1000/games", refusal("/run")},
             Case{(f.home.root() / "shared" / "games").string(), refusal("/usr")},
             Case{"/var/tmp/games", ""},
             Case{"/var/home/player/Games", ""},
             Case{"/run/media/player/Drive/Games", ""},
             Case{"/variety/games", ""},
             Case{"/usrgames", ""},
             Case{"/opt/games/quenmoor", ""},
         }) {
        auto r = validate_install_folder(c.path);
        EXPECT_EQ(r ? "" : r.error(), c.refusal) << c.path;
    }
}

// locked can be read and entered but not written by its owner, and the refusal must carry the
// system's text for EACCES.
TEST(ValidateInstallFolder, RefusesAFolderThePlayerCannotWriteWithTheSystemsText) {
    Fixture f;
    const fs::path locked = f.home.root() / "locked";
    fs::create_directories(locked);
    // Others may read and enter the home root, so a child running as another user can still reach
    // locked.
    fs::permissions(f.home.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    // An ordinary user gets the refusal directly; root skips permission checks, so for root the
    // check needs a child process.
    if (::geteuid() != 0) {
        auto r = validate_install_folder(locked.string());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Permission denied");
        return;
    }
    // Root writes everywhere: the check runs as an ordinary user in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        auto r = validate_install_folder(locked.string());
        ::_exit(!r && r.error() == "Permission denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the folder was not refused as not writable";
    // The parent is still root, so the same folder must be accepted there.
    EXPECT_TRUE(validate_install_folder(locked.string())) << "root may write it";
}

// is_inside_folder compares whole components, and trailing slashes on either side do not matter;
// an empty folder, or one that normalizes to empty such as ///, contains nothing.
TEST(ValidateInstallFolder, InsideGoesByWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    };
    for (const Case& c : {
             Case{"/opt/games", "/opt/games", true},
             Case{"/opt/games/a/b", "/opt/games/", true},
             Case{"/opt/gamesx", "/opt/games", false},
             Case{"/opt", "/opt/games", false},
             Case{"/opt/games", "", false},
             Case{"/opt/games", "///", false},
         }) {
        EXPECT_EQ(is_inside_folder(normalize_folder_path(c.path), c.folder), c.inside)
            << c.path << " in " << c.folder;
    }
    EXPECT_EQ(normalize_folder_path("/a/b///"), "/a/b");
    EXPECT_EQ(normalize_folder_path("///"), "");
}

// Each pick starts from a stored /old/place at version 1.0.7. Only an accepted, different folder
// changes the config: the new path is saved and the patched version cleared. Cancelling and every
// refusal leave the config file byte for byte the same and log nothing containing "install".
TEST(ChooseInstallFolder, AnswersEachKindOfPick) {
    struct Case {
        const char* what;
        std::optional<PickedFolder> answer;
        Reply reply;
    };
    const std::string picked = "/home/player/Games/Quenmoor";
    for (const Case& c : {
             Case{"cancelled", std::nullopt, json(nullptr)},
             Case{"not a local file", PickedFolder{false, "sftp://host/games"},
                  std::unexpected(std::string("unsupported folder: URL is not a valid path"))},
             Case{"relative", PickedFolder{true, "Games"},
                  std::unexpected(std::string("Pick a full folder path."))},
             Case{"root", PickedFolder{true, "/"},
                  std::unexpected(std::string("Pick a folder, not a whole drive."))},
             Case{"a name that is not UTF-8", PickedFolder{true, "/home/player/Caf\xe9"},
                  std::unexpected(std::string(
                      "That folder's name is not valid UTF-8 text. Pick or rename a different folder."))},
             Case{"a folder", PickedFolder{true, picked}, json(picked)},
         }) {
        Fixture f;
        f.store("/old/place", "1.0.7");
        auto before = read_file(f.home.config_file());
        f.app.picker.answer = c.answer;
        EXPECT_EQ(f.call("choose_install_folder"), c.reply) << c.what;
        EXPECT_EQ(f.app.picker.opened, 1) << c.what;
        // Only the accepted case replies with a non-null value.
        if (c.reply && !c.reply->is_null()) {
            EXPECT_EQ(config::load_config().client_install_path, picked);
            EXPECT_EQ(config::load_config().last_patched_version, "")
                << "a new folder is checked file by file";
        } else {
            EXPECT_EQ(read_file(f.home.config_file()), before) << c.what;
        }
        EXPECT_EQ(f.log().find("install"), std::string::npos) << "nothing logged: " << c.what;
    }
}

// Picking the stored folder again replies with it but writes nothing, so the patched version
// survives.
TEST(ChooseInstallFolder, SameFolderKeepsThePatchedVersionAndTheFile) {
    Fixture f;
    f.store("/games/here", "1.0.7");
    auto before = read_file(f.home.config_file());
    f.app.picker.answer = PickedFolder{true, "/games/here"};
    EXPECT_EQ(f.call("choose_install_folder"), Reply(json("/games/here")));
    EXPECT_EQ(read_file(f.home.config_file()), before);
    EXPECT_EQ(config::load_config().last_patched_version, "1.0.7");
}

// A running update is refused before the picker opens, so opened stays at 0.
TEST(ChooseInstallFolder, RefusesWhileAnUpdateRunsWithoutOpeningThePicker) {
    Fixture f;
    f.state.update_running = true;
    f.app.picker.answer = PickedFolder{true, "/games"};
    EXPECT_EQ(f.call("choose_install_folder").error(), "Wait for the current update to finish first.");
    EXPECT_EQ(f.app.picker.opened, 0);
}

// The picker drops its callback without calling it; the reply must still become null rather than
// never arriving. The Dispatcher is built by hand to put this picker beside the fixture's
// recording events and opener.
TEST(ChooseInstallFolder, PickerThatNeverAnswersCountsAsNoFolder) {
    struct DroppingPicker : FolderPicker {
        void pick_folder(std::function<void(std::optional<PickedFolder>)> done) override { (void)done; }
    };
    Fixture f;
    DroppingPicker dropping;
    Dispatcher dispatcher{f.state, AppHandle{f.app.events, f.app.opener, dropping}, f.pools};
    auto c = make_call("choose_install_folder");
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(c.call)));
    EXPECT_EQ(c.reply.get(), Reply(json(nullptr)));
}

// The client counts as missing only when a patched version is stored and no regular file stands at
// the .exe name; a folder that was never patched is never reported. Each missing report logs
// exactly one warning.
TEST(InstallMissing, TellsWhetherAPatchedFolderLostTheClient) {
    struct Case {
        const char* what;
        const char* patched;
        const char* content; // "file", "folder" or "" for what stands at Quenmoor.exe
        bool missing;
    };
    for (const Case& c : {
             Case{"never patched, nothing there", "", "", false},
             Case{"never patched, client there", "", "file", false},
             Case{"patched, client there", "1.0.7", "file", false},
             Case{"patched, client gone", "1.0.7", "", true},
             Case{"patched, a folder in its place", "1.0.7", "folder", true},
         }) {
        Fixture f;
        fs::path folder = f.home.root() / "games";
        fs::create_directories(folder);
        if (std::string(c.content) == "file")
            write_file(folder / "Quenmoor.exe", "MZ");
        if (std::string(c.content) == "folder")
            fs::create_directories(folder / "Quenmoor.exe");
        f.store(folder.string(), c.patched);
        EXPECT_EQ(f.call("install_missing"), Reply(json(c.missing))) << c.what;
        EXPECT_EQ(
            count(f.log(),
                  "[WARN] Install folder no longer contains Quenmoor.exe (renamed, moved, or deleted?)"),
            c.missing ? 1u : 0u)
            << c.what;
    }
}
