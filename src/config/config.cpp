#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "deployment.hpp"
#include "log/log.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace tamsel::config {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kLanguages{"de_DE", "fr_FR", "en_GB", "ja_JP",
                                                     "en_US", "es_ES", "es_419"};

std::string https_url(std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + std::string(path);
}

std::string os_error_text(int err) { return std::strerror(err); }

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error_text(errno));
        if (n == 0) return std::unexpected(os_error_text(EIO));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

std::string default_wiki_api_url() { return https_url(deployment::kSiteHost, "/wiki/api/recent"); }
std::string default_website_url() { return https_url(deployment::kSiteHost, ""); }

LauncherConfig default_config() {
    LauncherConfig c;
    c.server_host = std::string(deployment::kGameHost);
    c.login_port = deployment::kLoginPort;
    c.gateway_port = deployment::kGatewayPort;
    c.manifest_url = https_url(deployment::kContentHost, "/manifest.json");
    c.news_feed_url = https_url(deployment::kContentHost, "/news.json");
    c.game_language = "en_US";
    c.wiki_api_url = default_wiki_api_url();
    c.website_url = default_website_url();
    return c;
}

std::optional<fs::path> config_path() {
    auto dir = log::settings_folder();
    if (!dir) return std::nullopt;
    return *dir / "config.json";
}

std::string config_to_text(const LauncherConfig& c) {
    nlohmann::ordered_json j;
    j["server_host"] = c.server_host;
    j["login_port"] = c.login_port;
    j["gateway_port"] = c.gateway_port;
    j["client_install_path"] = c.client_install_path;
    j["manifest_url"] = c.manifest_url;
    j["news_feed_url"] = c.news_feed_url;
    j["game_language"] = c.game_language;
    j["remembered_username"] = c.remembered_username;
    j["wiki_api_url"] = c.wiki_api_url;
    j["website_url"] = c.website_url;
    j["last_patched_version"] = c.last_patched_version;
    j["min_manifest_version"] = c.min_manifest_version;
    j["runtime_wine_bin"] = c.runtime_wine_bin;
    j["min_runtime_version"] = c.min_runtime_version;
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<LauncherConfig, std::string> config_from_text(std::string_view text) {
    LauncherConfig c;
    // Defaulted keys start from their defaults; required ones must come from the text.
    c.wiki_api_url = default_wiki_api_url();
    c.website_url = default_website_url();
    json::Record record("struct LauncherConfig");
    record.required("server_host", json::read_string(c.server_host))
        .required("login_port", json::read_u16(c.login_port))
        .required("gateway_port", json::read_u16(c.gateway_port))
        .required("client_install_path", json::read_string(c.client_install_path))
        .required("manifest_url", json::read_string(c.manifest_url))
        .required("news_feed_url", json::read_string(c.news_feed_url))
        .required("game_language", json::read_string(c.game_language))
        .optional("remembered_username", json::read_string(c.remembered_username))
        .optional("wiki_api_url", json::read_string(c.wiki_api_url))
        .optional("website_url", json::read_string(c.website_url))
        .optional("last_patched_version", json::read_string(c.last_patched_version))
        .optional("min_manifest_version", json::read_u64(c.min_manifest_version))
        .optional("runtime_wine_bin", json::read_string(c.runtime_wine_bin))
        .optional("min_runtime_version", json::read_u64(c.min_runtime_version));
    auto r = json::read_document(text, record);
    if (!r) return std::unexpected(r.error());
    return c;
}

LauncherConfig load_config() {
    LauncherConfig c = default_config();
    if (auto path = config_path()) {
        std::ifstream in(*path, std::ios::binary);
        if (in) {
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.bad() && text::is_valid_utf8(text)) {
                if (auto parsed = config_from_text(text)) c = std::move(*parsed);
            }
        }
    }

    const LauncherConfig builtin = default_config();
    const std::array<std::pair<const char*, std::string LauncherConfig::*>, 4> pinned{{
        {"manifest_url", &LauncherConfig::manifest_url},
        {"news_feed_url", &LauncherConfig::news_feed_url},
        {"wiki_api_url", &LauncherConfig::wiki_api_url},
        {"website_url", &LauncherConfig::website_url},
    }};
    for (const auto& [key, field] : pinned) {
        if (c.*field != builtin.*field) {
            log::write_log("INFO", "Re-pinning " + std::string(key) + " \"" + c.*field + "\" to \"" +
                                       builtin.*field + "\"");
            c.*field = builtin.*field;
        }
    }
    if (c.server_host != builtin.server_host || c.login_port != builtin.login_port ||
        c.gateway_port != builtin.gateway_port) {
        log::write_log("INFO", "Re-pinning stale server connection info: " + c.server_host + ":" +
                                   std::to_string(c.login_port) + " (gateway " + std::to_string(c.gateway_port) +
                                   ") -> " + builtin.server_host + ":" + std::to_string(builtin.login_port) +
                                   " (gateway " + std::to_string(builtin.gateway_port) + ")");
        c.server_host = builtin.server_host;
        c.login_port = builtin.login_port;
        c.gateway_port = builtin.gateway_port;
    }
    bool supported = false;
    for (auto lang : kLanguages) supported = supported || c.game_language == lang;
    if (!supported) c.game_language = "en_US";
    return c;
}

std::expected<void, std::string> save_config(const LauncherConfig& config) {
    auto path = config_path();
    if (!path) return std::unexpected("no config dir available on this OS");
    fs::path tmp = *path;
    tmp.replace_extension("json.tmp");
    const std::string text = config_to_text(config);

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    auto written = write_all(fd, text);
    // Flushed before the rename: a crash must never leave an empty config.json,
    // which would silently drop the install folder and the roll-back floor.
    if (written && ::fsync(fd) != 0) written = std::unexpected(os_error_text(errno));
    if (::close(fd) != 0 && written) written = std::unexpected(os_error_text(errno));
    if (!written) return written;
    if (::rename(tmp.c_str(), path->c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

PublicConfig public_config(const LauncherConfig& c) {
    return PublicConfig{c.client_install_path, c.remembered_username, !c.last_patched_version.empty(),
                        /*uses_wine=*/true};
}

nlohmann::ordered_json to_json(const PublicConfig& p) {
    nlohmann::ordered_json j;
    j["client_install_path"] = p.client_install_path;
    j["remembered_username"] = p.remembered_username;
    j["has_patched"] = p.has_patched;
    j["uses_wine"] = p.uses_wine;
    return j;
}

PublicConfig get_public_config() { return public_config(load_config()); }

std::expected<void, std::string> set_remembered_username(std::string_view username) {
    const std::string_view name = text::trim(username);
    if (name.size() > 64 || text::has_control(name)) return std::unexpected("Invalid username.");
    LauncherConfig c = load_config();
    c.remembered_username = std::string(name);
    return save_config(c);
}

}  // namespace tamsel::config
