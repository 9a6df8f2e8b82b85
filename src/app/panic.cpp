/*
 * Turns exceptions into one crash log line: panic throws a Panic that carries its call site,
 * panic_description rebuilds "panicked at FILE:LINE:COL" and the message from any captured
 * exception, and crash_hook writes that text through the log. install_crash_hook sends any
 * exception that reaches std::terminate down the same path before the process ends.
 */
#include "app/panic.hpp"

#include <csignal>
#include <cstdlib>
#include <typeinfo>
#include <unistd.h>

#include "log/log.hpp"

namespace tamsel {

void panic(std::string message, std::source_location where) { throw Panic(std::move(message), where); }

namespace {

std::string location_text(const std::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
           std::to_string(where.column());
}

}  // namespace

// Only a Panic brings its own location; any other std::exception keeps caught_at but adds its
// what() text, and anything else, or a null e, gives the location alone.
std::string panic_description(std::exception_ptr e, std::source_location caught_at) {
    std::source_location where = caught_at;
    std::string message;
    try {
        if (e) std::rethrow_exception(e);
    } catch (const Panic& p) {
        where = p.where();
        message = p.what();
    } catch (const std::exception& ex) {
        message = ex.what();
    } catch (...) {
    }
    std::string out = "panicked at " + location_text(where);
    if (!message.empty()) out += ":\n" + message;
    return out;
}

void crash_hook(std::string_view description) {
    log::write_log("ERROR", "launcher crashed: " + std::string(description));
}

void install_crash_hook() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGCHLD, SIG_DFL);
    // An exception that no guard caught (one escaping the entry routine, or a
    // noexcept boundary) ends the process with 101 after the crash line.
    std::set_terminate([] {
        // _exit ends the process at once, running no atexit handlers or static destructors.
        crash_hook(panic_description(std::current_exception(), std::source_location::current()));
        ::_exit(101);
    });
}

}  // namespace tamsel
