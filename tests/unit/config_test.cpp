/*
 * Tests the settings store in config: defaults from the deployment constants, exact saved text,
 * rejection of malformed files, re-pinning of fixed endpoints, the kept-aside .bad copy, the save
 * lock and the remembered user name. Each test creates a TempHome, so load and save work in a
 * private XDG folder. Most tests read the launcher log through log_text to prove which lines a
 * path writes and that quiet paths write none. sample sets every field to a non-default, awkward
 * value, so a round trip shows any field that is lost or altered.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "deployment.hpp"
#include "support/file_size_limit.hpp"
#include "support/stopped_lock_holder.hpp"
#include "support/temp_home.hpp"

using namespace tamsel;
using namespace tamsel::config;
using tamsel::testing::read_file;
using tamsel::testing::TempHome;
using tamsel::testing::write_file;
namespace fs = std::filesystem;

namespace {

// A missing log file counts as an empty log, so tests can assert silence without the file having
// to exist.
std::string log_text(const TempHome& home) {
    return fs::exists(home.log_file()) ? read_file(home.log_file()) : "";
}

// The install path holds a blank and quotes, the name a two-byte UTF-8 letter, and
// min_manifest_version the largest 64-bit unsigned value. Each of these must survive a write and a
// read without change.
LauncherConfig sample() {
    LauncherConfig c = default_config();
    c.client_install_path = "/home/player/Games/Quenmoor \"1\"";
    c.remembered_username = "Ren\xc3\xa9";
    c.last_patched_version = "1.2.3";
    c.min_manifest_version = 18446744073709551615ull;
    c.runtime_wine_bin = "/w/bin/wine";
    c.min_runtime_version = 7;
    c.game_language = "ja_JP";
    return c;
}

} // namespace

TEST(Settings, DefaultsComeFromTheDeployment) {
    const LauncherConfig c = default_config();
    const std::string content = "https://" + std::string(deployment::kContentHost);
    const std::string site = "https://" + std::string(deployment::kSiteHost);
    EXPECT_EQ(c.server_host, deployment::kGameHost);
    EXPECT_EQ(c.login_port, 20042);
    EXPECT_EQ(c.gateway_port, 20260);
    EXPECT_EQ(c.manifest_url, content + "/manifest.json");
    EXPECT_EQ(c.news_feed_url, content + "/news.json");
    EXPECT_EQ(c.wiki_api_url, site + "/wiki/api/recent");
    EXPECT_EQ(c.website_url, site);
    EXPECT_EQ(default_website_url(), site);
    EXPECT_EQ(c.game_language, "en_US");
}

// Without a file, loading must neither create one nor log. The dump also fixes the key order of
// the public JSON.
TEST(Settings, NoFileGivesDefaultsSilentlyAndCreatesNothing) {
    TempHome home;
    const PublicConfig p = get_public_config();
    EXPECT_EQ(p.client_install_path, "");
    EXPECT_EQ(p.remembered_username, "");
    EXPECT_FALSE(p.has_patched);
    EXPECT_TRUE(p.uses_wine); // the game runs under Wine on Linux
    EXPECT_EQ(to_json(p).dump(),
              R"({"client_install_path":"","remembered_username":"","has_patched":false,"uses_wine":true})");
    EXPECT_FALSE(fs::exists(home.config_file()));
    EXPECT_EQ(log_text(home), "");
}

// The golden text fixes two-space indentation, the key order, escaped quotes and no trailing line
// feed.
TEST(Settings, SaveWritesTheExactTextAndIsStable) {
    TempHome home;
    LauncherConfig c = sample();
    ASSERT_TRUE(save_config(c));
    const std::string golden =
        std::string("{\n") + "  \"server_host\": \"" + std::string(deployment::kGameHost) + "\",\n" +
        "  \"login_port\": 20042,\n" + "  \"gateway_port\": 20260,\n" +
        "  \"client_install_path\": \"/home/player/Games/Quenmoor \\\"1\\\"\",\n" + "  \"manifest_url\": \"" +
        c.manifest_url + "\",\n" + "  \"news_feed_url\": \"" + c.news_feed_url + "\",\n" +
        "  \"game_language\": \"ja_JP\",\n" + "  \"remembered_username\": \"Ren\xc3\xa9\",\n" +
        "  \"wiki_api_url\": \"" + c.wiki_api_url + "\",\n" + "  \"website_url\": \"" + c.website_url +
        "\",\n" + "  \"last_patched_version\": \"1.2.3\",\n" +
        "  \"min_manifest_version\": 18446744073709551615,\n" + "  \"runtime_wine_bin\": \"/w/bin/wine\",\n" +
        "  \"min_runtime_version\": 7\n}";
    const std::string first = read_file(home.config_file());
    EXPECT_EQ(first, golden);
    // A successful save leaves no temporary file behind in the folder.
    for (const auto& entry : fs::directory_iterator(home.folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("config.json.tmp")) << entry.path();

    // Loading the saved file and saving again must give the same bytes, so the format is stable
    // across round trips.
    const LauncherConfig loaded = load_config();
    EXPECT_EQ(loaded, c);
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(read_file(home.config_file()), first);
    EXPECT_EQ(log_text(home), "");
}

// Each case breaks one rule in an otherwise valid text; replace edits only the first occurrence of
// from.
TEST(Settings, MalformedFilesGiveTheDefaultsAndStayUntouched) {
    const std::string valid = config_to_text(sample());
    auto replace = [&](std::string from, std::string to) {
        std::string s = valid;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"not JSON", "server_host = 1"},
        {"not an object", "[]"},
        {"text after the object", valid + "\n{}"},
        {"byte-order mark", "\xef\xbb\xbf" + valid},
        {"not UTF-8", replace("Ren\xc3\xa9", "Ren\xe9")},
        {"a required key missing", replace("  \"game_language\": \"ja_JP\",\n", "")},
        {"a key twice",
         replace("\"gateway_port\": 20260,", "\"gateway_port\": 20260, \"login_port\": 20042,")},
        {"port out of range", replace("\"login_port\": 20042", "\"login_port\": 70000")},
        {"port as a string", replace("\"login_port\": 20042", "\"login_port\": \"20042\"")},
        {"port with a fraction", replace("\"login_port\": 20042", "\"login_port\": 20042.0")},
        {"null for a text", replace("\"1.2.3\"", "null")},
        {"negative version", replace("\"min_runtime_version\": 7", "\"min_runtime_version\": -7")},
    };
    // A fresh home per case. A bad file yields the full defaults, is neither rewritten nor moved
    // by loading, and adds no log line.
    for (const Case& c : cases) {
        TempHome home;
        write_file(home.config_file(), c.text);
        EXPECT_EQ(load_config(), default_config()) << c.what;
        EXPECT_EQ(read_file(home.config_file()), c.text) << c.what;
        EXPECT_EQ(log_text(home), "") << c.what;
    }
}

// Keys that have defaults may be absent, and unknown keys, nested ones included, are accepted on
// load but not written back on save.
TEST(Settings, DefaultedKeysAndUnknownKeys) {
    TempHome home;
    LauncherConfig c = sample();
    std::string text = config_to_text(c);
    // Drop every defaulted key but the install folder's neighbours, add a nested unknown key.
    for (const char* key : {"remembered_username", "wiki_api_url", "website_url", "last_patched_version",
                            "min_manifest_version", "runtime_wine_bin", "min_runtime_version"}) {
        // Erases from the key's two leading blanks through its line feed, so the whole line goes.
        const auto start = text.find(std::string("  \"") + key);
        text.erase(start, text.find('\n', start) + 1 - start);
    }
    // Dropping min_runtime_version, the last key, leaves a comma after game_language. Replacing
    // the last ",\n" turns that comma into the separator before the new extra key, which keeps the
    // JSON valid.
    text.replace(text.rfind(",\n"), 2, ",\n  \"extra\": {\"a\": [1, {\"b\": null}]}\n");
    write_file(home.config_file(), text);
    const LauncherConfig loaded = load_config();
    EXPECT_EQ(loaded.client_install_path, c.client_install_path);
    EXPECT_EQ(loaded.game_language, "ja_JP");
    EXPECT_EQ(loaded.remembered_username, "");
    EXPECT_EQ(loaded.min_manifest_version, 0u);
    EXPECT_EQ(loaded.wiki_api_url, default_wiki_api_url());
    EXPECT_EQ(log_text(home), ""); // a missing URL key is not a forced one
    ASSERT_TRUE(save_config(loaded));
    EXPECT_EQ(read_file(home.config_file()).find("extra"), std::string::npos);
}

// Changes four URLs and the gateway port. Each differing value gives one INFO line, in a fixed
// order, and the loaded values are the built-in ones. A trailing slash, an upper-case scheme and
// an empty text all count as different.
TEST(Settings, LoadPinsEndpointsAndServerWithOneLineEach) {
    TempHome home;
    LauncherConfig c = sample();
    const LauncherConfig builtin = default_config();
    c.manifest_url += "/";
    c.news_feed_url = "https://elsewhere.test/news.json";
    c.wiki_api_url = "HTTPS://x";
    c.website_url = "";
    c.gateway_port = 20261;
    ASSERT_TRUE(save_config(c));
    const LauncherConfig loaded = load_config();
    EXPECT_EQ(loaded.manifest_url, builtin.manifest_url);
    EXPECT_EQ(loaded.website_url, builtin.website_url);
    EXPECT_EQ(loaded.gateway_port, 20260);
    const std::string log = log_text(home);
    const std::string host(deployment::kGameHost);
    const std::vector<std::string> expected = {
        "[INFO] Re-pinning manifest_url \"" + builtin.manifest_url + "/\" to \"" + builtin.manifest_url +
            "\"",
        "[INFO] Re-pinning news_feed_url \"https://elsewhere.test/news.json\" to \"" + builtin.news_feed_url +
            "\"",
        "[INFO] Re-pinning wiki_api_url \"HTTPS://x\" to \"" + builtin.wiki_api_url + "\"",
        "[INFO] Re-pinning website_url \"\" to \"" + builtin.website_url + "\"",
        "[INFO] Re-pinning stale server connection info: " + host + ":20042 (gateway 20261) -> " + host +
            ":20042 (gateway 20260)",
    };
    // Searching each line from the end of the previous match proves the order as well as the
    // presence.
    std::size_t at = 0;
    for (const auto& line : expected) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found + line.size();
    }
    // Exactly five lines, so nothing else was logged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5);
    // A load never writes: the same lines come again until a save.
    load_config();
    const std::string again = log_text(home);
    // The second load logs the same five again, ten lines in all, because loading never writes the
    // corrected values back.
    EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 10);
}

// Only these exact-case codes are kept. Other spellings, other codes and the empty text load as
// en_US without a log line.
TEST(Settings, UnsupportedLanguagesBecomeEnUsSilently) {
    for (const char* lang : {"EN_US", "en_us", "pt_BR", ""}) {
        TempHome home;
        LauncherConfig c = sample();
        c.game_language = lang;
        ASSERT_TRUE(save_config(c));
        EXPECT_EQ(load_config().game_language, "en_US") << lang;
        EXPECT_EQ(log_text(home), "");
    }
    for (const char* lang : {"es_419", "ja_JP", "de_DE"}) {
        TempHome home;
        LauncherConfig c = sample();
        c.game_language = lang;
        ASSERT_TRUE(save_config(c));
        EXPECT_EQ(load_config().game_language, lang);
    }
}

// A single blank counts as patched: the version is tested for being non-empty, not trimmed.
TEST(Settings, HasPatchedIsAnyNonEmptyVersion) {
    TempHome home;
    LauncherConfig c = default_config();
    c.last_patched_version = " ";
    ASSERT_TRUE(save_config(c));
    EXPECT_TRUE(get_public_config().has_patched);
}

// Under a 16-byte file size limit the temporary file cannot be written whole. Both save paths
// return the system's text for that error, and the earlier file stays byte for byte.
TEST(Settings, AFailedSaveKeepsThePreviousFile) {
    TempHome home;
    ASSERT_TRUE(save_config(sample()));
    const std::string before = read_file(home.config_file());
    LauncherConfig changed = sample();
    changed.remembered_username = "other";
    {
        // The temporary file cannot be written whole.
        tamsel::testing::FileSizeLimit limit(16);
        auto r = save_config(changed);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "File too large");
        auto named = set_remembered_username("other");
        ASSERT_FALSE(named);
        EXPECT_EQ(named.error(), "File too large");
    }
    EXPECT_EQ(read_file(home.config_file()), before);
    // Each failed save removed its own temporary.
    for (const auto& entry : fs::directory_iterator(home.folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("config.json.tmp")) << entry.path();
}

// Each case plants a non-regular thing at the config path: a folder, a FIFO, a link to /dev/zero,
// or a file one byte over 1 MiB. Loading gives defaults without hanging on the FIFO or the endless
// device. A later save moves the thing to config.json.bad; symlink_status is used so a kept link
// counts as existing.
TEST(Settings, WhatIsNotARegularFileLoadsAsDefaultsWithoutBlockingAndIsKeptAsideOnSave) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path&);
    };
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p / "x"); }},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"file over 1 MiB", [](const fs::path& p) { write_file(p, std::string(1024 * 1024 + 1, ' ')); }},
    };
    for (const Case& c : cases) {
        TempHome home;
        fs::create_directories(home.folder());
        c.plant(home.config_file());
        EXPECT_EQ(load_config(), default_config()) << c.what;
        EXPECT_EQ(get_public_config().client_install_path, "") << c.what;
        auto saved = save_config(sample());
        ASSERT_TRUE(saved) << c.what << ": " << saved.error();
        EXPECT_EQ(load_config(), sample()) << c.what;
        EXPECT_TRUE(fs::exists(fs::symlink_status(home.folder() / "config.json.bad"))) << c.what;
    }
}

// A file missing a required key loads as defaults without logging. The first save keeps it as
// config.json.bad and logs one WARN line, saves over a readable file leave that copy alone, and a
// later unreadable file replaces it.
TEST(Settings, AnUnreadableFileIsKeptOneGenerationBeforeTheSaveReplacesIt) {
    TempHome home;
    std::string broken = config_to_text(sample());
    broken.replace(broken.find("  \"game_language\": \"ja_JP\",\n"), 29, "");
    write_file(home.config_file(), broken);
    EXPECT_EQ(load_config(), default_config());
    EXPECT_EQ(log_text(home), "") << "loading alone logs and changes nothing";

    ASSERT_TRUE(set_remembered_username("aria"));
    const fs::path bad = home.folder() / "config.json.bad";
    EXPECT_EQ(read_file(bad), broken) << "the install folder and roll-back floor survive there";
    EXPECT_EQ(load_config().remembered_username, "aria");
    const std::string log = log_text(home);
    EXPECT_NE(log.find("[WARN] Settings file could not be read; kept it as " + bad.string() + "\n"),
              std::string::npos)
        << log;

    // A readable file is replaced as always: the kept copy and the log stay as they are.
    ASSERT_TRUE(set_remembered_username("ren"));
    EXPECT_EQ(read_file(bad), broken);
    EXPECT_EQ(log_text(home), log);

    // The next unreadable file takes the place of the older copy.
    write_file(home.config_file(), "not json");
    ASSERT_TRUE(save_config(sample()));
    EXPECT_EQ(read_file(bad), "not json");
}

// The save does not follow a link planted at the temporary name: the target keeps its text, and
// the link is gone afterwards.
TEST(Settings, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
    TempHome home;
    const fs::path victim = home.root() / "profile";
    write_file(victim, "keep\n");
    fs::create_directories(home.folder());
    fs::create_symlink(victim, home.folder() / "config.json.tmp");
    ASSERT_TRUE(save_config(sample()));
    EXPECT_EQ(read_file(victim), "keep\n");
    EXPECT_EQ(load_config(), sample());
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.folder() / "config.json.tmp")));
}

// Another launcher stopped in the middle of a save holds the lock: a save here waits
// for it a bounded time and fails with a sentence, leaving the file as it was; a save
// whose wait the holder ends in time goes through.
TEST(Settings, ASaveWaitsABoundedTimeForALockAnotherLauncherHolds) {
    using namespace std::chrono_literals;
    TempHome home;
    ASSERT_TRUE(save_config(sample()));
    const std::string before = read_file(home.config_file());
    LauncherConfig changed = sample();
    changed.remembered_username = "other";

    // The helper process holds config.json.lock until let_go is called.
    tamsel::testing::StoppedLockHolder other(home.folder() / "config.json.lock");
    ASSERT_TRUE(other.holding());
    // With a 200 ms wait, both save_config and update_config give up with kSettingsBusy. The log
    // shows an INFO line when waiting starts and a WARN line when it ends.
    auto saved = save_config(changed, 200ms);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), kSettingsBusy);
    auto updated = update_config([](LauncherConfig& c) { c.remembered_username = "other"; }, 200ms);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), kSettingsBusy);
    EXPECT_EQ(read_file(home.config_file()), before);
    const std::string log = log_text(home);
    EXPECT_NE(log.find("[INFO] Another launcher is saving the settings; waiting for it\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[WARN] " + std::string(kSettingsBusy) + "\n"), std::string::npos) << log;

    // The holder ends while a save waits: the save goes through.
    const auto waiting_lines = [&] {
        const std::string text = log_text(home);
        std::size_t n = 0;
        for (auto at = text.find("waiting for it"); at != std::string::npos;
             at = text.find("waiting for it", at + 1))
            ++n;
        return n;
    };
    const std::size_t waited_before = waiting_lines();
    // The 600-second limit is far longer than the test, so only let_go can end this wait in time.
    auto pending = std::async(std::launch::async, [&] { return save_config(changed, 600s); });
    for (auto give_up = std::chrono::steady_clock::now() + 120s;
         waiting_lines() == waited_before && std::chrono::steady_clock::now() < give_up;)
        std::this_thread::sleep_for(10ms);
    ASSERT_GT(waiting_lines(), waited_before) << "the save never waited for the lock";
    other.let_go();
    // Once the lock is released, the pending save must finish and write the changed name.
    ASSERT_EQ(pending.wait_for(120s), std::future_status::ready);
    auto late = pending.get();
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(load_config(), changed);
}

// A lock file that cannot serve as one is named in the log, and the save goes on under
// this launcher's own lock alone.
TEST(Settings, ALockFileThatCannotBeUsedIsLoggedAndTheSaveGoesOn) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path&);
        const char* line;
    };
    // Each planted lock file is reported with the system's text and a note that saving goes on
    // without it. The link case shows the lock is opened without following links, and the check
    // below confirms no target was created.
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directories(p); },
         ": Is a directory; saving without it"},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         " is not a regular file; saving without it"},
        {"link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere", p); },
         ": Too many levels of symbolic links; saving without it"},
    };
    for (const Case& c : cases) {
        TempHome home;
        fs::create_directories(home.folder());
        const fs::path lock = home.folder() / "config.json.lock";
        c.plant(lock);
        auto saved = save_config(sample());
        ASSERT_TRUE(saved) << c.what << ": " << saved.error();
        EXPECT_EQ(load_config(), sample()) << c.what;
        const std::string log = log_text(home);
        EXPECT_NE(log.find("[WARN] "), std::string::npos) << c.what << ": " << log;
        EXPECT_NE(log.find(lock.string() + c.line + "\n"), std::string::npos) << c.what << ": " << log;
        EXPECT_FALSE(fs::exists(home.folder() / "elsewhere")) << c.what << ": the link was followed";
    }
}

// The name is trimmed, including the ideographic space. The limit is 64 bytes, not characters: 22
// three-byte characters make 66 bytes and fail. Tabs, line feeds and the C1 control U+0085 inside
// are refused.
TEST(Settings, RememberedUserName) {
    struct Case {
        const char* what;
        std::string in;
        std::optional<std::string> stored; // nullopt: "Invalid username."
    };
    const Case cases[] = {
        {"trimmed", "  Aria \t\n", "Aria"},
        {"empty forgets", "", ""},
        {"only white space forgets", " \xe3\x80\x80 ", ""},
        {"64 bytes", std::string(64, 'n'), std::string(64, 'n')},
        {"65 bytes", std::string(65, 'n'), std::nullopt},
        {"22 three-byte characters",
         [] {
             std::string s;
             for (int i = 0; i < 22; ++i)
                 s += "\xe6\x97\xa5";
             return s;
         }(),
         std::nullopt},
        {"tab inside", "a\tb", std::nullopt},
        {"line feed inside", "a\nb", std::nullopt},
        {"C1 control inside",
         "a\xc2\x85"
         "b",
         std::nullopt},
    };
    // Each case starts from a saved sample. A failure keeps the old name, a success changes only
    // the name, and no path logs.
    for (const Case& c : cases) {
        TempHome home;
        ASSERT_TRUE(save_config(sample()));
        auto r = set_remembered_username(c.in);
        if (c.stored) {
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(load_config().remembered_username, *c.stored) << c.what;
            EXPECT_EQ(load_config().client_install_path, sample().client_install_path) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), "Invalid username.") << c.what;
            EXPECT_EQ(load_config().remembered_username, sample().remembered_username) << c.what;
        }
        EXPECT_EQ(log_text(home), "") << c.what;
    }
}
