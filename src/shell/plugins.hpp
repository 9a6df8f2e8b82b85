// The framework's plugins: the system opener, the folder picker (dialog), the
// updater's place and process relaunch. The opener and picker are what commands
// receive in their `AppHandle`.
#pragma once

#include <memory>

#include "app/app.hpp"
#include "shell/window.hpp"

namespace tamsel::shell {

// Hands folders and https addresses to the desktop through GIO's default handler.
// Only file paths and https URLs are accepted; nothing goes through a shell.
class OpenerPlugin : public Plugin, public Opener {
public:
    std::string_view module() const override { return "opener"; }
    std::expected<void, std::string> open_path(const std::string& path) override;
    std::expected<void, std::string> open_url(const std::string& url) override;
};

// GTK's native folder chooser, opened on the main thread from any thread; the
// answer comes through `done` without blocking anyone.
class DialogPlugin : public Plugin, public FolderPicker {
public:
    std::string_view module() const override { return "dialog"; }
    void pick_folder(std::function<void(std::optional<PickedFolder>)> done) override;
};

// "updater|check" and "updater|download_and_install": the self-update against the
// configured release endpoint and updater key (src/updater does the work, on a thread
// of its own). A check answers null or the offered release with an id; the page names
// that id to install it, so what is installed is always what this side checked.
// Download events go out as "updater-download" {channel, event, data}, with the
// channel number the page chose for that call.
class UpdaterPlugin : public Plugin {
public:
    explicit UpdaterPlugin(EventSink& events);
    ~UpdaterPlugin() override;
    std::string_view module() const override { return "updater"; }
    std::vector<std::pair<std::string, FrameworkCommand>> commands() override;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// "process|relaunch": starts the launcher's program file again with the same arguments,
// in a new session, and ends this process.
class ProcessPlugin : public Plugin {
public:
    ProcessPlugin();
    std::string_view module() const override { return "process"; }
    std::vector<std::pair<std::string, FrameworkCommand>> commands() override;
};

} // namespace tamsel::shell
