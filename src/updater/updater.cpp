#include "updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/integrity/base64.hpp"
#include "commands/integrity/download.hpp"
#include "commands/integrity/fetch.hpp"
#include "commands/integrity/minisign.hpp"
#include "net/url_policy.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

extern char** environ;

namespace tamsel::updater {

namespace {

std::string system_text(int error) {
    return std::strerror(error);
}

std::string invalid_version(std::string_view text) {
    return "invalid version " + text::quoted(text) + ": expected numbers separated by dots";
}

bool is_sha256_hex(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

struct PlatformEntry {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
    std::string signature;
};

// Removes the file at `path` when destroyed unless it was kept.
struct RemoveOnExit {
    std::filesystem::path path;
    bool kept = false;
    ~RemoveOnExit() {
        if (!kept)
            (void)::unlink(path.c_str());
    }
};

// Writes `bytes` to a fresh file at `path` (never through a link standing there) with
// `mode`, and forces it to the device.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                                                mode_t mode) {
    auto fd = file_io::create_exclusive(path, 0700);
    if (!fd)
        return std::unexpected("could not create " + path.string() + ": " + fd.error());
    auto result = file_io::write_all(*fd, bytes);
    if (result && ::fchmod(*fd, mode) != 0)
        result = std::unexpected(system_text(errno));
    if (result && ::fsync(*fd) != 0)
        result = std::unexpected(system_text(errno));
    if (::close(*fd) != 0 && result)
        result = std::unexpected(system_text(errno));
    if (!result)
        return std::unexpected("could not write " + path.string() + ": " + result.error());
    return {};
}

// The program keeps its permission bits, and is executable by its owner at least.
mode_t installed_mode(const std::filesystem::path& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0)
        return (st.st_mode & 0777) | S_IXUSR;
    return 0755;
}

void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
    const std::size_t n = std::max(parts.size(), other.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t a = i < parts.size() ? parts[i] : 0;
        const std::uint64_t b = i < other.parts.size() ? other.parts[i] : 0;
        if (a != b)
            return a <=> b;
    }
    return std::strong_ordering::equal;
}

std::expected<Version, std::string> parse_version(std::string_view text) {
    Version version;
    std::string_view rest = text;
    while (true) {
        const std::size_t dot = std::min(rest.find('.'), rest.size());
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected(invalid_version(text));
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size())
            return std::unexpected(invalid_version(text));
        version.parts.push_back(value);
        if (dot == rest.size())
            break;
        rest.remove_prefix(dot + 1);
    }
    return version;
}

std::expected<std::optional<Release>, std::string> read_release_description(std::string_view document,
                                                                            const UpdaterSettings& settings) {
    auto tree = json::parse(document);
    if (!tree)
        return std::unexpected("invalid release description: " + tree.error());

    Release release;
    std::optional<json::Value> platforms;
    json::Record record("struct LauncherRelease");
    record.required("version", json::read_string(release.version))
        .optional("date", json::read_string(release.date))
        .optional("notes", json::read_string(release.notes))
        .required("platforms", [&](const json::Value& v) -> std::expected<void, std::string> {
            if (v.kind != json::Value::Kind::Object)
                return std::unexpected(json::invalid_type(v, "a map"));
            platforms = v;
            return {};
        });
    if (auto read = record.read(*tree); !read)
        return std::unexpected("invalid release description: " + read.error());

    auto offered = parse_version(release.version);
    if (!offered)
        return std::unexpected(offered.error());
    auto running = parse_version(settings.current_version);
    if (!running)
        return std::unexpected(running.error());
    if (*offered <= *running)
        return std::nullopt;

    // The last entry of a key given twice would win in a lenient reader; refuse instead.
    const json::Member* entry = nullptr;
    for (const json::Member& m : platforms->members) {
        if (m.key != settings.platform_key)
            continue;
        if (entry != nullptr)
            return std::unexpected("invalid release description: duplicate field `" + m.key + "`" +
                                   json::at(m.key_end));
        entry = &m;
    }
    if (entry == nullptr)
        return std::unexpected("the release " + release.version + " has no package for " +
                               settings.platform_key);

    PlatformEntry package;
    json::Record fields("struct LauncherPackage");
    fields.required("url", json::read_string(package.url))
        .required("size", json::read_u64(package.size))
        .required("sha256", json::read_string(package.sha256))
        .required("signature", json::read_string(package.signature));
    if (auto read = fields.read(entry->value); !read)
        return std::unexpected("invalid release description: " + read.error());
    if (package.size == 0)
        return std::unexpected(std::string("the release's package size is 0"));
    if (!is_sha256_hex(package.sha256))
        return std::unexpected(std::string("the release's sha256 is not 64 hexadecimal digits"));
    if (auto url = net::parse_allowed_url(package.url, settings.allowed_hosts); !url)
        return std::unexpected(url.error());

    release.url = std::move(package.url);
    release.size = package.size;
    release.sha256 = std::move(package.sha256);
    release.signature = std::move(package.signature);
    return release;
}

