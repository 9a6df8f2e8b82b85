#include "shell/plugins.hpp"

#include <climits>
#include <unistd.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "app/panic.hpp"

namespace tamsel::shell {

namespace {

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
    on_main_thread([done = std::move(done)]() mutable {
        GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
            nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        g_object_set_data_full(G_OBJECT(chooser), "done", new PickDone(std::move(done)),
                               [](gpointer p) { delete static_cast<PickDone*>(p); });
        g_signal_connect(chooser, "response", G_CALLBACK(on_folder_response), nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
}

std::vector<std::pair<std::string, FrameworkCommand>> ProcessPlugin::commands() {
    return {
        {"relaunch", [](const nlohmann::ordered_json&, std::function<void(Reply)> respond) {
             char exe[PATH_MAX];
             ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
             if (n <= 0) {
                 respond(std::unexpected(std::string("could not find the launcher's program file")));
                 return;
             }
             exe[n] = '\0';
             char* argv[] = {exe, nullptr};
             GError* error = nullptr;
             if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
                 std::string text = error->message;
                 g_error_free(error);
                 respond(std::unexpected("could not restart the launcher: " + text));
                 return;
             }
             std::fflush(stdout);
             _exit(0);
         }}};
}

} // namespace tamsel::shell
