// Relative paths from the network: no crash, and every accepted path stays below
// its base folder, one plain component per path component.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "commands/integrity/safe_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::filesystem::path base = "/nonexistent-tamsel-fuzz/base";
    const auto target = tamsel::integrity::validate_relative_path(base, text);
    if (!target) {
        return 0;
    }
    const auto below = target->lexically_relative(base);
    if (below.empty() || below.is_absolute()) {
        std::abort();
    }
    for (const auto& part : below) {
        const auto name = part.native();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos || name.find(':') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
