// The page's files as the program carries them: an asset table of Brotli streams
// under absolute paths ("/index.html", "/api/core.js"), generated when the
// program is built, and the rules for serving one file of it to the web view.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::shell {

struct EmbeddedFile {
    std::string_view path;
    const unsigned char* begin; // Brotli stream
    const unsigned char* end;
};

struct AssetTable {
    std::span<const EmbeddedFile> files;             // sorted by path
    std::span<const std::string_view> script_hashes; // "'sha256-…'" of every .js file, sorted
};

// The page table the program is linked with (generated from web/ and the
// page-side modules; a test build links its fixture pages instead).
const AssetTable& page_assets();

struct ServedFile {
    std::string path; // the table path that was served
    std::string mime;
    std::string bytes; // decompressed
};

// The exact entry for a table path, or nullptr.
const EmbeddedFile* find_asset(const AssetTable& table, std::string_view path);

// Resolves a request path as the page expects: one trailing "/" dropped, percent-
// decoding, then the path, the path + ".html", the path + "/index.html", and
// finally "/index.html". Fails only when the table has no index.html or a stream
// does not decompress.
std::expected<ServedFile, std::string> serve_asset(const AssetTable& table, std::string_view request_path);

// The Content-Type for a file name, by its extension.
std::string_view mime_type(std::string_view path);

// Decompresses one Brotli stream.
std::expected<std::string, std::string> brotli_decompress(const unsigned char* begin,
                                                          const unsigned char* end);

} // namespace tamsel::shell
