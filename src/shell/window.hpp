// The window layer: one undecorated GTK window hosting the page in WebKitGTK. The
// page is served from the program's own scheme out of the asset table, reaches the
// native side only through the bridge (the program's commands go to the command
// handler, framework commands only when granted) and hears back, on the main
// thread and in order, through `deliver`. Nothing here knows the launcher's commands.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/command.hpp"
#include "shell/context.hpp"

namespace tamsel::shell {

// The page's origin: the scheme is registered as secure before any web view exists.
inline constexpr std::string_view kScheme = "tamsel";
inline constexpr std::string_view kOrigin = "tamsel://localhost";

struct PageLoadEvent {
    enum class Kind { Started, Finished };
    Kind kind;
    std::string url;
};
using PageLoadHook = std::function<void(const PageLoadEvent&)>;
std::string_view to_string(PageLoadEvent::Kind kind);

// What a framework command gets: its arguments and the answer callback (any thread, once).
using FrameworkCommand =
    std::function<void(const nlohmann::ordered_json& args, std::function<void(Reply)> respond)>;

// A plugin brings framework commands of its module ("process|relaunch").
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view module() const = 0;
    virtual std::vector<std::pair<std::string, FrameworkCommand>> commands() { return {}; }
};

class App;

class Builder {
public:
    Builder();
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    Builder& on_page_load(PageLoadHook hook);
    // Adds a plugin, made from `args`; plugins keep the order they are added in.
    template <class P, class... Args> P& plugin(Args&&... args) {
        auto p = std::make_unique<P>(std::forward<Args>(args)...);
        P& ref = *p;
        plugins_.push_back(std::move(p));
        return ref;
    }
    Builder& invoke_handler(CommandHandler handler);
    // The page's event channel; usable from any thread, before and after build
    // (events sent while no page is loaded are dropped).
    EventSink& events();

    // Opens the display, registers the scheme and creates the window and its web
    // view. Fails with the reason when the display or the web view is not available.
    std::expected<App, std::string> build(Context context);

private:
    PageLoadHook hook_;
    CommandHandler handler_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
};

class App {
public:
    // Runs the event loop on this thread until the window is closed, then ends the
    // process with exit code 0 (detached threads are cut off where they stand).
    [[noreturn]] void run();
};

} // namespace tamsel::shell
