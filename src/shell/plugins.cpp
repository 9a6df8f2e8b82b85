/*
 * Implements the framework's plugins over GIO, GTK and the updater. The opener turns file paths
 * into URIs and passes them, or https URLs, to the desktop's default handler. The folder picker
 * builds GTK's native chooser on the main thread and answers through a callback. The updater
 * commands share one State: a check runs on a detached worker and stores each offered release
 * under a new id, and an install must name such an id, then holds the single installing flag until
 * its worker ends. The relaunch command starts the launcher program again and ends this process.
 */
#include "shell/plugins.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "app/panic.hpp"
#include "deployment.hpp"
#include "log/log.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "shell/context.hpp"
#include "updater/updater.hpp"

namespace tamsel::shell {

namespace {

// Asks GIO to open the URI with the desktop's default application. On failure, the GError's
// message is copied into the error before the GError is freed; a fixed text is used when GIO gave
// no GError.
std::expected<void, std::string> launch_default(const char* uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "the desktop could not open it";
        if (error != nullptr)
            g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

// Runs fn on the thread that owns the default main context. g_main_context_invoke calls it at once
// when the caller already owns that context, and otherwise queues it. The function is boxed on the
// heap because only a pointer crosses; the callback deletes it after one guarded run and returns
// G_SOURCE_REMOVE, so it runs once.
void on_main_thread(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(p);
            run_guarded([&] { (*f)(); });
            delete f;
            return G_SOURCE_REMOVE;
        },
        boxed);
}

using PickDone = std::function<void(std::optional<PickedFolder>)>;

// Handles the chooser's response. Any response other than accept, or an accept with no file,
// answers nullopt. A folder with a local path answers that path with the flag true. One that GIO
// cannot map to a path answers its URI with the flag false, or an empty string if even that is
// missing.
void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer) {
    auto* done = static_cast<PickDone*>(g_object_get_data(G_OBJECT(dialog), "done"));
    std::optional<PickedFolder> answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            if (char* path = g_file_get_path(file)) {
                answer = PickedFolder{true, path};
                g_free(path);
            } else {
                char* uri = g_file_get_uri(file);
                answer = PickedFolder{false, uri != nullptr ? uri : ""};
                g_free(uri);
            }
            g_object_unref(file);
        }
    }
    // The callback must run before the unref: the dialog holds `done` as object data with a
    // deleter, so dropping the reference taken at creation can free it.
    run_guarded([&] { (*done)(answer); });
    g_object_unref(dialog);
}

} // namespace

std::expected<void, std::string> OpenerPlugin::open_path(const std::string& path) {
    // A path becomes a file:// URI here, so it is never read as a command or an option.
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    auto result = launch_default(uri);
    g_free(uri);
    g_object_unref(file);
    return result;
}

std::expected<void, std::string> OpenerPlugin::open_url(const std::string& url) {
    if (!url.starts_with("https://"))
        return std::unexpected("not an https address: " + url);
    return launch_default(url.c_str());
}

