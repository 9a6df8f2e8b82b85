// The command dispatcher: the one handler of the program's own commands. It matches
// the name exactly against the command table, reads the page's arguments, runs a
// synchronous command on the caller's thread or starts an asynchronous one as a task,
// and answers through the call's `respond`. It keeps no state between calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/command.hpp"
#include "app/tasks.hpp"
#include "commands/session/state.hpp"
#include "commands/system/launch.hpp"

namespace tamsel {

// What the commands ask of the machine besides the application; the defaults are the
// real ones. Tests replace them where the machine's own state would decide the outcome.
struct DispatcherSeams {
    // Whether a program of this name runs (Reset Wine is refused while the client does).
    std::function<bool(const std::string&)> client_running = is_client_running;
};

class Dispatcher {
public:
    Dispatcher(AppState& state, AppHandle app, TaskPools& pools, DispatcherSeams seams = {})
        : state_(state), app_(app), pools_(pools), seams_(std::move(seams)) {}

    // True when the name is one of the program's commands (whatever its outcome);
    // false, without answering, for any other name.
    bool invoke_handler(CommandCall call);

    AppState& state() { return state_; }
    AppHandle& app() { return app_; }
    TaskPools& pools() { return pools_; }

private:
    AppState& state_;
    AppHandle app_;
    TaskPools& pools_;
    DispatcherSeams seams_;
};

// The names of the program's commands, in the table's order.
std::vector<std::string_view> command_names();

// "invalid args `{arg}` for command `{command}`: {cause}"
std::string argument_error(std::string_view arg, std::string_view command, std::string_view cause);

}  // namespace tamsel
