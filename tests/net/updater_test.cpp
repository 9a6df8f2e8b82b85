// The self-update against the test world's content host: releases published with the
// release script (or signed by hand with the real minisign for the bad ones), checked
// and installed over a stand-in program file in a scratch folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "deployment.hpp"
#include "net/endpoints.hpp"
#include "signed_manifest.hpp"
#include "support/temp_home.hpp"
#include "updater/updater.hpp"
#include "world.hpp"

namespace tamsel::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::base64;
using testing::kContentBase;
using testing::sha256_hex;

// Key folder fixed at build time; publish signs with its "updater.key", and sign may pick
// "updater.key" or "manifest.key" from it.
const fs::path kKeys = TAMSEL_DEPLOY_KEY_DIR;

std::string read_file(const fs::path& p) {
    // Binary mode with a byte iterator range copies the file exactly, with no newline translation,
    // so contents compare byte for byte with program_bytes.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view bytes) {
    // The trunc flag makes each write replace the file, so serving a new package or description
    // never leaves bytes from an earlier, longer one.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A stand-in launcher: some bytes that differ per version.
// A value of /proc/self/status in KiB ("VmHWM", "VmRSS"), or -1.
long status_kib(const std::string& field) {
    // Reads the current process's status lines, where each entry is "Name:" followed by a number
    // and unit.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        // The colon is part of the prefix, so a field name only matches its own line and not a
        // longer name that starts the same way.
        if (line.starts_with(field + ":"))
            return std::stol(line.substr(field.size() + 1));
    }
    // Reached when no line carries the field; callers assert a positive value before trusting it.
    return -1;
}

