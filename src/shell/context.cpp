/*
 * Builds the security policy header from the configured directives in their written order, adding
 * the asset table's script hashes to script-src, and packs it with the configuration and assets
 * into a Context.
 */
#include "shell/context.hpp"

#include <algorithm>

namespace tamsel::shell {

std::string csp_header(const AppConfig& config, const AssetTable& assets) {
    std::string header;
    for (const auto& [name, sources] : config.csp) {
        if (!header.empty())
            header += "; ";
        header += name;
        header += ' ';
        header += sources;
        // For example, "script-src 'self'" with hashes H1 and H2 becomes "script-src 'self' H1
        // H2", unless listed in csp_keep.
        bool keep = std::ranges::find(config.csp_keep, name) != config.csp_keep.end();
        if (name == "script-src" && !keep) {
            for (std::string_view hash : assets.script_hashes) {
                header += ' ';
                header += hash;
            }
        }
    }
    return header;
}

Context app_context(const AssetTable& assets) {
    const AppConfig& config = app_config();
    return Context{&config, assets, csp_header(config, assets)};
}

} // namespace tamsel::shell
