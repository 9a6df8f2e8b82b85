// The SHA-256 of bytes as 64 lowercase hex digits, the form manifests and release
// descriptions carry.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace tamsel::testing {

inline std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

} // namespace tamsel::testing
