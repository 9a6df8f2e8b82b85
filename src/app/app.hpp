// What commands may ask of the application around them: events to the page, the
// system opener and the folder picker. The window layer implements these; tests
// use recording or scripted ones. Nothing here knows GTK.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace tamsel {

// Sends a named event with a JSON payload to the page. Callable from any thread;
// events reach the page in the order they were sent.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Hands a folder path or an https address to the desktop (file manager or
// browser) without waiting for it. Failure carries the system's text.
class Opener {
public:
    virtual ~Opener() = default;
    virtual std::expected<void, std::string> open_path(const std::string& path) = 0;
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
};

// One answer of the folder picker: a local path, or a URL (for a picked entry
// that is not a local file).
struct PickedFolder {
    bool is_local_path = true;
    std::string text;  // the path, or the URL
};

// Opens the system's folder dialog without blocking; `done` is called once,
// with nullopt when the player cancelled or closed the dialog.
class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    virtual void pick_folder(std::function<void(std::optional<PickedFolder>)> done) = 0;
};

// The injected `app` of a command.
struct AppHandle {
    EventSink& events;
    Opener& opener;
    FolderPicker& picker;
};

}  // namespace tamsel
