// The application context: the fixed configuration of the window and its page
// (generated from config/app.json when the program is built), the page's asset
// table and the security policy header that goes with every HTML file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"

namespace tamsel::shell {

struct WindowConfig {
    std::string_view label;
    std::string_view url;
    std::string_view title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool center = false;
    bool decorations = true;
};

struct AppConfig {
    std::string_view product_name;
    std::string_view version;
    std::string_view identifier;
    std::string_view description;
    std::string_view package_name;
    WindowConfig window;
    // Security policy directives in the order they are written.
    std::vector<std::pair<std::string_view, std::string_view>> csp;
    // Directives that get no script hashes (a hash would cancel 'unsafe-inline').
    std::vector<std::string_view> csp_keep;
    // Framework commands the page may call, as "module|command".
    std::vector<std::string_view> granted;
    std::vector<std::string_view> updater_endpoints;
    std::string_view updater_public_key; // base64 of the minisign public-key file
};

// The generated configuration.
const AppConfig& app_config();

struct Context {
    const AppConfig* config = nullptr;
    AssetTable assets;
    std::string csp_header; // sent with every HTML file
};

// Builds the context from the configuration and the asset table.
Context app_context(const AssetTable& assets);

// "name sources; name sources; …", with the script hashes after the sources of
// "script-src" (unless it is kept unmodified).
std::string csp_header(const AppConfig& config, const AssetTable& assets);

} // namespace tamsel::shell
