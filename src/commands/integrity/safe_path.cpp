/*
 * Walks a relative network path one component at a time and returns the joined target under the
 * base folder. It refuses any component that Windows would treat specially and any existing
 * symbolic link along the way. component_fault holds the name rules and is_link the filesystem
 * check. The only disk access is lstat, which reads metadata.
 */
#include "commands/integrity/safe_path.hpp"

#include <sys/stat.h>

#include <array>

#include "util/text.hpp"

namespace tamsel::integrity {
namespace {

constexpr std::array<std::string_view, 24> kDeviceNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",   "com8",
    "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9", "conin$", "conout$"};

constexpr std::string_view kForbidden = "\"*:<>?|";

// The reason `component` may not be used, or an empty view when it may.
std::string_view component_fault(std::string_view component) {
    // An empty component comes from a leading, doubled or trailing separator, as in "/a", "a//b"
    // or "a/".
    if (component.empty()) {
        return "empty path component (absolute path, UNC path or doubled slash)";
    }
    if (component == "." || component == "..") {
        return "relative path component";
    }
    for (const char c : component) {
        if (static_cast<unsigned char>(c) < 0x20 || kForbidden.find(c) != std::string_view::npos) {
            return "forbidden character (drive letter, NTFS stream or wildcard)";
        }
    }
    if (component.back() == ' ' || component.back() == '.') {
        return "trailing dot or space";
    }
    // Windows opens the device for "con.txt" and "con .txt" alike: the stem counts,
    // without white space at its end.
    std::string_view stem = component.substr(0, component.find('.'));
    // "CON .txt" has the stem "CON ", which is trimmed to "CON", lowered to "con" and refused. The
    // names are compared only when the stem decodes as UTF-8.
    if (const auto points = text::decode_utf8(stem)) {
        std::size_t keep = points->size();
        while (keep > 0 && text::is_white_space((*points)[keep - 1])) {
            --keep;
        }
        std::string trimmed;
        for (std::size_t i = 0; i < keep; ++i) {
            text::append_utf8(trimmed, (*points)[i]);
        }
        const std::string lowered = text::ascii_lower(trimmed);
        for (const auto name : kDeviceNames) {
            if (lowered == name) {
                return "reserved Windows device name";
            }
        }
    }
    return {};
}

// True when `path` exists and is a symbolic link (the name surrogates of Linux).
bool is_link(const std::filesystem::path& path) {
    struct stat info {};
    // lstat does not follow the link, so the entry itself is tested. A missing entry makes lstat
    // fail and counts as not a link.
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

} // namespace

std::expected<std::filesystem::path, std::string> validate_relative_path(const std::filesystem::path& base,
                                                                         std::string_view relative) {
    const auto refuse = [&](std::string_view reason) {
        return std::unexpected("unsafe manifest path " + text::quoted(relative) + ": " + std::string(reason));
    };
    if (relative.empty()) {
        return refuse("empty path");
    }
    // The limit counts the bytes of the whole string, before it is split.
    if (relative.size() > kMaxRelativePathBytes) {
        return refuse("path too long");
    }
    std::filesystem::path target = base;
    std::size_t start = 0;
    while (true) {
        // Both separators split the path, so "a\\b/c" yields the components a, b and c.
        const auto end = std::min(relative.find_first_of("/\\", start), relative.size());
        const std::string_view component = relative.substr(start, end - start);
        if (const auto fault = component_fault(component); !fault.empty()) {
            return refuse(fault);
        }
        target /= std::string(component);
        // Each partial path is tested as soon as it is built, so a link anywhere in the chain,
        // including at the last component, refuses the path.
        if (is_link(target)) {
            return refuse("goes through a symlink or junction");
        }
        if (end == relative.size()) {
            return target;
        }
        start = end + 1;
    }
}

} // namespace tamsel::integrity
