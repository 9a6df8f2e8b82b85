// The manifest as the content host could send it (after its signature): the
// reader, the freshness check (and its date-time parser) and the entry checks
// must refuse or accept without a crash whatever the document holds.
#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "commands/integrity/manifest.hpp"
#include "commands/integrity/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamsel::integrity;
    static constexpr std::array<std::string_view, 1> kHosts = {"cdn.example.test"};
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto when = parse_rfc3339(text)) {
        (void)to_instant(*when);
        (void)format_date_time(*when);
    }
    const auto manifest = parse_manifest(text);
    if (!manifest) {
        return 0;
    }
    (void)check_manifest_freshness(*manifest, 1, std::chrono::system_clock::time_point{});
    (void)validate_manifest_entries("/nonexistent-tamsel-fuzz/install", manifest->files, kHosts);
    return 0;
}