std::expected<std::optional<Release>, std::string> check_for_update(net::HttpClient& client,
                                                                    const UpdaterSettings& settings) {
    if (auto url = net::parse_allowed_url(settings.endpoint, settings.allowed_hosts); !url)
        return std::unexpected("could not check for updates: " + url.error());
    auto body = integrity::fetch_limited(client, settings.endpoint, kMaxDescriptionBytes);
    if (!body)
        return std::unexpected("could not check for updates: " + body.error());
    return read_release_description(*body, settings);
}

std::expected<void, std::string> verify_package(std::string_view package, const Release& release,
                                                const UpdaterSettings& settings) {
    auto key_file = integrity::decode_base64_text("updater public key", settings.public_key);
    if (!key_file)
        return std::unexpected(key_file.error());
    auto key = integrity::parse_minisign_public_key(*key_file);
    if (!key)
        return std::unexpected("invalid updater public key: " + key.error());
    auto sig_file = integrity::decode_base64_text("the update's signature", release.signature);
    if (!sig_file)
        return std::unexpected(sig_file.error());
    auto signature = integrity::parse_minisign_signature(*sig_file);
    if (!signature)
        return std::unexpected("invalid update signature: " + signature.error());
    if (signature->key_id != key->key_id)
        return std::unexpected(std::string("the update's signature was made with another key"));
    if (std::string_view(signature->algorithm.data(), 2) != "ED")
        return std::unexpected(std::string(
            "the update's signature is a legacy signature; only prehashed signatures are accepted"));
    if (!integrity::minisign_verify(*key, *signature, package))
        return std::unexpected(std::string("the update's signature does not match: refusing to install it"));
    // Only now is the trusted comment known to be the signer's.
    const std::string wanted = "tamsel-launcher " + release.version + " " + settings.platform_key;
    if (signature->trusted_comment != wanted)
        return std::unexpected("the update is signed for " + text::quoted(signature->trusted_comment) +
                               ", not for " + release.version + " on " + settings.platform_key);
    return {};
}

std::expected<void, std::string> download_and_install(net::HttpClient& client, const Release& release,
                                                      const UpdaterSettings& settings,
                                                      const std::filesystem::path& program,
                                                      const DownloadEvents& on_event) {
    // Checked again here: the release may not have come through check_for_update.
    if (auto url = net::parse_allowed_url(release.url, settings.allowed_hosts); !url)
        return std::unexpected(url.error());
    if (program.empty() || !program.has_parent_path())
        return std::unexpected(std::string("could not find the launcher's program file"));
    const std::filesystem::path folder = program.parent_path();
    const std::string name = program.filename().string();
    // Both temporary files lie beside the program, so the final rename stays on one
    // file system, and a folder that cannot be written fails before the download.
    RemoveOnExit downloaded{folder / ("." + name + ".download")};
    RemoveOnExit staged{folder / ("." + name + ".new")};

    bool started = false;
    std::uint64_t received = 0;
    auto progress = [&](std::uint64_t n) {
        if (!started) {
            started = true;
            on_event({DownloadEvent::Kind::Started, release.size});
        }
        received += n;
        on_event({DownloadEvent::Kind::Progress, n});
    };
    if (auto got = integrity::download_verified_file(client, release.url, downloaded.path, release.size,
                                                     release.sha256, progress);
        !got)
        return std::unexpected(got.error());
    on_event({DownloadEvent::Kind::Finished, received});

    auto package = file_io::read_regular_file(downloaded.path, release.size);
    if (!package)
        return std::unexpected("could not read the downloaded update: " + package.error().message);
    if (auto verified = verify_package(*package, release, settings); !verified)
        return std::unexpected(verified.error());

    // What is installed is the very bytes that were verified, written afresh: nothing
    // can swap the downloaded file between the check and the rename.
    if (auto written = write_new_file(staged.path, *package, installed_mode(program)); !written)
        return std::unexpected(written.error());
    if (::rename(staged.path.c_str(), program.c_str()) != 0)
        return std::unexpected("could not replace " + program.string() + ": " + system_text(errno));
    staged.kept = true;
    sync_folder(folder);
    return {};
}

const std::filesystem::path& launcher_program() {
    static const std::filesystem::path program = [] {
        if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0')
            return std::filesystem::path(image);
        char exe[PATH_MAX];
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return std::filesystem::path();
        return std::filesystem::path(std::string(exe, static_cast<std::size_t>(n)));
    }();
    return program;
}

std::vector<std::string> launcher_arguments() {
    auto cmdline = file_io::read_regular_file("/proc/self/cmdline", 1 << 20);
    std::vector<std::string> args;
    if (!cmdline)
        return args;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        args.emplace_back(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return std::unexpected("could not restart the launcher: " + system_text(rc));
    return pid;
}

} // namespace tamsel::updater
