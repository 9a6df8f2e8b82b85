// Recording stand-ins for what the window layer gives commands: events are kept,
// the opener records what it was asked to open, the picker answers from a script.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/command.hpp"

namespace tamsel::testing {

class RecordingEvents : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(event), payload);
        }
        if (on_emit)
            on_emit(event, payload);
    }
    // Called on the emitting thread after each event is kept: a test acts at a known
    // point of a running command. Set it before the command starts.
    std::function<void(std::string_view, const nlohmann::ordered_json&)> on_emit;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

class RecordingOpener : public Opener {
public:
    std::expected<void, std::string> open_path(const std::string& path) override { return record("path:" + path); }
    std::expected<void, std::string> open_url(const std::string& url) override { return record("url:" + url); }
    std::vector<std::string> opened;
    std::optional<std::string> fail_with;

private:
    std::expected<void, std::string> record(std::string what) {
        if (fail_with) return std::unexpected(*fail_with);
        opened.push_back(std::move(what));
        return {};
    }
};

class ScriptedPicker : public FolderPicker {
public:
    void pick_folder(std::function<void(std::optional<PickedFolder>)> done) override {
        ++opened;
        done(answer);
    }
    std::optional<PickedFolder> answer;
    int opened = 0;
};

struct RecordingApp {
    RecordingEvents events;
    RecordingOpener opener;
    ScriptedPicker picker;
    AppHandle handle() { return AppHandle{events, opener, picker}; }
};

// Makes a call whose answer can be awaited.
struct AwaitedCall {
    CommandCall call;
    std::future<Reply> reply;
};

inline AwaitedCall make_call(std::string name, nlohmann::ordered_json args = nlohmann::ordered_json::object()) {
    auto promise = std::make_shared<std::promise<Reply>>();
    AwaitedCall out;
    out.reply = promise->get_future();
    out.call.name = std::move(name);
    out.call.args = std::move(args);
    out.call.respond = [promise](Reply r) { promise->set_value(std::move(r)); };
    return out;
}

}  // namespace tamsel::testing
