// Build-time generator for the window layer. Three jobs:
//   assets OUT.cpp BLOBDIR SYMBOL [--replace=@TOKEN@=VALUE]... ROOT=PREFIX...
//                                         every file under each ROOT, Brotli-compressed,
//                                         as an asset table with the script hashes; in
//                                         text files each @TOKEN@ becomes its VALUE first
//   config OUT.cpp APP.json CONTENT_HOST SITE_HOST   the application configuration
//   text OUT.cpp NAME FILE                 one text file as a string constant
// Compressed files go to BLOBDIR and are pulled in with .incbin, which keeps the
// compiler away from megabytes of array literals.
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_if_changed(const fs::path& p, const std::string& text) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
        if (read_file(p) == text)
            return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

std::string brotli(const std::string& in) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0)
        size = in.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

// "'sha256-" + base64(SHA-256 of the text with CR LF taken as LF) + "'"
std::string script_hash(std::string text) {
    std::string lf;
    lf.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        lf += text[i];
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(lf.data()), lf.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

struct Replacement {
    std::string token;
    std::string value;
};

bool is_text_asset(const std::string& path) {
    for (const char* ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt"}) {
        if (path.ends_with(ext))
            return true;
    }
    return false;
}

// The deployment's values go into the page here, at build time, so one build carries
// one deployment's hosts. A token left over (misspelt, or one nobody defines) would
// reach the player as it stands, so it stops the build.
std::string fill_tokens(std::string content, const std::string& path,
                        const std::vector<Replacement>& replacements) {
    for (const auto& r : replacements)
        content = replace_all(std::move(content), r.token, r.value);
    if (const auto at = content.find("@TAMSEL_"); at != std::string::npos) {
        const auto end = content.find('@', at + 1);
        throw std::runtime_error(path + " has the unknown token " +
                                 content.substr(at, end == std::string::npos ? 20 : end + 1 - at));
    }
    return content;
}

int gen_assets(const fs::path& out, const fs::path& blobdir, const std::vector<std::string>& roots,
               const std::string& symbol, const std::vector<Replacement>& replacements) {
    struct Entry {
        std::string path;
        fs::path blob;
        std::uint64_t fingerprint;
    };
    std::vector<Entry> entries;
    std::vector<std::string> hashes;
    fs::create_directories(blobdir);
    for (const auto& spec : roots) {
        auto eq = spec.find('=');
        fs::path root = spec.substr(0, eq);
        std::string prefix = eq == std::string::npos ? "/" : spec.substr(eq + 1);
        if (!fs::is_directory(root))
            continue;
        for (const auto& f : fs::recursive_directory_iterator(root)) {
            if (!f.is_regular_file())
                continue;
            std::string rel = fs::relative(f.path(), root).generic_string();
            std::string path = prefix + rel;
            std::string content = read_file(f.path());
            if (is_text_asset(path))
                content = fill_tokens(std::move(content), path, replacements);
            // Hashed after the replacement: the policy must name the script as served.
            if (path.ends_with(".js"))
                hashes.push_back(script_hash(content));
            fs::path blob = blobdir / (std::to_string(entries.size()) + ".br");
            write_if_changed(blob, brotli(content));
            // The generated source names each file's fingerprint, so it changes (and the
            // program is linked again) whenever a file's content does; .incbin alone
            // would leave the build system unaware of the change.
            std::uint64_t fingerprint = 1469598103934665603ull;
            for (unsigned char c : content) fingerprint = (fingerprint ^ c) * 1099511628211ull;
            entries.push_back({path, blob, fingerprint});
        }
    }
    std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
    std::sort(hashes.begin(), hashes.end());
    std::ostringstream s;
    s << "// Generated by pagegen; do not edit.\n#include <array>\n#include \"shell/assets.hpp\"\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string sym = symbol + "_blob_" + std::to_string(i);
        s << "// " << entries[i].path << " fnv1a " << entries[i].fingerprint << "\n";
        s << "__asm__(\".section .rodata\\n.balign 16\\n"
          << sym << ":\\n.incbin \\\"" << fs::absolute(entries[i].blob).string() << "\\\"\\n"
          << sym << "_end:\\n.previous\\n\");\n";
        s << "extern \"C\" const unsigned char " << sym << "[];\nextern \"C\" const unsigned char " << sym
          << "_end[];\n";
    }
    s << "\nnamespace {\nconst std::array<tamsel::shell::EmbeddedFile, " << entries.size() << "> kFiles{{\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string sym = symbol + "_blob_" + std::to_string(i);
        s << "    {" << cpp_string(entries[i].path) << ", " << sym << ", " << sym << "_end},\n";
    }
    s << "}};\nconst std::array<std::string_view, " << hashes.size() << "> kHashes{{\n";
    for (const auto& h : hashes)
        s << "    " << cpp_string(h) << ",\n";
    s << "}};\n}  // namespace\n\nnamespace tamsel::shell {\nconst AssetTable& " << symbol
      << "() {\n    static const AssetTable table{kFiles, kHashes};\n    return table;\n}\n}  // namespace "
         "tamsel::shell\n";
    write_if_changed(out, s.str());
    return 0;
}