void DialogPlugin::pick_folder(std::function<void(std::optional<PickedFolder>)> done) {
    // The chooser is built and shown on the main thread, whatever thread asked. `done` moves into
    // a heap PickDone attached to the dialog, and its destroy notify deletes it when the dialog is
    // finalized.
    on_main_thread([done = std::move(done)]() mutable {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        g_object_set_data_full(G_OBJECT(chooser), "done", new PickDone(std::move(done)),
                               [](gpointer p) { delete static_cast<PickDone*>(p); });
        g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

// Shared between the updater commands and their worker threads through a shared_ptr, so a worker
// still running keeps it alive even after the plugin is gone. `mutex` guards `offered` and
// `next_id`; `installing` is atomic, so claiming it needs no lock.
struct UpdaterPlugin::State {
    explicit State(EventSink& sink) : events(sink) {}
    EventSink& events;
    std::mutex mutex;
    // Releases offered by checks, by the id the page got; a later check adds its own.
    std::map<std::uint64_t, updater::Release> offered;
    // The first check offers rid 1 and the next rid 2, so rid 0 never names a release.
    std::uint64_t next_id = 1;
    std::atomic<bool> installing{false};
};

namespace {

// Built afresh on each call from the app config. Only the first configured endpoint is used, or an
// empty string when there is none.
updater::UpdaterSettings updater_settings() {
    const AppConfig& config = app_config();
    return {config.updater_endpoints.empty() ? std::string() : std::string(config.updater_endpoints.front()),
            std::string(config.updater_public_key), std::string(config.version),
            std::string(deployment::kPlatformKey), net::allowed_content_hosts()};
}

// Network work stays off the window's thread; a panic there still answers the page
// (the reply's last holder answers a failure when it lets go).
void on_worker(std::function<void()> fn) {
    std::thread([fn = std::move(fn)] { run_guarded([&] { fn(); }); }).detach();
}

// The updater logs the failures of its own steps; these are the ones met before it runs.
Reply logged_failure(std::string_view step, std::string text) {
    // The log line carries the step prefix while the page gets only the bare text. A client error
    // E is logged as "Launcher update check failed: E" and answered as "E".
    log::write_log("ERROR", std::string(step) + text);
    return std::unexpected(std::move(text));
}

constexpr std::string_view kCheckFailed = "Launcher update check failed: ";
constexpr std::string_view kUpdateFailed = "Launcher update failed: ";

std::string_view event_name(updater::DownloadEvent::Kind kind) {
    switch (kind) {
    case updater::DownloadEvent::Kind::Started:
        return "Started";
    case updater::DownloadEvent::Kind::Progress:
        return "Progress";
    case updater::DownloadEvent::Kind::Finished:
        break;
    }
    return "Finished";
}

} // namespace

UpdaterPlugin::UpdaterPlugin(EventSink& events) : state_(std::make_shared<State>(events)) {
    (void)updater::launcher_program(); // pinned before anything can replace it
}

UpdaterPlugin::~UpdaterPlugin() = default;

std::vector<std::pair<std::string, FrameworkCommand>> UpdaterPlugin::commands() {
    using json = nlohmann::ordered_json;
    auto state = state_;
    return {
        {"check",
         [state](const json&, std::function<void(Reply)> respond) {
             on_worker([state, respond = std::move(respond)] {
                 auto client = net::make_http_client(net::allowed_content_hosts());
                 if (!client) {
                     respond(logged_failure(kCheckFailed, client.error()));
                     return;
                 }
                 auto found = updater::check_for_update(**client, updater_settings());
                 if (!found) {
                     respond(std::unexpected(found.error()));
                     return;
                 }
                 // A successful check with no release answers null: there is nothing to install.
                 if (!found->has_value()) {
                     respond(json(nullptr));
                     return;
                 }
                 const updater::Release& release = **found;
                 // The id is taken and the release stored under the same lock, so two concurrent
                 // checks get distinct ids. An older rid stays installable after a newer check.
                 std::uint64_t id = 0;
                 {
                     std::lock_guard lock(state->mutex);
                     id = state->next_id++;
                     state->offered.emplace(id, release);
                 }
                 respond(json{{"rid", id},
                              {"currentVersion", std::string(app_config().version)},
                              {"version", release.version},
                              {"date", release.date},
                              {"body", release.notes}});
             });
         }},
        {"download_and_install",
         [state](const json& args, std::function<void(Reply)> respond) {
             // The rid must be a JSON unsigned integer. A missing rid, a string such as "1" or a
             // negative number is refused before any state is touched.
             if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) {
                 respond(logged_failure(kUpdateFailed, "no update was named to install"));
                 return;
             }
             std::optional<updater::Release> release;
             {
                 std::lock_guard lock(state->mutex);
                 if (auto it = state->offered.find(args["rid"].get<std::uint64_t>());
                     it != state->offered.end())
                     release = it->second;
             }
             if (!release) {
                 respond(logged_failure(kUpdateFailed, "this update is no longer offered; check again"));
                 return;
             }
             // The channel is echoed on every download event; a missing or non-unsigned channel
             // becomes 0.
             json channel =
                 args.contains("channel") && args["channel"].is_number_unsigned() ? args["channel"] : json(0);
             // The flag is claimed only after the request is validated, so a refused request never
             // leaves it set. After this point only the worker's ClaimRelease clears it.
             if (state->installing.exchange(true)) {
                 respond(logged_failure(kUpdateFailed, "an update is already being installed"));
                 return;
             }
             on_worker([state, release = std::move(*release), channel, respond = std::move(respond)] {
                 struct ClaimRelease {
                     std::atomic<bool>& flag;
                     ~ClaimRelease() { flag = false; }
                 } claim{state->installing};
                 // Turns each updater event into an "updater-download" event carrying the page's
                 // channel. Started carries contentLength, Progress carries chunkLength, and
                 // Finished sends an empty data object.
                 auto send = [&](const updater::DownloadEvent& e) {
                     json data = json::object();
                     if (e.kind == updater::DownloadEvent::Kind::Started)
                         data["contentLength"] = e.bytes;
                     else if (e.kind == updater::DownloadEvent::Kind::Progress)
                         data["chunkLength"] = e.bytes;
                     state->events.emit(
                         "updater-download",
                         json{{"channel", channel}, {"event", event_name(e.kind)}, {"data", data}});
                 };
                 auto client = net::make_http_client(net::allowed_content_hosts());
                 if (!client) {
                     respond(logged_failure(kUpdateFailed, client.error()));
                     return;
                 }
                 auto installed = updater::download_and_install(**client, release, updater_settings(),
                                                                updater::launcher_program(), send);
                 respond(installed ? Reply(json(nullptr)) : Reply(std::unexpected(installed.error())));
             });
         }},
    };
}

ProcessPlugin::ProcessPlugin() {
    (void)updater::launcher_program(); // pinned before an update can replace it
}

std::vector<std::pair<std::string, FrameworkCommand>> ProcessPlugin::commands() {
    // On success no reply is sent: once the new process has started, this one ends, so only a
    // failure to start reaches the page.
    return {{"relaunch", [](const nlohmann::ordered_json&, std::function<void(Reply)> respond) {
                 // Logs the relaunch, or why it failed (an empty program among the reasons).
                 auto started =
                     updater::start_detached(updater::launcher_program(), updater::launcher_arguments());
                 if (!started) {
                     respond(std::unexpected(started.error()));
                     return;
                 }
                 // _exit skips destructors and atexit handlers, including stdio's own flush, so
                 // buffered output is written out by hand first.
                 std::fflush(stdout);
                 std::fflush(stderr);
                 _exit(0);
             }}};
}

} // namespace tamsel::shell
