// A Wine runtime as the content host publishes it, made at test time: an xz tar
// archive (by default a small build whose bin/wine and bin/wineserver hand over to
// Debian's Wine), and the runtime index naming it, signed by the real minisign with
// the local deployment's manifest key. `publish_runtime` writes all three into a
// content folder (the test world's `World::content()`), where nginx serves them.
// scripts/publish-runtime.sh does the same from the shell for a local deployment.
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

namespace tamsel::testing::runtime_fixture {

namespace fs = std::filesystem;

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

using tamsel::testing::sha256_hex;

// One member of an archive, written exactly under its name (names such as "../x" or
// "/abs" are kept, which GNU tar would not create).
struct Member {
    std::string name;
    std::string content = {};
    unsigned mode = 0644;
    enum class Kind { File, Dir, Symlink } kind = Kind::File;
    std::string link_target = {};
};

inline Member executable(std::string name, std::string script) {
    return {.name = std::move(name), .content = std::move(script), .mode = 0755};
}

// bin/wine and bin/wineserver handing over to the system's Wine (Debian's wine and
// wine64 packages), so a real prefix can be made without shipping a Wine build. The
// launcher gives Wine no error output; a test that names a file in
// TAMSEL_TEST_WINE_ERRORS gets Wine's own words there (its server's too), to show
// when a set-up fails.
inline std::vector<Member> handover_build() {
    return {
        {.name = "bin", .mode = 0755, .kind = Member::Kind::Dir},
        executable("bin/wine", "#!/bin/sh\n"
                               "[ -z \"$TAMSEL_TEST_WINE_ERRORS\" ] || exec /usr/bin/wine \"$@\" 2>>\"$TAMSEL_TEST_WINE_ERRORS\"\n"
                               "exec /usr/bin/wine \"$@\"\n"),
        executable("bin/wineserver", "#!/bin/sh\nexec /usr/bin/wineserver \"$@\"\n"),
        {.name = "share/README", .content = "stand-in Wine build for the launcher's tests\n"},
    };
}

// The bytes of an xz-compressed tar archive holding `members` in order, made by
// Python's tarfile (part of the test world's set-up) in `scratch`.
inline std::string make_archive(const fs::path& scratch, const std::vector<Member>& members) {
    fs::create_directories(scratch);
    nlohmann::json spec = nlohmann::json::array();
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        const fs::path body = scratch / ("member-" + std::to_string(i));
        write_bytes(body, m.content);
        spec.push_back({{"name", m.name},
                        {"body", body.string()},
                        {"mode", m.mode},
                        {"kind", m.kind == Member::Kind::File  ? "file"
                                 : m.kind == Member::Kind::Dir ? "dir"
                                                               : "symlink"},
                        {"link", m.link_target}});
    }
    write_bytes(scratch / "members.json", spec.dump());
    const fs::path archive = scratch / "archive.tar.xz";
    write_bytes(scratch / "make_archive.py", R"PY(
import json, sys, tarfile, io
spec = json.load(open(sys.argv[1]))
with tarfile.open(sys.argv[2], "w:xz", format=tarfile.GNU_FORMAT) as tar:
    for m in spec:
        info = tarfile.TarInfo(m["name"])
        info.mode = m["mode"]
        info.mtime = 1767225600  # fixed, so the same members always make the same archive
        if m["kind"] == "dir":
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        elif m["kind"] == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = m["link"]
            tar.addfile(info)
        else:
            data = open(m["body"], "rb").read()
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
)PY");
    // Debian's own Python, as the test world's servers use: a version manager's shim in
    // front of python3 costs seconds a call on a busy machine.
    const std::string command = "/usr/bin/python3 '" + (scratch / "make_archive.py").string() + "' '" +
                                (scratch / "members.json").string() + "' '" + archive.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_bytes(archive);
}

// The base64 of the minisign signature file of `document`, as the content host serves
// ".sig" files, signed with the local deployment's manifest key.
inline std::string sign(const fs::path& scratch, std::string_view document) {
    fs::create_directories(scratch);
    const fs::path doc = scratch / "to-sign";
    const fs::path sig = scratch / "to-sign.minisig";
    write_bytes(doc, document);
    const std::string command =
        "minisign -S -s '" + (fs::path(TAMSEL_DEPLOY_KEY_DIR) / "manifest.key").string() + "' -m '" +
        doc.string() + "' -x '" + sig.string() + "' -t 'test runtime index' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string raw = read_bytes(sig);
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline const std::string kContentBase = "https://" + std::string(deployment::kContentHost);

// What the index says of the one build it publishes.
struct IndexSpec {
    std::uint64_t runtime_version = 7;
    std::string expires_at = "2099-01-01T00:00:00Z";
    std::string platform = std::string(deployment::kPlatformKey);
    std::string version = "8.0-test";
    std::string wine_bin = "bin/wine";
    // Below the content root; the index's url is the content host's address of it.
    std::string archive_path = "wine/tamsel-wine-test.tar.xz";
};

struct Published {
    std::string archive; // the archive's bytes
    std::string sha256;
    std::string url;
    std::string index;     // the document as served
    std::string signature; // its ".sig" as served

    std::uint64_t size() const { return archive.size(); }
    // The build folder name under <data>/runtime.
    std::string folder() const { return sha256.substr(0, 16); }
};

inline nlohmann::ordered_json build_entry(const IndexSpec& spec, const std::string& sha256,
                                          std::uint64_t size) {
    return {{"version", spec.version},
            {"url", kContentBase + "/" + spec.archive_path},
            {"sha256", sha256},
            {"size_bytes", size},
            {"wine_bin", spec.wine_bin}};
}

inline std::string index_document(const IndexSpec& spec, const nlohmann::ordered_json& platforms) {
    return nlohmann::ordered_json{
        {"runtime_version", spec.runtime_version}, {"expires_at", spec.expires_at}, {"platforms", platforms}}
        .dump(2);
}

// Makes the archive of `members` and the signed index naming it; writes the archive,
// "wine/runtime.json" and "wine/runtime.json.sig" into `content` (nothing when empty).
inline Published publish_runtime(const fs::path& content, const fs::path& scratch, const IndexSpec& spec = {},
                                 const std::vector<Member>& members = handover_build()) {
    Published p;
    p.archive = make_archive(scratch / "archive", members);
    p.sha256 = sha256_hex(p.archive);
    p.url = kContentBase + "/" + spec.archive_path;
    p.index = index_document(spec, {{spec.platform, build_entry(spec, p.sha256, p.archive.size())}});
    p.signature = sign(scratch / "signing", p.index);
    if (!content.empty()) {
        write_bytes(content / spec.archive_path, p.archive);
        write_bytes(content / "wine" / "runtime.json", p.index);
        write_bytes(content / "wine" / "runtime.json.sig", p.signature);
    }
    return p;
}

} // namespace tamsel::testing::runtime_fixture