// Forgets this process's peak memory: from now on VmHWM counts from what is in use.
void reset_peak_memory() {
    // The temporary stream is destroyed at the end of the statement, so the write is flushed and
    // the file closed before the next line reads VmHWM.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The header names the version, so two versions never produce the same bytes; tests compare the
// program file against this to tell 0.2.19 from 0.2.20.
std::string program_bytes(const std::string& version) {
    std::string bytes = "#!/bin/sh\necho tamsel-launcher " + version + "\n";
    // Padding with 'x' gives a sizeable file whose length still depends on the version; for
    // "0.2.20" that is 200000 + 6 = 200006 bytes.
    bytes.resize(200000 + version.size(), 'x');
    return bytes;
}

// Default current version matches the program SetUp writes, so check() with no argument is the
// running 0.2.19 launcher asking for an update.
UpdaterSettings settings(const std::string& current = "0.2.19") {
    // Field order is description URL, updater public key, running version, platform key and
    // allowed hosts; the same allowlist is given to client() so both agree on which hosts are
    // accepted.
    return {kContentBase + "/launcher-latest.json", std::string(deployment::kUpdaterPublicKey), current,
            std::string(deployment::kPlatformKey), net::allowed_content_hosts()};
}

class UpdaterTest : public test::WorldTest {
protected:
    // The base SetUp runs first because every path below lives under world().dir().
    void SetUp() override {
        test::WorldTest::SetUp();
        scratch_ = world().dir() / "updater-scratch";
        fs::create_directories(scratch_);
        install_ = scratch_ / "install";
        fs::create_directories(install_);
        program_ = install_ / "tamsel-launcher";
        // Every test starts from the 0.2.19 program, so a refused install is detected by finding
        // these same bytes afterwards.
        write_file(program_, program_bytes("0.2.19"));
        // Mode 0755 is set here so the install test can check the replacement keeps the executable
        // bits.
        fs::permissions(program_, fs::perms(0755));
    }

    std::unique_ptr<net::HttpClient> client() {
        // A fresh client per call keeps one test's connections from carrying into the next
        // request.
        auto c = net::make_http_client(net::allowed_content_hosts());
        if (!c)
            throw std::runtime_error(c.error());
        return std::move(*c);
    }

    // Publishes `version` with the release script, into the content host's root; the
    // program is `built` when given, else program_bytes(version).
    void publish(const std::string& version, fs::path built = {}) {
        if (built.empty()) {
            built = scratch_ / ("built-" + version);
            write_file(built, program_bytes(version));
        }
        // Paths are single-quoted for the shell, and the release is written straight into the
        // content host's root, so the description and package are served at once.
        const std::string command = std::string(TAMSEL_SOURCE_DIR) + "/scripts/release.sh --key '" +
                                    (kKeys / "updater.key").string() + "' --version " + version +
                                    " --program '" + built.string() + "' --out '" +
                                    world().content().string() + "' --base-url " + kContentBase +
                                    " --notes 'Fixes' >/dev/null";
        // Any non-zero exit status of the script fails the current test, with the full command
        // shown for rerunning by hand.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Returns the description exactly as the release script published it; tests copy it and change
    // one field per case.
    json description() const { return json::parse(read_file(world().content() / "launcher-latest.json")); }
    // Serves the edited description under the published name, so the next check reads it instead
    // of the original.
    void set_description(const json& d) const { world().put("launcher-latest.json", d.dump()); }
    // Returns a reference into d, so assigning through it edits the package entry for this
    // platform in place.
    json& package(json& d) const { return d["platforms"][std::string(deployment::kPlatformKey)]; }

    // The base64 of a minisign signature file over `bytes`.
    std::string sign(std::string_view bytes, const std::string& key, const std::string& comment,
                     bool legacy = false) const {
        // One scratch file is reused for every signature; the signature is written beside it with
        // a ".minisig" suffix.
        const fs::path doc = scratch_ / "to-sign";
        write_file(doc, bytes);
        // "-l" asks for a legacy signature, "-t" sets the trusted comment that the updater
        // compares against the expected version and platform.
        const std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" +
                                    (kKeys / key).string() + "' -m '" + doc.string() + "' -x '" +
                                    doc.string() + ".minisig' -t '" + comment + "' >/dev/null 2>&1";
        // EXPECT rather than ASSERT lets the helper still return a value; a failed signing then
        // shows up as the case's error text not matching.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // Returns base64 because the description's signature field holds the whole signature file
        // encoded that way.
        return base64(read_file(doc.string() + ".minisig"));
    }

    std::expected<std::optional<Release>, std::string> check(const std::string& current = "0.2.19") {
        // The running version is the only setting a test varies, to see which releases count as
        // newer.
        return check_for_update(*client(), settings(current));
    }

    std::expected<void, std::string> install(const Release& release,
                                             std::vector<DownloadEvent>* events = nullptr) {
        // The callback is always passed; events are only kept when the caller asks for them.
        return download_and_install(*client(), release, settings(), program_, [&](const DownloadEvent& e) {
            if (events)
                events->push_back(e);
        });
    }

    // Only the program itself is left in its folder.
    std::vector<std::string> install_folder() const {
        // Tests compare this with a one-name list, proving no download or temporary file was left
        // beside the program.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(install_))
            names.push_back(e.path().filename().string());
        return names;
    }

    // The log lines written since the test began.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> lines;
        // Opening a missing log yields no lines, which is the state right after a case removes the
        // log file.
        std::ifstream in(home_.log_file());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Gives the test its own home folder, which holds the log file that log_lines and the logging
    // test read.
    testing::TempHome home_;
    fs::path scratch_;
    fs::path install_;
    fs::path program_;
};

TEST_F(UpdaterTest, OffersOnlyANewerReleaseAndInstallsItWithProgress) {
    publish("0.2.20");
    // Equal or newer versions get no offer; "0.10.0" shows parts compare as numbers, since 10 > 2
    // while the text "0.10" sorts before "0.2".
    for (const char* running : {"0.2.20", "0.3", "0.10.0"}) {
        auto none = check(running);
        ASSERT_TRUE(none) << none.error();
        EXPECT_FALSE(none->has_value()) << running;
    }
    auto found = check("0.2.19");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    const Release& release = **found;
    EXPECT_EQ(release.version, "0.2.20");
    EXPECT_EQ(release.notes, "Fixes");
    EXPECT_EQ(release.size, program_bytes("0.2.20").size());

    std::vector<DownloadEvent> events;
    auto installed = install(release, &events);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program_), program_bytes("0.2.20"));
    // Masking with perms::all drops type bits and leaves the rwx bits to compare with 0755.
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(install_folder(), std::vector<std::string>{"tamsel-launcher"});

    // Started once, first, with the announced size; the pieces add up; Finished last.
    ASSERT_GE(events.size(), 3u);
    // The Started event carries the total size, so a progress display knows the size before any
    // piece arrives.
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().bytes, release.size);
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t sum = 0;
    // Events between the first and the last must all be Progress, and their byte counts together
    // must equal the whole package.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
        sum += events[i].bytes;
    }
    EXPECT_EQ(sum, release.size);
}

