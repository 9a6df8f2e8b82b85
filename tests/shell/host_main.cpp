// A small host for the window layer's tests: the real window and bridge with a
// command handler of its own, serving the bridge fixture page. It prints the page
// loads and the page's reports on standard output, one line each.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/panic.hpp"
#include "app/tasks.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"
#include "shell/window.hpp"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

} // namespace

int main() {
    tamsel::install_crash_hook();
    static tamsel::TaskPools pools;
    static tamsel::shell::Builder builder;
    builder.on_page_load([](const tamsel::shell::PageLoadEvent& e) {
        say("PAGE " + std::string(tamsel::shell::to_string(e.kind)) + " " + e.url);
    });
    builder.plugin<tamsel::shell::UpdaterPlugin>(builder.events());
    builder.invoke_handler([](tamsel::CommandCall call) -> bool {
        using json = nlohmann::ordered_json;
        const json args = std::get<json>(call.args);
        if (call.name == "echo") {
            call.respond(args);
        } else if (call.name == "fail") {
            call.respond(std::unexpected(args.at("text").get<std::string>()));
        } else if (call.name == "report") {
            say("REPORT " + args.dump());
            call.respond(nullptr);
        } else if (call.name == "burst") {
            // Events from a worker thread, then the reply from another one.
            int count = args.at("count").get<int>();
            std::thread([count, call = std::move(call)]() mutable {
                for (int i = 0; i < count; ++i)
                    builder.events().emit("tick", i);
                std::thread([count, call = std::move(call)] { call.respond(count); }).join();
            }).detach();
        } else if (call.name == "panic_sync") {
            throw std::runtime_error("a synchronous command broke");
        } else if (call.name == "panic_async") {
            pools.async.spawn([call = std::move(call)] {
                (void)call;
                tamsel::panic("an asynchronous command broke");
            });
        } else {
            return false;
        }
        return true;
    });
    auto app = builder.build(tamsel::shell::app_context(tamsel::shell::page_assets()));
    if (!app) {
        say("BUILD FAILED " + app.error());
        return 1;
    }
    app->run();
}
