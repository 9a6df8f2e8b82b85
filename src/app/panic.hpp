// Panics: a C++ exception that escapes a task, a thread body or a callback. The
// crash hook logs it once as ERROR "launcher crashed: panicked at FILE:LINE:COL"
// (":\n" and the message when there is one) and writes nothing to standard error;
// only that task or thread ends. Exceptions never cross a C frame.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tamsel {

// An exception that knows where it was raised.
class Panic : public std::runtime_error {
public:
    Panic(std::string message, std::source_location where)
        : std::runtime_error(std::move(message)), where_(where) {}
    const std::source_location& where() const { return where_; }

private:
    std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// "panicked at FILE:LINE:COL" plus ":\n" and the message when there is one. For an
// exception that carries no location, `caught_at` (where it was caught) stands in.
std::string panic_description(std::exception_ptr e, std::source_location caught_at);

// Writes ERROR "launcher crashed: {description}".
void crash_hook(std::string_view description);

// Runs `fn`; an exception leaving it is logged by the crash hook and goes no further.
// Returns false when `fn` panicked.
template <class F>
bool run_guarded(F&& fn, std::source_location where = std::source_location::current()) noexcept {
    try {
        std::forward<F>(fn)();
        return true;
    } catch (...) {
        try {
            crash_hook(panic_description(std::current_exception(), where));
        } catch (...) {
        }
        return false;
    }
}

// Process-wide set-up: ignore SIGPIPE, reset SIGCHLD to its default, and make
// std::terminate log the crash line and end the process with exit code 101.
void install_crash_hook();

}  // namespace tamsel
