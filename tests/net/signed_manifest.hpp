// Game files and a manifest signed with the deployment's manifest key (by the real
// minisign), served by the content host of the test world.
#pragma once

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "deployment.hpp"
#include "support/sha256.hpp"
#include "world.hpp"

namespace tamsel::testing {

inline const std::string kContentBase = "https://" + std::string(deployment::kContentHost);
inline const std::string kManifestUrl = kContentBase + "/manifest.json";

inline std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One file of a manifest: what the manifest says, and what the content host serves.
struct GameFile {
    std::string path;
    std::string content;
    // Where the content host serves it, below its root; the path when empty.
    std::string served_as = {};
    // The content host does not have it (its download fails with 404).
    bool absent = false;
};

struct ManifestSpec {
    std::string client_version = "1.0.0";
    std::uint64_t manifest_version = 5;
    std::string expires_at = "2099-01-01T00:00:00Z";
};

inline nlohmann::json manifest_document(const std::vector<GameFile>& files, const ManifestSpec& spec = {}) {
    nlohmann::json entries = nlohmann::json::array();
    for (const GameFile& f : files) {
        entries.push_back(
            {{"path", f.path},
             {"sha256", sha256_hex(f.content)},
             {"download_url", kContentBase + "/files/" + (f.served_as.empty() ? f.path : f.served_as)},
             {"size_bytes", f.content.size()}});
    }
    return {{"client_version", spec.client_version},
            {"manifest_version", spec.manifest_version},
            {"expires_at", spec.expires_at},
            {"files", entries}};
}

// The base64 of the minisign signature file of `document`, as the content host serves it.
inline std::string sign(const std::filesystem::path& scratch, const std::string& document) {
    std::filesystem::create_directories(scratch);
    const auto doc = scratch / "to-sign";
    const auto sig = scratch / "to-sign.minisig";
    {
        std::ofstream out(doc, std::ios::binary | std::ios::trunc);
        out << document;
    }
    const std::string command =
        "minisign -S -s '" + (std::filesystem::path(TAMSEL_DEPLOY_KEY_DIR) / "manifest.key").string() +
        "' -m '" + doc.string() + "' -x '" + sig.string() + "' -t 'test manifest' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(sig, std::ios::binary);
    return base64(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Serves the files under files/ and the signed manifest as manifest.json(.sig).
inline void publish(const test::World& world, const std::vector<GameFile>& files,
                    const ManifestSpec& spec = {}) {
    for (const GameFile& f : files)
        if (!f.absent)
            world.put("files/" + (f.served_as.empty() ? f.path : f.served_as), f.content);
    const std::string document = manifest_document(files, spec).dump(1);
    world.put("manifest.json", document);
    world.put("manifest.json.sig", sign(world.dir() / "signing", document));
}

} // namespace tamsel::testing
