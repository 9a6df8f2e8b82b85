/*
 * Runs Play from start to finish: it takes the update claim, requires a session, patches the game
 * files in the configured install folder, makes sure the Wine runtime is ready, refreshes the
 * session and hands the launch to the blocking pool. After each long step it reads the install
 * path again. Any change fails with kFolderChangedDuringPlay, so the client starts only from the
 * folder this run patched. The claim is held through every step and released explicitly only once
 * the launch task has answered.
 */
#include "commands/session/play.hpp"

#include <future>
#include <memory>

#include "app/panic.hpp"
#include "commands/auth/auth.hpp"
#include "commands/patcher/patcher.hpp"
#include "commands/session/update.hpp"
#include "commands/system/install_folder.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace tamsel {

// Copies `app` into the callback, so it can emit "return-to-character-select" with a null payload
// after play has returned; it is the launch's on_exit.
std::move_only_function<void()> notify_return_to_character_select(AppHandle app) {
    return [app]() mutable { app.events.emit("return-to-character-select", nullptr); };
}

std::expected<void, std::string> launch_client_task(LaunchRequest request, const LaunchSeams& seams) {
    return launch_client(std::move(request), seams);
}

namespace {

// Runs the launch step on the pool for blocking work and waits for its result.
std::expected<void, std::string> run_launch_task(TaskPools& pools, LaunchRequest request,
                                                 const LaunchSeams& seams) {
    // The promise is shared between the pool task and this waiting thread.
    auto result = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto done = result->get_future();
    // The task owns its inputs, so it runs to its end even when nobody waits any more.
    pools.blocking.spawn(
        [result, request = std::make_shared<LaunchRequest>(std::move(request)), seams]() mutable {
            // Records whether the real result was set, so a panic after answering does not try to
            // set the promise a second time.
            bool answered = false;
            const bool finished = run_guarded([&] {
                result->set_value(launch_client_task(std::move(*request), seams));
                answered = true;
            });
            if (!finished && !answered)
                result->set_value(std::unexpected(std::string("launch task failed: the task panicked")));
        });
    // Blocks the caller until one of the two set_value calls has run.
    return done.get();
}

} // namespace

std::expected<void, std::string> play(AppHandle app, AppState& state, TaskPools& pools,
                                      const PlaySeams& seams) {
    // Taken first, so a second Play or an update started meanwhile is refused for the whole run.
    std::optional<UpdateClaim> claim = UpdateClaim::claim(state);
    if (!claim)
        return std::unexpected("An update is already running. Wait for it to finish.");

    // The session is checked before any patching, so a logged-out Play touches no files.
    if (!state.session().session_id)
        return std::unexpected("Log in first. The client needs a valid session to launch correctly.");

    // The client is started only from the folder this run patched.
    std::string patched;
    {
        // This copy of the settings lives only for the patch; they are loaded again after each
        // later step.
        const config::LauncherConfig settings = config::load_config();
        if (settings.client_install_path.empty())
            return std::unexpected("Set your client install path under Settings first.");
        patched = settings.client_install_path;
        auto outcome = patcher::patch_game_files(patch_request_from_settings(app, settings));
        if (!outcome)
            return std::unexpected(outcome.error());
        // Patching can take long; if the folder changed meanwhile, the run stops before the
        // patched version is recorded against the new folder.
        if (config::load_config().client_install_path != patched)
            return std::unexpected(std::string(kFolderChangedDuringPlay));
        if (auto saved = record_patched_version(patched, *outcome, kFolderChangedDuringPlay); !saved)
            return std::unexpected(saved.error());
    }

    // Goes through the seam, so tests can replace the Wine step.
    auto wine = seams.ensure_wine_runtime(app);
    if (!wine)
        return std::unexpected(wine.error());

    const config::LauncherConfig settings = config::load_config();
    if (settings.client_install_path != patched)
        return std::unexpected(std::string(kFolderChangedDuringPlay));
    app.events.emit("launch-stage", "refreshing");
    // A refresh happens only when credentials are stored. A failed or refused refresh is only
    // logged, and the launch goes on with the session already held.
    if (std::optional<Credentials> used = state.session().credentials) {
        auto outcome = auth::request_session(settings.website_url, used->username, used->password);
        if (!outcome) {
            log::write_log("WARN", "Session refresh before launch failed: " + outcome.error());
        } else if (auto* refused = std::get_if<auth::Refused>(&*outcome)) {
            log::write_log("WARN", "Session refresh before launch failed: " + refused->message);
        } else {
            // The result is dropped: whether the refresh was taken is decided inside
            // set_refreshed_session.
            auto& granted = std::get<auth::Granted>(*outcome);
            // A logout or another login while the request was out must not be undone
            // by a session granted to the credentials it replaced.
            (void)state.set_refreshed_session(*used, std::move(granted.session_id),
                                              std::move(granted.launch_arguments));
        }
    }
    if (config::load_config().client_install_path != patched)
        return std::unexpected(std::string(kFolderChangedDuringPlay));
    app.events.emit("launch-stage", "starting");

    // Read after the refresh, so a newly granted id and arguments are used; a missing id becomes
    // an empty string.
    const SessionState session = state.session();
    LaunchRequest request{
        .install_dir = patched,
        .executable = std::string(kClientExecutable),
        .server_host = settings.server_host,
        .login_port = settings.login_port,
        .game_language = settings.game_language,
        .session_id = session.session_id.value_or(""),
        .launch_arguments = session.launch_arguments,
        .wine_launch = std::move(*wine),
        .on_exit = notify_return_to_character_select(app),
    };
    auto launched = run_launch_task(pools, std::move(request), seams.launch);
    // Released only after the launch task answers, whether it succeeded or failed.
    claim->release();
    return launched;
}

} // namespace tamsel