TEST_F(UpdaterTest, BrokenDescriptionsFailTheCheckWithAClearText) {
    publish("0.2.20");
    // Each case starts from this valid description and breaks exactly one thing, so the error can
    // only come from that change.
    const json good = description();
    struct Case {
        const char* what;
        std::function<std::string()> body;
        const char* error_part;
    };
    // Each error_part is matched as a substring, so a case only pins the part of the text it is
    // about.
    const Case cases[] = {
        {"not JSON", [] { return std::string("<html>"); }, "invalid release description: "},
        {"malformed version",
         [&] {
             json d = good;
             d["version"] = "0.2.x";
             return d.dump();
         },
         "invalid version \"0.2.x\": expected numbers separated by dots"},
        {"version missing",
         [&] {
             json d = good;
             d.erase("version");
             return d.dump();
         },
         "missing field `version`"},
        {"over the size cap",
         [&] {
             json d = good;
             // Notes alone as long as the cap make the serialised description larger than the cap
             // by the rest of the JSON.
             d["notes"] = std::string(kMaxDescriptionBytes, 'n');
             return d.dump();
         },
         "could not check for updates: response is larger than 65536 bytes"},
        {"no package for this platform",
         [&] {
             json d = good;
             // Keeps the package but files it under another platform's key only, so this platform
             // finds no entry.
             d["platforms"] = {{"windows-x86_64", package(d)}};
             return d.dump();
         },
         "the release 0.2.20 has no package for linux-x86_64"},
        {"package on another host",
         [&] {
             json d = good;
             package(d)["url"] = "https://other.tamsel.test/launcher";
             return d.dump();
         },
         "refusing URL on host not in the allowlist: other.tamsel.test"},
        {"package over http",
         [&] {
             json d = good;
             package(d)["url"] = "http://" + std::string(deployment::kContentHost) + "/launcher";
             return d.dump();
         },
         "refusing non-https URL"},
        {"size of zero",
         [&] {
             json d = good;
             package(d)["size"] = 0;
             return d.dump();
         },
         "the release's package size is 0"},
    };
    for (const Case& c : cases) {
        // Served as raw text rather than through set_description, so the non-JSON case can be
        // served as is.
        world().put("launcher-latest.json", c.body());
        auto got = check();
        ASSERT_FALSE(got) << c.what;
        EXPECT_NE(got.error().find(c.error_part), std::string::npos) << c.what << ": " << got.error();
    }
}

