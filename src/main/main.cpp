// The program's entry: banner, crash hook, the window framework with its plugins,
// the one AppState and the command dispatcher; then the application context on a
// thread with a large stack, the window, and the event loop for the rest of the
// process's life. There is no shutdown code: closing the window ends the process.
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "commands/session/state.hpp"
#include "log/log.hpp"
#include "main/dispatcher.hpp"
#include "app/panic.hpp"
#include "app/tasks.hpp"
#include "net/http.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"
#include "shell/window.hpp"

namespace {

#if defined(__linux__)
constexpr const char* kOsName = "linux";
#else
#error "this build is for Linux"
#endif
#if defined(__x86_64__)
constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArchName = "aarch64";
#else
#error "unknown processor architecture"
#endif

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

void on_page_load(const tamsel::shell::PageLoadEvent& event) {
    tamsel::log::write_log("INFO",
                           "page " + std::string(tamsel::shell::to_string(event.kind)) + ": " + event.url);
}

struct ContextJob {
    tamsel::shell::AssetTable assets;
    std::optional<tamsel::shell::Context> context;
};

// The context is built on its own thread with an 8 MiB stack; the caller waits.
tamsel::shell::Context build_context_on_thread(tamsel::shell::AssetTable assets) {
    ContextJob job{assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* j = static_cast<ContextJob*>(p);
            pthread_setname_np(pthread_self(), "tamsel-context");
            tamsel::run_guarded([&] { j->context = tamsel::shell::app_context(j->assets); });
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        tamsel::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs("thread 'tamsel-context' panicked while building the application context\n", stderr);
        _exit(101);
    }
    return std::move(*job.context);
}

} // namespace

int main() {
    tamsel::log::write_log("INFO",
                           std::string("Tamsel Launcher 0.1.0 starting (") + kOsName + " " + kArchName + ")");
    tamsel::install_crash_hook();
    // The transport's global set-up must happen before any other thread exists.
    if (auto http = tamsel::net::init_http(); !http) tamsel::panic(http.error());

    tamsel::shell::Builder builder;
    builder.on_page_load(on_page_load);
    auto& opener = builder.plugin<tamsel::shell::OpenerPlugin>();
    auto& dialog = builder.plugin<tamsel::shell::DialogPlugin>();
    builder.plugin<tamsel::shell::UpdaterPlugin>(builder.events());
    builder.plugin<tamsel::shell::ProcessPlugin>();

    // Both live until the process ends; nothing destroys them.
    static tamsel::AppState state;
    static tamsel::TaskPools pools;
    static tamsel::Dispatcher dispatcher(state, tamsel::AppHandle{builder.events(), opener, dialog}, pools);
    builder.invoke_handler(
        [](tamsel::CommandCall call) { return dispatcher.invoke_handler(std::move(call)); });

    tamsel::shell::AssetTable assets = tamsel::shell::page_assets();
    tamsel::shell::Context context = build_context_on_thread(assets);

    auto app = builder.build(std::move(context));
    if (!app) {
        tamsel::log::write_log("ERROR", "could not start the window: " + app.error());
        std::fprintf(stderr, "error while running Tamsel Launcher: %s\n", app.error().c_str());
        std::fflush(stderr);
        _exit(1);
    }
    app->run();
}
