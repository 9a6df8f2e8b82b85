// Detached minisign signatures over the documents that decide what is installed
// or run (the patch manifest, the Wine runtime index).
//
// Only prehashed signatures are accepted: Ed25519 over the BLAKE2b-512 digest of
// the document, made with the key whose id the public key carries, with a global
// signature that binds the trusted comment to it. Legacy signatures (Ed25519 over
// the document itself) are refused. Nothing here touches the network or the disk.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tamsel::integrity {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    std::array<char, 2> algorithm{};
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
    std::array<char, 2> algorithm{}; // "ED": prehashed, "Ed": legacy
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the third line after its "trusted comment: " prefix
    std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file: an untrusted comment line (ignored), then the base64 of the key.
// Fails with "Invalid encoding in minisign data" or
// "This signature algorithm is not supported by this implementation".
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file);

// A signature file: untrusted comment, signature, "trusted comment: " line, global signature.
// Fails with the same two texts as the public-key parser.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view file);

// True when `signature` is a prehashed signature by `key` over `document` whose
// global signature covers its trusted comment.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view document);

// The BLAKE2b-512 digest of a document: what a prehashed signature signs.
using MinisignPrehash = std::array<std::uint8_t, 64>;

// That digest over a document read in pieces, so a large file is checked without being
// held in memory.
class MinisignHasher {
public:
    MinisignHasher();
    MinisignHasher(const MinisignHasher&) = delete;
    MinisignHasher& operator=(const MinisignHasher&) = delete;
    ~MinisignHasher();
    void update(std::string_view bytes);
    // The digest of every piece given so far. Ends the hash: call once.
    MinisignPrehash finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// minisign_verify for the document whose digest is `prehash`.
bool minisign_verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                               const MinisignPrehash& prehash);

// Checks `document` against the fetched ".sig" body `signature_file` (the base64 of a
// minisign signature file) and `public_key_text` (the base64 of a minisign .pub file).
// Fails with one text for the player, such as "invalid manifest public key: {}",
// "manifest signature is not text", "manifest signature is not valid base64: {}",
// "invalid manifest signature: {}" or
// "manifest signature does not match: refusing to use this manifest".
std::expected<void, std::string> verify_manifest_signature(std::string_view document,
                                                           std::string_view signature_file,
                                                           std::string_view public_key_text);

} // namespace tamsel::integrity