TEST_F(UpdaterTest, RefusedPackagesLeaveTheProgramAndNoTemporaryFile) {
    publish("0.2.20");
    // The genuine description, whose sha256 and signature both match the published bytes.
    const json good = description();
    const std::string bytes = program_bytes("0.2.20");
    // Path under the content root where the published package is served, so put can replace what
    // is downloaded.
    const std::string rel = "launcher/0.2.20/linux-x86_64/tamsel-launcher";
    const std::string platform(deployment::kPlatformKey);
    struct Case {
        const char* what;
        std::function<void(json&)> change; // of the description; may also change what is served
        const char* error_part;
    };
    const Case cases[] = {
        {"a tampered byte with a matching sha256",
         [&](json& d) {
             std::string tampered = bytes;
             // Flipping the lowest bit of byte 100 changes the content while keeping the size, so
             // only hash and signature checks can catch it.
             tampered[100] ^= 1;
             world().put(rel, tampered);
             package(d)["sha256"] = sha256_hex(tampered);
         },
         "the update's signature does not match: refusing to install it"},
        {"a tampered byte against the announced sha256",
         [&](json&) {
             std::string tampered = bytes;
             tampered[100] ^= 1;
             world().put(rel, tampered);
         },
         "integrity check failed: sha256 "},
        {"signed with the manifest key",
         [&](json& d) {
             package(d)["signature"] = sign(bytes, "manifest.key", "tamsel-launcher 0.2.20 " + platform);
         },
         "the update's signature was made with another key"},
        {"a legacy signature",
         [&](json& d) {
             package(d)["signature"] = sign(bytes, "updater.key", "tamsel-launcher 0.2.20 " + platform, true);
         },
         "the update's signature is a legacy signature; only prehashed signatures are accepted"},
        {"signed for another version",
         [&](json& d) {
             package(d)["signature"] = sign(bytes, "updater.key", "tamsel-launcher 0.2.18 " + platform);
         },
         "the update is signed for \"tamsel-launcher 0.2.18 linux-x86_64\", not for 0.2.20 on linux-x86_64"},
        {"signed for another platform",
         [&](json& d) {
             package(d)["signature"] = sign(bytes, "updater.key", "tamsel-launcher 0.2.20 windows-x86_64");
         },
         "not for 0.2.20 on linux-x86_64"},
        {"an older signed package offered as new",
         [&](json& d) {
             // The genuine 0.2.20 package and signature stay, but the trusted comment still names
             // 0.2.20, so the mismatch is caught against 0.2.21.
             d["version"] = "0.2.21";
             // The 0.2.20 package and its genuine signature, under a newer version.
         },
         "the update is signed for \"tamsel-launcher 0.2.20 linux-x86_64\", not for 0.2.21"},
        {"a signature that is not base64", [&](json& d) { package(d)["signature"] = "not base64!"; },
         "the update's signature is not valid base64"},
        {"fewer bytes than announced", [&](json& d) { package(d)["size"] = bytes.size() + 10; },
         "server reports"},
    };
    // Each case first restores the genuine package, because the tampering cases replace the served
    // file.
    for (const Case& c : cases) {
        world().put(rel, bytes);
        json d = good;
        c.change(d);
        set_description(d);
        auto found = check();
        // Every case passes the check, so each refusal proven here happens during download or
        // install.
        ASSERT_TRUE(found) << c.what << ": " << found.error();
        ASSERT_TRUE(found->has_value()) << c.what;
        auto installed = install(**found);
        ASSERT_FALSE(installed) << c.what;
        EXPECT_NE(installed.error().find(c.error_part), std::string::npos)
            << c.what << ": " << installed.error();
        // After a refusal the old program must be intact and no partial file may remain beside it.
        EXPECT_EQ(read_file(program_), program_bytes("0.2.19")) << c.what;
        EXPECT_EQ(install_folder(), std::vector<std::string>{"tamsel-launcher"}) << c.what;
    }
}

TEST_F(UpdaterTest, AnAnnouncedSizeAboveTheBoundIsRefusedBeforeAnyRequest) {
    publish("0.2.20");
    const json good = description();
    const std::string package_path = "/launcher/0.2.20/";
    struct Case {
        std::uint64_t size;
        bool refused;
    };
    // Cases are one byte over the bound, 600 MiB, the largest 64-bit value, and exactly the bound,
    // which is still allowed.
    const Case cases[] = {
        {kMaxPackageBytes + 1, true},
        {600ull * 1024 * 1024, true},
        {std::numeric_limits<std::uint64_t>::max(), true},
        {kMaxPackageBytes, false},
    };
    for (const Case& c : cases) {
        json d = good;
        package(d)["size"] = c.size;
        set_description(d);
        const std::string refusal = "the release's package of " + std::to_string(c.size) +
                                    " bytes is larger than the " + std::to_string(kMaxPackageBytes) +
                                    " bytes a launcher package may have";
        auto found = check();
        // The size at the bound only needs to pass the check; installing it would ask for a
        // package of that size.
        if (!c.refused) {
            ASSERT_TRUE(found) << c.size << ": " << found.error();
            EXPECT_TRUE(found->has_value()) << c.size;
            continue;
        }
        ASSERT_FALSE(found) << c.size;
        EXPECT_EQ(found.error(), refusal);

        // A release that did not come through the check is refused as well.
        auto release = read_release_description(good.dump(), settings());
        ASSERT_TRUE(release && release->has_value());
        Release announced = **release;
        announced.size = c.size;
        std::vector<DownloadEvent> events;
        auto installed = install(announced, &events);
        ASSERT_FALSE(installed) << c.size;
        EXPECT_EQ(installed.error(), refusal);
        // No events means the refusal came before the download started.
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(read_file(program_), program_bytes("0.2.19"));
        EXPECT_EQ(install_folder(), std::vector<std::string>{"tamsel-launcher"}) << c.size;
    }
    // Only the descriptions were asked for, never a package.
    const auto requests = world().nginx_requests(std::size(cases));
    EXPECT_EQ(requests.size(), std::size(cases));
    for (const auto& request : requests)
        EXPECT_EQ(request.request.find(package_path), std::string::npos) << request.request;
}