int gen_config(const fs::path& out, const fs::path& app_json, const std::string& content_host,
               const std::string& site_host) {
    json c = json::parse(read_file(app_json));
    auto fill = [&](std::string v) {
        v = replace_all(std::move(v), "{content_host}", content_host);
        return replace_all(std::move(v), "{site_host}", site_host);
    };
    const json& w = c.at("window");
    std::ostringstream s;
    s << "// Generated by pagegen from config/app.json; do not edit.\n#include \"deployment.hpp\"\n#include "
         "\"shell/context.hpp\"\n\n"
         "namespace tamsel::shell {\nconst AppConfig& app_config() {\n    static const AppConfig config{\n";
    for (const char* k : {"product_name", "version", "identifier", "description", "package_name"}) {
        s << "        ." << k << " = " << cpp_string(c.at(k).get<std::string>()) << ",\n";
    }
    s << "        .window = {.label = " << cpp_string(w.at("label").get<std::string>())
      << ", .url = " << cpp_string(w.at("url").get<std::string>())
      << ", .title = " << cpp_string(w.at("title").get<std::string>())
      << ", .width = " << w.at("width").get<int>() << ", .height = " << w.at("height").get<int>()
      << ", .min_width = " << w.at("min_width").get<int>()
      << ", .min_height = " << w.at("min_height").get<int>()
      << ", .center = " << (w.at("center").get<bool>() ? "true" : "false")
      << ", .decorations = " << (w.at("decorations").get<bool>() ? "true" : "false") << "},\n";
    s << "        .csp = {\n";
    for (const auto& d : c.at("security").at("csp")) {
        s << "            {" << cpp_string(d.at(0).get<std::string>()) << ", "
          << cpp_string(fill(d.at(1).get<std::string>())) << "},\n";
    }
    s << "        },\n        .csp_keep = {\n";
    for (const auto& d : c.at("security").at("csp_keep"))
        s << "            " << cpp_string(d.get<std::string>()) << ",\n";
    s << "        },\n        .granted = {\n";
    for (const auto& d : c.at("granted"))
        s << "            " << cpp_string(d.get<std::string>()) << ",\n";
    s << "        },\n        .updater_endpoints = {\n";
    for (const auto& d : c.at("updater").at("endpoints")) {
        s << "            " << cpp_string(fill(d.get<std::string>())) << ",\n";
    }
    s << "        },\n        .updater_public_key = tamsel::deployment::kUpdaterPublicKey,\n    };\n    "
         "return "
         "config;\n}\n}  // namespace tamsel::shell\n";
    write_if_changed(out, s.str());
    return 0;
}

int gen_text(const fs::path& out, const std::string& name, const fs::path& file) {
    std::ostringstream s;
    s << "// Generated by pagegen; do not edit.\n#include <string_view>\n\nnamespace tamsel::shell {\n"
         "extern const std::string_view "
      << name << ";\nconst std::string_view " << name << " = " << cpp_string(read_file(file)) << ";\n}\n";
    write_if_changed(out, s.str());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> a(argv + 1, argv + argc);
        if (a.size() >= 4 && a[0] == "assets") {
            std::vector<Replacement> replacements;
            std::vector<std::string> roots;
            for (auto it = a.begin() + 4; it != a.end(); ++it) {
                constexpr std::string_view flag = "--replace=";
                if (!it->starts_with(flag)) {
                    roots.push_back(*it);
                    continue;
                }
                const std::string spec = it->substr(flag.size());
                const auto close = spec.find('@', 1);
                if (!spec.starts_with('@') || close == std::string::npos || close + 1 >= spec.size() ||
                    spec[close + 1] != '=') {
                    std::cerr << "pagegen: a replacement reads --replace=@TOKEN@=VALUE\n";
                    return 2;
                }
                replacements.push_back({spec.substr(0, close + 1), spec.substr(close + 2)});
            }
            return gen_assets(a[1], a[2], roots, a[3], replacements);
        }
        if (a.size() == 5 && a[0] == "config")
            return gen_config(a[1], a[2], a[3], a[4]);
        if (a.size() == 4 && a[0] == "text")
            return gen_text(a[1], a[2], a[3]);
        std::cerr << "usage: pagegen assets|config|text ...\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "pagegen: " << e.what() << "\n";
        return 1;
    }
}
