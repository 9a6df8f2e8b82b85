/*
 * Serves the page from an asset table of Brotli streams: serve_asset cleans and percent-decodes a
 * request path, tries a fixed sequence of table paths through find_asset, decompresses the match
 * and labels it with mime_type by extension. An unknown path falls back to "/index.html", so the
 * only failures are a table without that file or a stream that does not decode.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <brotli/decode.h>

namespace tamsel::shell {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it; otherwise it is copied as it
        // stands, so "%zz" stays unchanged while "%41" becomes "A".
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

} // namespace

const EmbeddedFile* find_asset(const AssetTable& table, std::string_view path) {
    // The binary search relies on the table being sorted by path in the same byte order as
    // string_view comparison.
    auto it = std::lower_bound(table.files.begin(), table.files.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    if (it == table.files.end() || it->path != path)
        return nullptr;
    return &*it;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".cjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".webp", "image/webp"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
    }};
    auto dot = path.rfind('.');
    auto slash = path.rfind('/');
    // The dot counts only when it follows the last '/', so "/v1.2/readme" has no extension and
    // gets application/octet-stream.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        std::string ext(path.substr(dot));
        // Lower-casing lets "/logo.PNG" match ".png".
        std::ranges::transform(ext, ext.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        for (const auto& [e, type] : kTypes) {
            if (e == ext)
                return type;
        }
    }
    return "application/octet-stream";
}

std::expected<std::string, std::string> brotli_decompress(const unsigned char* begin,
                                                          const unsigned char* end) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return std::unexpected("could not start the Brotli decoder");
    std::string out;
    std::size_t available_in = static_cast<std::size_t>(end - begin);
    const uint8_t* next_in = begin;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::array<uint8_t, 65536> buffer;
    // Each round fills at most the 64 KiB buffer and appends what was written; the loop ends once
    // the decoder finishes, fails or asks for more input.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result =
            BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // A truncated stream ends wanting more input and fails here; bytes left over after a finished
    // stream fail as well.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return std::unexpected("a page file is not a valid Brotli stream");
    }
    return out;
}

std::expected<ServedFile, std::string> serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view raw = request_path;
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the name.
    if (auto q = raw.find_first_of("?#"); q != std::string_view::npos)
        raw = raw.substr(0, q);
    // Only one trailing '/' is dropped: "/docs/" becomes "/docs", tried as "/docs", "/docs.html",
    // "/docs/index.html", then "/index.html".
    if (raw.ends_with('/'))
        raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty() || path == "/")
        path = "/index.html";
    if (!path.starts_with('/'))
        path.insert(path.begin(), '/');

    const EmbeddedFile* file = nullptr;
    for (const std::string& candidate :
         {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
        file = find_asset(table, candidate);
        if (file != nullptr)
            break;
    }
    if (file == nullptr)
        return std::unexpected("the page has no index.html");
    auto bytes = brotli_decompress(file->begin, file->end);
    if (!bytes)
        return std::unexpected(bytes.error());
    // Path and type come from the entry found, so a fallback is labelled text/html.
    return ServedFile{std::string(file->path), std::string(mime_type(file->path)), std::move(*bytes)};
}

} // namespace tamsel::shell
