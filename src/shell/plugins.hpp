// The framework's plugins: the system opener, the folder picker (dialog), the
// updater's place and process relaunch. The opener and picker are what commands
// receive in their `AppHandle`.
#pragma once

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

// The self-update's place; its check and install commands are not present yet.
class UpdaterPlugin : public Plugin {
public:
    std::string_view module() const override { return "updater"; }
};

// "process|relaunch": starts this program again and ends this process.
class ProcessPlugin : public Plugin {
public:
    std::string_view module() const override { return "process"; }
    std::vector<std::pair<std::string, FrameworkCommand>> commands() override;
};

} // namespace tamsel::shell
