/*
 * Holds the program's command table and routes each call through it. invoke_handler finds the
 * command by name, read_args checks the page's JSON object against the command's argument specs
 * and turns each argument into a string, and run_command calls the command's function under the
 * crash guard and answers once through respond. A synchronous command runs on the caller's thread.
 * An asynchronous one is moved into a task on the async pool, together with a copy of its context.
 * The table is built on first use and is read-only after that, and CommandContext only refers to
 * the dispatcher's own state, app handle, pools and seams.
 */
#include "main/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "commands/news/news.hpp"
#include "commands/runtime/wine_runtime.hpp"
#include "commands/session/install_folder_choice.hpp"
#include "commands/session/play.hpp"
#include "commands/session/session.hpp"
#include "commands/session/update.hpp"
#include "commands/system/folders.hpp"
#include "commands/system/launch.hpp"
#include "commands/system/install_folder.hpp"
#include "commands/wiki/wiki.hpp"
#include "config/config.hpp"
#include "deployment.hpp"
#include "log/log.hpp"
#include "app/panic.hpp"

namespace tamsel {
namespace {

using Args = std::vector<std::string>;

// What a page argument must be: any JSON string, or one of the fixed link names.
enum class ArgKind { Text, Link };

// One expected argument: the JSON key it is read from and whether it must be a link name. The
// order of the specs is the order of the strings in Args, so a[0] and a[1] in the table's
// functions follow it.
struct ArgSpec {
    std::string_view name;
    ArgKind kind = ArgKind::Text;
};

// Holds only references, so copying it into an asynchronous task copies the references. The
// dispatcher's state, app handle, pools and seams must therefore outlive every task it is handed
// to.
struct CommandContext {
    AppState& state;
    AppHandle& app;
    TaskPools& pools;
    const DispatcherSeams& seams;
};

// With asynchronous false, the command runs inside invoke_handler. With true, it is spawned on
// pools.async and answers later from a worker thread. run receives strings that are already
// checked, one for each entry of args, in order.
struct CommandSpec {
    std::string_view name;
    bool asynchronous;
    std::vector<ArgSpec> args;
    std::function<Reply(CommandContext&, Args&)> run;
};


// Turns an empty success into JSON null and passes the error text on unchanged, so commands that
// produce nothing answer the page with null.
Reply null_or_error(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return nullptr;
}

// The program's commands. Each module's command joins the table when it is built.
const std::vector<CommandSpec>& command_table() {
    // A function-local static, built once on the first call in a thread-safe way, and never
    // destroyed before the process ends. find_command hands out pointers into it, and those
    // pointers stay valid inside spawned tasks.
    static const std::vector<CommandSpec> table = {
        {"logout", false, {}, [](CommandContext& c, Args&) -> Reply {
             logout(c.state);
             return nullptr;
         }},
        {"login", true, {{"username"}, {"password"}}, [](CommandContext& c, Args& a) -> Reply {
             // Only a successful login is turned into JSON. A failure's text is forwarded as the
             // reply's error.
             auto reply = login(c.state, a[0], a[1]);
             if (!reply) return std::unexpected(reply.error());
             return to_json(*reply);
         }},
        {"get_public_config", false, {}, [](CommandContext&, Args&) -> Reply {
             return config::to_json(config::get_public_config());
         }},
        {"log_from_frontend", false, {{"level"}, {"message"}}, [](CommandContext&, Args& a) -> Reply {
             log_from_frontend(a[0], a[1]);
             return nullptr;
         }},
        {"set_remembered_username", false, {{"username"}}, [](CommandContext&, Args& a) -> Reply {
             return null_or_error(config::set_remembered_username(a[0]));
         }},
        {"open_link", false, {{"link", ArgKind::Link}}, [](CommandContext& c, Args& a) -> Reply {
             return null_or_error(open_link(c.app, a[0]));
         }},
        {"install_missing", false, {}, [](CommandContext&, Args&) -> Reply {
             return install_missing();
         }},
        {"open_client_logs", false, {}, [](CommandContext& c, Args&) -> Reply {
             return null_or_error(open_client_logs(c.app));
         }},
        {"open_launcher_logs", false, {}, [](CommandContext& c, Args&) -> Reply {
             return null_or_error(open_launcher_logs(c.app));
         }},
        {"ensure_install_path", false, {}, [](CommandContext&, Args&) -> Reply {
             return ensure_install_path();
         }},
        {"open_install_folder", false, {}, [](CommandContext& c, Args&) -> Reply {
             return null_or_error(open_install_folder(c.app));
         }},
        {"choose_install_folder", true, {}, [](CommandContext& c, Args&) -> Reply {
             return choose_install_folder(c.app, c.state);
         }},
        {"update_game", true, {}, [](CommandContext& c, Args&) -> Reply {
             return null_or_error(update_game(c.app, c.state));
         }},
        {"play", true, {}, [](CommandContext& c, Args&) -> Reply {
             return null_or_error(play(c.app, c.state, c.pools));
         }},
        {"get_news", true, {}, [](CommandContext&, Args&) -> Reply {
             auto items = news::get_news();
             if (!items) return std::unexpected(items.error());
             return news::to_json(*items);
         }},
        {"get_wiki_updates", true, {}, [](CommandContext&, Args&) -> Reply {
             return wiki::to_json(wiki::get_wiki_updates());
         }},
        // A task: stopping Wine's server can take seconds, and the prefix holds thousands of files.
        {"reset_wine", true, {}, [](CommandContext& c, Args&) -> Reply {
             // The running check goes through the seams so it can be replaced. The lambda captures
             // c by reference, so reset_wine may only call it before it returns.
             return null_or_error(runtime::reset_wine(
                 c.state, [&] { return c.seams.client_running(std::string(kClientExecutable)); }));
         }},
    };
    return table;
}

// Linear scan that returns the first entry with an equal name. It returns nullptr for any unknown
// name, including the empty one.
const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& spec : command_table()) {
        // Exact, case-sensitive, nothing trimmed.
        if (spec.name.size() == name.size() && spec.name == name) return &spec;
    }
    return nullptr;
}