TEST_F(UpdaterTest, ALargePackageInstallsWithoutBeingHeldInMemory) {
    // 64 MiB of noise, written in pieces so that the test itself holds little of it.
    constexpr std::size_t kPiece = 1024 * 1024;
    // 64 pieces of 1 MiB give a 64 MiB package, large enough that holding it whole would show in
    // the peak.
    constexpr std::size_t kPieces = 64;
    const fs::path built = scratch_ / "built-large";
    {
        // Fixed seed keeps the noise the same on each run; random bytes make the package hard to
        // compress.
        std::mt19937_64 noise(20);
        std::string piece(kPiece, '\0');
        std::ofstream out(built, std::ios::binary);
        for (std::size_t i = 0; i < kPieces; ++i) {
            // Each draw fills 8 bytes of the piece, so a 1 MiB piece takes 131072 draws.
            for (std::size_t at = 0; at < kPiece; at += 8) {
                const std::uint64_t word = noise();
                std::memcpy(piece.data() + at, &word, 8);
            }
            out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        }
    }
    publish("0.2.20", built);
    auto found = check();
    ASSERT_TRUE(found && found->has_value());
    // 1048576 × 64 = 67108864 bytes announced, matching what was written.
    ASSERT_EQ((*found)->size, kPiece * kPieces);

    // Resetting just before the baseline means the later peak reflects only the install.
    reset_peak_memory();
    // Baseline peak after the reset; the growth during install is measured against it.
    const long before = status_kib("VmHWM");
    ASSERT_GT(before, 0);
    auto installed = install(**found);
    const long peak = status_kib("VmHWM");
    ASSERT_TRUE(installed) << installed.error();
#ifndef __SANITIZE_ADDRESS__
    // AddressSanitizer keeps freed memory in quarantine (256 MiB by default) instead of
    // reusing it, so there the peak tells how much passed through, not how much was held.
    EXPECT_LT(peak - before, 32 * 1024) << "peak memory grew by " << (peak - before)
                                        << " KiB for a package of " << kPiece * kPieces / 1024 << " KiB";
#else
    (void)peak;
#endif
    // The installed file's hash must equal the announced one, which proves every byte arrived.
    EXPECT_EQ(sha256_hex(read_file(program_)), (*found)->sha256);
    EXPECT_EQ(install_folder(), std::vector<std::string>{"tamsel-launcher"});
}

