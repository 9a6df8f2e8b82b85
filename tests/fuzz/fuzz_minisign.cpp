// Keys and signatures as text from outside: the parsers and the check never
// crash, and no input but the signed document verifies under the fixed pair.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "commands/integrity/minisign.hpp"

namespace {

// A key pair made with "minisign -G -W" and its prehashed signature of "hello\n".
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjBFN0FBMzAxM0YxMEY2ClJXVDJFRDhCbzNvT0R5U0x2eWVmR1hU"
    "YlR3SXo5Z3hLa1FqdXZ6THJmVDd3WWZMakxJTDAvbmZRCg==";
constexpr std::string_view kSignature =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVUMkVEOEJvM29PRDVJSUlMUHNMbzhF"
    "enhBQlVGL3lOV2VNMTlyM25BTFdDTTNDMUQrYllxRStGeS9tSWxSV0ZyWjh0YlBzQ1krbmNEU0V3S3ROVzNDUFF5RnRDTE5qcUF3PQp0"
    "cnVzdGVkIGNvbW1lbnQ6IHRpbWVzdGFtcDoxNzk3MTcwMDg3CWZpbGU6ZG9jCWhhc2hlZAp5ZFpPelBqcTFnekE0eWx5ekJnaU5IbXpK"
    "QjNONERsZGJIaUpXd0lZNklLY1VpNzYveDNXT2M4Y1E2TGdLTm5BQU9QZldGcnFvdEI4ZGh4ZktKTWREUT09Cg==";
constexpr std::string_view kDocument = "hello\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tamsel::integrity;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_minisign_public_key(text);
    (void)parse_minisign_signature(text);
    (void)verify_manifest_signature(kDocument, text, kKey);
    (void)verify_manifest_signature(kDocument, kSignature, text);
    if (verify_manifest_signature(text, kSignature, kKey).has_value() != (text == kDocument)) {
        std::abort();
    }
    return 0;
}
