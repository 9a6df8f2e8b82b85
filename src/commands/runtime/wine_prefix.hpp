// The game's Wine prefix: created once with the Wine build's own "wineboot --init",
// then `wineserver -w` waits until Wine's background programs have settled. A prefix
// counts as prepared when Wine has written its registry file `system.reg` into it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app.hpp"

namespace tamsel::runtime {

// The clock, the wait between polls and the two bounds of the set-up; tests shorten them.
struct PrefixSeams {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep = nullptr; // empty: a real sleep
    std::chrono::milliseconds poll{250};
    // wineboot still running past this is killed.
    std::chrono::milliseconds wineboot_limit{300'000};
    // `wineserver -w` waits for every program in the prefix; one left running (a game
    // client, a stuck installer) must not hold Play up for ever.
    std::chrono::milliseconds wineserver_limit{120'000};
};

// Nothing when `prefix`/system.reg is a file. Otherwise sends `runtime-progress`
// "preparing", creates the prefix folder, logs INFO "Creating the Wine folder at {}" and
// runs setup_wine_prefix; then requires system.reg. Fails with "could not create {}: {}",
// setup_wine_prefix's texts or "setting up Wine did not finish (no system.reg)".
std::expected<void, std::string> prepare_wine_prefix(EventSink& events, const std::filesystem::path& wine_bin,
                                                     const std::filesystem::path& prefix,
                                                     const PrefixSeams& seams = {});

// Runs "{wine_bin} wineboot --init" in `prefix` (polled; killed past the bound), then
// "wineserver -w" beside it when that is a file. Fails with "could not start Wine: {}",
// "setting up Wine failed ({exit})", "setting up Wine took too long", the system's text
// when the poll itself fails, or the wineserver bound's sentence.
std::expected<void, std::string> setup_wine_prefix(const std::filesystem::path& wine_bin,
                                                   const std::filesystem::path& prefix,
                                                   const PrefixSeams& seams = {});

} // namespace tamsel::runtime