TEST_F(UpdaterTest, AReadOnlyFolderFailsWithTheSystemsText) {
    publish("0.2.20");
    // A read-only bind mount over the install folder, in the world's own mount namespace.
    ASSERT_EQ(::mount(install_.c_str(), install_.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // Existing files stay readable while nothing in the folder can be created or replaced.
    ASSERT_EQ(::mount(nullptr, install_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    auto found = check();
    ASSERT_TRUE(found && found->has_value());
    auto installed = install(**found);
    ::umount(install_.c_str());
    ASSERT_FALSE(installed);
    // The system's error text has to reach the caller rather than a generic message.
    EXPECT_NE(installed.error().find("Read-only file system"), std::string::npos) << installed.error();
    EXPECT_EQ(read_file(program_), program_bytes("0.2.19"));
    EXPECT_EQ(install_folder(), std::vector<std::string>{"tamsel-launcher"});
}

TEST_F(UpdaterTest, TwoLaunchersUpdatingAtOnceBothInstallAndLeaveNoTemporaryFile) {
    publish("0.2.20");
    // The first launcher's package is held until the second one has installed, so the two
    // downloads overlap on any machine.
    const std::string rel = "launcher/0.2.20/linux-x86_64/tamsel-launcher";
    world().route(deployment::kContentHost, test::Server::Fault);
    // Two responses in order: the first request waits until "first" is released, the second is
    // served at once.
    world().script({{"/" + rel, {{{"file", rel}, {"hold_until", "first"}}, {{"file", rel}}}}});
    auto release = read_release_description(description().dump(), settings());
    ASSERT_TRUE(release && release->has_value());

    // Starts as an error, so if the thread never assigns a result the assertion shows "not run".
    std::expected<void, std::string> first = std::unexpected(std::string("not run"));
    // The thread writes first and the main thread reads it only after join, so there is no
    // concurrent access.
    std::thread runner([&] { first = install(**release); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (world().fault_requests().empty() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One request seen means the first download has begun and is now held.
    EXPECT_EQ(world().fault_requests().size(), 1u) << "the first download never began";
    // Runs in full while the first download is still held, so the two overlap.
    auto second = install(**release);
    // Releasing only after the second has returned lets the first finish with the same program
    // already replaced.
    world().release("first");
    runner.join();

    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(first) << first.error();
    // Two requests in total means neither launcher retried or skipped its download.
    EXPECT_EQ(world().fault_requests().size(), 2u);
    EXPECT_EQ(read_file(program_), program_bytes("0.2.20"));
    EXPECT_EQ(install_folder(), std::vector<std::string>{"tamsel-launcher"});
}

TEST_F(UpdaterTest, DownloadsLeftByADeadLauncherAreSweptButNotThoseOfALiveOne) {
    publish("0.2.20");
    struct Case {
        const char* name;
        // Set files get a modification time two hours back.
        bool old;  // last changed longer ago than any download takes
        // An exclusive flock on the file stands for a live launcher still writing it.
        bool held; // locked, as a running download holds its ".part" file
        bool swept;
    };
    // Swept names are this program's ".download.tmp." with a six-character suffix, optionally
    // ".part", and the plain ".download" names; a seven-character suffix, another infix or another
    // program's name stay.
    const Case cases[] = {
        {".tamsel-launcher.download.tmp.a1B2c3", true, false, true},
        {".tamsel-launcher.download.tmp.a1B2c3.part", true, false, true},
        {".tamsel-launcher.download", true, false, true}, // the fixed names of earlier versions
        {".tamsel-launcher.download.part", true, false, true},
        {".tamsel-launcher.download.tmp.d4E5f6", false, false, false},
        {".tamsel-launcher.download.tmp.d4E5f6.part", false, false, false},
        {".tamsel-launcher.download.tmp.g7H8i9.part", true, true, false},
        {".tamsel-launcher.download.tmp.toolong", true, false, false},
        {".tamsel-launcher.new.download", true, false, false},
        {".other.download.tmp.a1B2c3", true, false, false},
    };
    std::vector<int> holders;
    for (const Case& c : cases) {
        const fs::path path = install_ / c.name;
        write_file(path, "left over");
        // Two hours back, so age alone does not keep these files.
        if (c.old)
            fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
        if (c.held) {
            // Non-blocking exclusive lock; the descriptor stays open so the lock is held through
            // the install.
            holders.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(holders.back(), LOCK_EX | LOCK_NB), 0) << c.name;
        }
    }
    auto found = check();
    ASSERT_TRUE(found && found->has_value());
    auto installed = install(**found);
    // Descriptors are closed only after install, so the held file was locked the whole time the
    // sweep ran.
    for (int fd : holders)
        ::close(fd);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(read_file(program_), program_bytes("0.2.20"));
    // Swept files must be gone and every other file must still exist.
    for (const Case& c : cases)
        EXPECT_EQ(fs::exists(install_ / c.name), !c.swept) << c.name;
}

// Each step of the self-update writes a line, in order, and a failure writes its sentence.
TEST_F(UpdaterTest, EachStepOfTheSelfUpdateIsLogged) {
    publish("0.2.20");
    const json good = description();
    const std::string bytes = program_bytes("0.2.20");
    const std::string rel = "launcher/0.2.20/linux-x86_64/tamsel-launcher";
    const std::string url = kContentBase + "/" + rel;
    const std::string size = std::to_string(bytes.size());
    // Each expected text begins at the level tag, since timestamps differ between runs.
    const std::string offered = "[INFO] Launcher update 0.2.20 offered (running 0.2.19)";
    const std::string installing = "[INFO] Installing launcher update 0.2.20 over " + program_.string();
    const std::string downloading = "[INFO] Downloading " + url + " (" + size + " bytes)";
    const std::string downloaded = "[INFO] Downloaded " + size + " bytes with sha256 " + sha256_hex(bytes);
    const std::string signature = "[INFO] Launcher update signature verified: signed for "
                                  "\"tamsel-launcher 0.2.20 linux-x86_64\"";
    const std::string replaced = "[INFO] Replaced " + program_.string() + " with launcher 0.2.20";
    const std::string failed = "[ERROR] Launcher update failed: ";
    std::string tampered = bytes;
    // Same tampering as the refused-package test, prepared once so both cases and expected lines
    // use the same bytes.
    tampered[100] ^= 1;
    struct Case {
        const char* what;
        std::function<void(json&)> change; // of the description; may also change what is served
        std::vector<std::string> lines;    // in this order, each the start of a line's message
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"installed",
         [](json&) {},
         {offered, installing, downloading, downloaded, signature, replaced},
         {failed}},
        {"a tampered byte with a matching sha256",
         [&](json& d) {
             world().put(rel, tampered);
             package(d)["sha256"] = sha256_hex(tampered);
         },
         {offered, installing, downloading,
          "[INFO] Downloaded " + size + " bytes with sha256 " + sha256_hex(tampered),
          failed + "the update's signature does not match: refusing to install it"},
         {signature, replaced}},
        {"a tampered byte against the announced sha256",
         [&](json&) { world().put(rel, tampered); },
         {offered, installing, downloading,
          failed + "integrity check failed: sha256 " + sha256_hex(tampered) + ", manifest expects " +
              sha256_hex(bytes)},
         {downloaded, signature, replaced}},
        {"fewer bytes than announced",
         [&](json& d) { package(d)["size"] = bytes.size() + 10; },
         {offered, installing, failed + "server reports " + size + " bytes"},
         {downloaded, signature, replaced}},
        {"a package the host does not have",
         [&](json& d) { package(d)["url"] = url + "-missing"; },
         {offered, installing, "[INFO] Downloading " + url + "-missing", failed + "server returned 404"},
         {downloaded, signature, replaced}},
        {"a description the check refuses",
         [&](json& d) { d["version"] = "0.2.x"; },
         {"[ERROR] Launcher update check failed: invalid version \"0.2.x\""},
         {offered, installing}},
    };
    for (const Case& c : cases) {
        world().put(rel, bytes);
        json d = good;
        c.change(d);
        set_description(d);
        // Removing the log keeps earlier cases' lines out of this case's search.
        fs::remove(home_.log_file());
        auto found = check();
        // Install runs only when a release was offered; the refused-description case stops at the
        // check.
        if (found && found->has_value())
            (void)install(**found);
        const std::vector<std::string> lines = log_lines();
        // Each line is "[time] [level] message"; the expected texts start at the level.
        auto at = lines.begin();
        for (const std::string& wanted : c.lines) {
            at = std::find_if(at, lines.end(), [&](const std::string& line) {
                // Finds the gap between the time and level brackets; level + 2 points at the
                // level's "[". For "[t] [INFO] Downloaded" the comparison starts at "[INFO]".
                const std::size_t level = line.find("] [");
                return level != std::string::npos && line.compare(level + 2, wanted.size(), wanted) == 0;
            });
            ASSERT_NE(at, lines.end()) << c.what << ": no line \"" << wanted << "\" in order in\n"
                                       << testing::read_file(home_.log_file());
            // Moving past the match keeps two equal expected texts from matching the same line.
            ++at;
        }
        // Absent texts are searched anywhere in each line, regardless of order.
        for (const std::string& unwanted : c.absent)
            for (const std::string& line : lines)
                EXPECT_EQ(line.find(unwanted), std::string::npos) << c.what << ": " << line;
    }
}

} // namespace
} // namespace tamsel::updater
