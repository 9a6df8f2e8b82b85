/*
 * Parses minisign public-key and signature files into fixed-size byte fields, hashes documents
 * with BLAKE2b-512 through libsodium, and checks the two Ed25519 signatures that a prehashed
 * signature carries. verify_manifest_signature drives the whole path: the key text goes from
 * base64 to a key file to a key, the signature text is checked as UTF-8 and then goes the same
 * way, and finally the document is hashed and verified. The parsers accept both algorithm ids, so
 * a legacy file still parses and is refused only at verification. libsodium is started once, by
 * whichever of the hasher or the verifier runs first.
 */
#include "commands/integrity/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "commands/integrity/base64.hpp"
#include "util/text.hpp"

namespace tamsel::integrity {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUnsupported = "This signature algorithm is not supported by this implementation";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kMismatch = "manifest signature does not match: refusing to use this manifest";

// The first `count` lines of `file`, without their line ends; nullopt when there are fewer.
std::optional<std::vector<std::string_view>> first_lines(std::string_view file, std::size_t count) {
    std::vector<std::string_view> lines;
    while (lines.size() < count && !file.empty()) {
        const auto end = std::min(file.find('\n'), file.size());
        std::string_view line = file.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        file.remove_prefix(std::min(end + 1, file.size()));
    }
    if (lines.size() < count) {
        return std::nullopt;
    }
    return lines;
}

// Only spaces and tabs are trimmed, from both ends. An all-blank line becomes empty, which then
// fails the size check in decode_line.
std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view space = " \t";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) {
        return {};
    }
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// The bytes of one base64 line, which must decode to exactly `size` bytes.
std::optional<std::string> decode_line(std::string_view line, std::size_t size) {
    auto bytes = decode_base64(trim_blanks(line));
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool is_known_algorithm(std::string_view id) {
    return id == "Ed" || id == "ED";
}

// Copies exactly N bytes. Callers pass substrings of a buffer whose length decode_line has already
// fixed, so `from` always holds at least N.
template <std::size_t N> void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::memcpy(out.data(), from.data(), N);
}

bool sodium_ready() {
    // A function-local static runs sodium_init only once, even across threads. A negative result
    // means libsodium could not start, and every later verification then returns false.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

} // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file) {
    const auto lines = first_lines(file, 2);
    if (!lines) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    // The 42 bytes are 2 of algorithm id, 8 of key id and 32 of Ed25519 key, matching the three
    // copies below.
    const auto bytes = decode_line((*lines)[1], 42);
    if (!bytes) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    if (!is_known_algorithm(std::string_view(*bytes).substr(0, 2))) {
        return std::unexpected(std::string(kUnsupported));
    }
    MinisignPublicKey key;
    std::memcpy(key.algorithm.data(), bytes->data(), 2);
    copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file) {
    const auto lines = first_lines(file, 4);
    if (!lines) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    // The 74 bytes are 2 of algorithm id, 8 of key id and 64 of signature. The third line must
    // also carry the trusted-comment prefix, and the fourth line must decode to the 64-byte global
    // signature.
    const auto bytes = decode_line((*lines)[1], 74);
    if (!bytes || !(*lines)[2].starts_with(kTrustedPrefix)) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    const auto global = decode_line((*lines)[3], 64);
    if (!global) {
        return std::unexpected(std::string(kInvalidEncoding));
    }
    if (!is_known_algorithm(std::string_view(*bytes).substr(0, 2))) {
        return std::unexpected(std::string(kUnsupported));
    }
    MinisignSignature signature;
    std::memcpy(signature.algorithm.data(), bytes->data(), 2);
    copy_bytes(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(signature.signature, std::string_view(*bytes).substr(10, 64));
    signature.trusted_comment = std::string((*lines)[2].substr(kTrustedPrefix.size()));
    copy_bytes(signature.global_signature, *global);
    return signature;
}

static_assert(std::tuple_size_v<MinisignPrehash> == crypto_generichash_BYTES_MAX);

struct MinisignHasher::State {
    crypto_generichash_state hash;
};

MinisignHasher::MinisignHasher() : state_(std::make_unique<State>()) {
    (void)sodium_ready();
    // The state gets no key and a 64-byte output length, so it yields the unkeyed BLAKE2b-512
    // digest that the static_assert above ties to MinisignPrehash.
    crypto_generichash_init(&state_->hash, nullptr, 0, MinisignPrehash{}.size());
}

MinisignHasher::~MinisignHasher() = default;

void MinisignHasher::update(std::string_view bytes) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
}

MinisignPrehash MinisignHasher::finish() {
    MinisignPrehash digest{};
    crypto_generichash_final(&state_->hash, digest.data(), digest.size());
    return digest;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view document) {
    MinisignHasher hasher;
    hasher.update(document);
    return minisign_verify_prehashed(key, signature, hasher.finish());
}

bool minisign_verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                               const MinisignPrehash& prehash) {
    if (!sodium_ready()) {
        return false;
    }
    // Legacy signatures cover the raw document and are refused outright.
    if (std::string_view(signature.algorithm.data(), 2) != "ED" || signature.key_id != key.key_id) {
        return false;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), prehash.data(), prehash.size(),
                                    key.key.data()) != 0) {
        return false;
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment text.
    // Changing the comment therefore fails this check even when the main signature still matches.
    // It is only checked once the main signature has passed.
    std::vector<unsigned char> global_message(signature.signature.begin(), signature.signature.end());
    global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                          signature.trusted_comment.end());
    return crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                       global_message.size(), key.key.data()) == 0;
}

std::expected<void, std::string> verify_manifest_signature(std::string_view document,
                                                           std::string_view signature_file,
                                                           std::string_view public_key_text) {
    const auto key_file = decode_base64_text("manifest public key", public_key_text);
    if (!key_file) {
        return std::unexpected(key_file.error());
    }
    const auto key = parse_minisign_public_key(*key_file);
    if (!key) {
        return std::unexpected("invalid manifest public key: " + key.error());
    }
    // A body that is not UTF-8 fails here with its own text, before the base64 decoder sees it.
    if (!text::is_valid_utf8(signature_file)) {
        return std::unexpected(std::string("manifest signature is not text"));
    }
    const auto sig_file = decode_base64_text("manifest signature", signature_file);
    if (!sig_file) {
        return std::unexpected(sig_file.error());
    }
    const auto signature = parse_minisign_signature(*sig_file);
    if (!signature) {
        return std::unexpected("invalid manifest signature: " + signature.error());
    }
    // Every refusal inside verification gives this same mismatch text, whether it is an unstarted
    // libsodium, a legacy id, a key id mismatch or a bad signature.
    if (!minisign_verify(*key, *signature, document)) {
        return std::unexpected(std::string(kMismatch));
    }
    return {};
}

} // namespace tamsel::integrity