// Describes an offending value for error messages. For example, 5 gives "integer `5`" and the
// string abc gives "string \"abc\"", because dump keeps the quotes. Arrays and objects are named
// only by their kind, and any other type falls back to "value".
std::string json_type_description(const nlohmann::ordered_json& v) {
    switch (v.type()) {
    case nlohmann::ordered_json::value_t::null: return "null";
    case nlohmann::ordered_json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::ordered_json::value_t::string: return "string " + v.dump();
    case nlohmann::ordered_json::value_t::array: return "sequence";
    case nlohmann::ordered_json::value_t::object: return "map";
    default: return "value";
    }
}

// Walks the specs in order and stops at the first bad argument, so the error names only that one.
// A bytes payload is refused only when the command takes arguments: with no specs the loop never
// runs, and any payload passes. Keys that are not in the specs are ignored.
std::expected<Args, std::string> read_args(const CommandSpec& spec, const CommandCall& call) {
    Args out;
    for (const ArgSpec& arg : spec.args) {
        const std::string name(arg.name);
        const std::string command(spec.name);
        if (std::holds_alternative<std::vector<std::uint8_t>>(call.args)) {
            return std::unexpected(argument_error(name, command,
                                                  "command " + command + " expected a value for key " + name +
                                                      " but the IPC call used a bytes payload"));
        }
        const auto& obj = std::get<nlohmann::ordered_json>(call.args);
        // find is used only on an object. For an array, string or other non-object, `it` stays
        // end, and the argument is reported as a missing key.
        const auto it = obj.is_object() ? obj.find(name) : obj.end();
        if (!obj.is_object() || it == obj.end()) {
            return std::unexpected(
                argument_error(name, command, "command " + command + " missing required key " + name));
        }
        if (!it->is_string()) {
            return std::unexpected(
                argument_error(name, command, "invalid type: " + json_type_description(*it) + ", expected " +
                                                  (arg.kind == ArgKind::Link ? "enum ExternalLink" : "a string")));
        }
        std::string value = it->get<std::string>();
        // A link must equal one of the names in deployment::kLinks exactly. On a mismatch, the
        // error lists every accepted name, each in backticks and separated by commas, for example
        // "`a`, `b`" for two links named a and b.
        if (arg.kind == ArgKind::Link &&
            std::none_of(deployment::kLinks.begin(), deployment::kLinks.end(),
                         [&](const auto& link) { return link.name == value; })) {
            std::string expected;
            for (const auto& link : deployment::kLinks) {
                expected += (expected.empty() ? "`" : ", `") + std::string(link.name) + "`";
            }
            return std::unexpected(argument_error(name, command,
                                                  "unknown variant `" + value + "`, expected one of " + expected));
        }
        out.push_back(std::move(value));
    }
    return out;
}

// Reads the arguments, runs the command and answers. A panic inside the command is
// logged by the crash hook and answers the call as a failure.
void run_command(const CommandSpec& spec, CommandContext ctx, CommandCall& call) {
    // Bad arguments answer the call with the error, and the command is never run.
    auto args = read_args(spec, call);
    if (!args) {
        call.respond(std::unexpected(args.error()));
        return;
    }
    // Preset to a failure, so if a panic ends the command before it assigns a reply, the call
    // still gets exactly one answer: this message.
    Reply reply = std::unexpected("command " + std::string(spec.name) + " failed unexpectedly");
    run_guarded([&] { reply = spec.run(ctx, *args); });
    call.respond(std::move(reply));
}

}  // namespace

// Keeps the table's order, which is the same order find_command searches.
std::vector<std::string_view> command_names() {
    std::vector<std::string_view> names;
    for (const CommandSpec& spec : command_table())
        names.push_back(spec.name);
    return names;
}

// For example, "link", "open_link" and "unknown" give "invalid args `link` for command
// `open_link`: unknown".
std::string argument_error(std::string_view arg, std::string_view command, std::string_view cause) {
    return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`: " +
           std::string(cause);
}

// Returns false for an unknown name and leaves that call unanswered. For a known name it returns
// true once the command has answered (synchronous) or has been queued (asynchronous), whatever the
// outcome.
bool Dispatcher::invoke_handler(CommandCall call) {
    const CommandSpec* spec = find_command(call.name);
    if (spec == nullptr) return false;
    CommandContext ctx{state_, app_, pools_, seams_};
    if (!spec->asynchronous) {
        run_command(*spec, ctx, call);
        return true;
    }
    // The call is moved into the task, which answers it later on a pool thread. spec points into
    // the static table, and ctx holds only references, so both stay usable after this returns.
    pools_.async.spawn([spec, ctx, call = std::move(call)]() mutable { run_command(*spec, ctx, call); });
    return true;
}

}  // namespace tamsel
