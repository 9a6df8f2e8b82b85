/*
 * Checks for, downloads, verifies and installs launcher updates, and starts the launcher again.
 * check_for_update fetches a size-limited release description, and read_release_description turns
 * it into a Release only when its version is newer than the running one. download_and_install then
 * downloads the package into a temporary file beside the program and copies it into a second
 * temporary, hashing every byte as it is written. It compares the copy's SHA-256 and verifies a
 * prehashed minisign signature over that same copy before renaming it over the program.
 * launcher_program, launcher_arguments and start_detached supply the path and arguments needed to
 * start the new launcher in a session of its own.
 */
#include "updater/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "commands/integrity/base64.hpp"
#include "commands/integrity/download.hpp"
#include "commands/integrity/fetch.hpp"
#include "commands/integrity/minisign.hpp"
#include "log/log.hpp"
#include "net/url_policy.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

// Passed to posix_spawn so that the relaunched launcher inherits this process's environment.
extern char** environ;

namespace tamsel::updater {

namespace {

// Takes an error code rather than reading errno itself, because posix_spawn returns its error code
// instead of setting errno.
std::string system_text(int error) {
    return std::strerror(error);
}

std::string invalid_version(std::string_view text) {
    return "invalid version " + text::quoted(text) + ": expected numbers separated by dots";
}

// Accepts both letter cases, and the later comparison with the copy's lowercase digest ignores
// case, so an uppercase digest in the release still matches.
bool is_sha256_hex(std::string_view s) {
    return s.size() == 64 && std::ranges::all_of(s, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// One platform's package as read from the release description; its fields are moved into the
// Release only after all of them pass their checks.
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
    // An empty path, as `staged` has before stage_package names it, removes nothing.
    ~RemoveOnExit() {
        if (!kept && !path.empty())
            (void)::unlink(path.c_str());
    }
};

// Closes a descriptor when destroyed.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Used both when reading the description and again before installing, since a Release can reach
// install_release without being read here.
std::optional<std::string> package_too_large(std::uint64_t size) {
    if (size <= kMaxPackageBytes)
        return std::nullopt;
    return "the release's package of " + std::to_string(size) + " bytes is larger than the " +
           std::to_string(kMaxPackageBytes) + " bytes a launcher package may have";
}

// The digests of the package as it was copied.
struct CopiedPackage {
    // `prehash` comes from the minisign hasher and is what verify_package checks the signature
    // against; `sha256` is lowercase hex.
    integrity::MinisignPrehash prehash{};
    std::string sha256;
};

struct EvpFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Copies the downloaded package, opened once as `in`, to `out` in pieces, and hashes
// exactly the bytes written: what is checked is what gets installed, whatever happens
// to the downloaded file meanwhile, and no more than one piece is ever in memory.
std::expected<CopiedPackage, std::string> copy_package(int in, int out, const std::filesystem::path& out_path,
                                                       std::uint64_t size) {
    const auto read_failed = [](const std::string& why) {
        return std::unexpected("could not read the downloaded update: " + why);
    };
    // EvpFree frees the context on every return path, including the early error returns inside the
    // loop.
    std::unique_ptr<EVP_MD_CTX, EvpFree> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(std::string("could not start SHA-256"));
    integrity::MinisignHasher blake;
    std::vector<char> piece(1024 * 1024);
    std::uint64_t copied = 0;
    while (true) {
        const ssize_t n = ::read(in, piece.data(), piece.size());
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return read_failed(system_text(errno));
        if (n == 0)
            break;
        const std::string_view bytes(piece.data(), static_cast<std::size_t>(n));
        copied += bytes.size();
        // A file longer than announced stops before the extra bytes are hashed or written. For
        // example, with size 1000 and a single 1500-byte read, `copied` becomes 1500, the loop
        // breaks, and the check below fails.
        if (copied > size)
            break;
        blake.update(bytes);
        if (EVP_DigestUpdate(sha.get(), bytes.data(), bytes.size()) != 1)
            return std::unexpected(std::string("could not compute SHA-256"));
        if (auto written = file_io::write_all(out, bytes); !written)
            return std::unexpected("could not write " + out_path.string() + ": " + written.error());
    }
    // This also catches a short file: end of file reached with, say, 900 of 1000 bytes.
    if (copied != size)
        return read_failed("it holds another number of bytes than the " + std::to_string(size) +
                           " announced");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(sha.get(), digest, &length) != 1)
        return std::unexpected(std::string("could not compute SHA-256"));
    return CopiedPackage{blake.finish(), text::hex_lower(digest, length)};
}

// Copies the downloaded package at `downloaded` to a fresh temporary file beside
// `staged_base` (a name of its own, so a second launcher updating at the same time can
// neither remove nor overwrite it; its name goes to `staged`) with `mode`, forces it to
// the device, and returns the digests of the bytes it holds.
std::expected<CopiedPackage, std::string> stage_package(const std::filesystem::path& downloaded,
                                                        const std::filesystem::path& staged_base,
                                                        std::filesystem::path& staged, std::uint64_t size,
                                                        mode_t mode) {
    // O_NOFOLLOW refuses a symbolic link at the path. O_NONBLOCK keeps the open from waiting on a
    // FIFO, which the S_ISREG check then rejects.
    FdCloser in{::open(downloaded.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (in.fd < 0)
        return std::unexpected("could not read the downloaded update: " + system_text(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0)
        return std::unexpected("could not read the downloaded update: " + system_text(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("could not read the downloaded update: it is not a regular file"));

    // The file is created with mode 0700, and the final mode is set by fchmod only after the copy
    // succeeds.
    auto temp = file_io::create_temporary_beside(staged_base, 0700);
    if (!temp)
        return std::unexpected("could not create " + staged_base.string() + ": " + temp.error());
    // The name is given to the caller before the copy starts, so the caller's RemoveOnExit removes
    // the file even when the copy fails.
    staged = temp->path;
    FdCloser out{temp->fd};
    auto copied = copy_package(in.fd, out.fd, staged, size);
    if (!copied)
        return copied;
    std::expected<void, std::string> result;
    // Each step runs only while the earlier ones succeeded, so the first error is the one
    // reported; the close still always runs.
    if (::fchmod(out.fd, mode) != 0)
        result = std::unexpected(system_text(errno));
    if (result && ::fsync(out.fd) != 0)
        result = std::unexpected(system_text(errno));
    // Closed explicitly so that a write error reported only at close is caught. The descriptor is
    // then set to -1 so that FdCloser does not close it a second time.
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0 && result)
        result = std::unexpected(system_text(errno));
    if (!result)
        return std::unexpected("could not write " + staged.string() + ": " + result.error());
    return copied;
}

// The program keeps its permission bits, and is executable by its owner at least.
mode_t installed_mode(const std::filesystem::path& program) {
    // stat follows a symbolic link to the real program. For example, 0644 becomes 0744 and 0750
    // stays 0750; when stat fails, 0755 is used.
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0)
        return (st.st_mode & 0777) | S_IXUSR;
    return 0755;
}

// Makes the rename durable on the device. Failures are ignored because by now the program has
// already been replaced.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
}

// Whether `entry` is a download of the program, named after `download_base`: a download's
// own name, the fixed name earlier versions used, or the download engine's ".part" file
// of either.
bool is_download_of(std::string_view entry, std::string_view download_base) {
    // For example, with base ".prog.download", the entry ".prog.download.part" is reduced to
    // ".prog.download" and matches.
    if (entry.ends_with(".part"))
        entry.remove_suffix(5);
    return entry == download_base || file_io::is_temporary_of(entry, download_base);
}

// Copies the downloaded package beside the program, checks it and renames it over the
// program, logging each step; download_and_install logs the failure.
std::expected<void, std::string> install_release(net::HttpClient& client, const Release& release,
                                                 const UpdaterSettings& settings,
                                                 const std::filesystem::path& program,
                                                 const DownloadEvents& on_event) {
    // Checked again here: the release may not have come through check_for_update.
    if (auto url = net::parse_allowed_url(release.url, settings.allowed_hosts); !url)
        return std::unexpected(url.error());
    if (auto refused = package_too_large(release.size))
        return std::unexpected(*refused);
    // The temporaries must lie in the program's folder, so a path without a parent cannot be
    // updated.
    if (program.empty() || !program.has_parent_path())
        return std::unexpected(std::string("could not find the launcher's program file"));
    const std::filesystem::path folder = program.parent_path();
    const std::string name = program.filename().string();
    const std::filesystem::path download_base = folder / ("." + name + ".download");
    // A launcher that died while updating left its files; their names are never taken again.
    file_io::remove_stale_temporaries(folder / ("." + name + ".new"), file_io::kStaleTemporaryAge);
    // Never a download another launcher is still using: one being received has its
    // ".part" file held locked, and one received waits unlocked only for the moment
    // before its copy is made, far less than the age after its last byte was written.
    file_io::remove_stale_entries(
        folder,
        [base = download_base.filename().string()](std::string_view entry) {
            // WhenOld entries are removed only once older than the age below; every other entry in
            // the folder is kept.
            return is_download_of(entry, base) ? file_io::Staleness::WhenOld : file_io::Staleness::Keep;
        },
        file_io::kStaleTemporaryAge);

    // Both temporary files lie beside the program, so the final rename stays on one
    // file system, and a folder that cannot be written fails before the download. Each
    // has a name of its own: a second launcher updating at the same time neither takes
    // over nor removes this one's download.
    auto reserved = file_io::create_temporary_beside(download_base, 0600);
    // Failing here, before any download, means an unwritable folder costs no traffic.
    if (!reserved)
        return std::unexpected("could not create " + download_base.string() + ": " + reserved.error());
    ::close(reserved->fd);
    RemoveOnExit downloaded{reserved->path};
    RemoveOnExit staged{};

    // Started is sent once, with the announced size, before the first Progress event. `received`
    // sums the pieces so that Finished reports the bytes actually delivered.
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
    log::write_log("INFO", "Downloading " + release.url + " (" + std::to_string(release.size) + " bytes)");
    // The download itself is checked against the announced size and digest; the copy below is
    // checked again, independently.
    if (auto got = integrity::download_verified_file(client, release.url, downloaded.path, release.size,
                                                     release.sha256, progress);
        !got)
        return std::unexpected(got.error());
    log::write_log("INFO", "Downloaded " + std::to_string(release.size) + " bytes with sha256 " +
                               text::ascii_lower(release.sha256));
    on_event({DownloadEvent::Kind::Finished, received});

    // What is installed is the copy whose every byte was hashed as it was written:
    // nothing can swap the downloaded file between the check and the rename.
    auto copied = stage_package(downloaded.path, folder / ("." + name + ".new"), staged.path, release.size,
                                installed_mode(program));
    if (!copied)
        return std::unexpected(copied.error());
    // Compared ignoring case because the copy's digest is lowercase while the release's digest may
    // be either case.
    if (!text::equals_ignore_ascii_case(copied->sha256, release.sha256))
        return std::unexpected("integrity check failed: sha256 " + copied->sha256 +
                               ", the release announces " + release.sha256);
    // The signature is checked against the prehash of the same copied bytes that the rename
    // installs.
    if (auto verified = verify_package(copied->prehash, release, settings); !verified)
        return std::unexpected(verified.error());
    log::write_log("INFO",
                   "Launcher update signature verified: signed for " +
                       text::quoted("tamsel-launcher " + release.version + " " + settings.platform_key));
    // Both names are in one folder, so rename replaces the program in a single step; the running
    // process keeps its already opened file.
    if (::rename(staged.path.c_str(), program.c_str()) != 0)
        return std::unexpected("could not replace " + program.string() + ": " + system_text(errno));
    // After the rename the temporary name no longer refers to this copy, so the destructor must
    // not unlink it.
    staged.kept = true;
    sync_folder(folder);
    log::write_log("INFO", "Replaced " + program.string() + " with launcher " + release.version);
    return {};
}

} // namespace

// Missing parts count as 0, so "1.2" equals "1.2.0". Parts compare as numbers, so "1.10" is
// greater than "1.9" because 10 > 9.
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

// For example, "1.20.3" becomes {1, 20, 3}. Empty text, "1..2", "1." and signs are all refused
// because some part is empty or not all digits.
std::expected<Version, std::string> parse_version(std::string_view text) {
    Version version;
    std::string_view rest = text;
    while (true) {
        // find returns npos when there is no dot; min clamps it to the size, so the last part is
        // the whole rest.
        const std::size_t dot = std::min(rest.find('.'), rest.size());
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected(invalid_version(text));
        std::uint64_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // from_chars reports an error for a part too large for 64 bits, so such a version is
        // refused instead of wrapping around.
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
            // The platforms map is kept whole so that the duplicate-key check below can inspect
            // its members in order.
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
    // A release that is not newer yields no update before its platforms are examined, so a missing
    // package for this platform is an error only for newer releases.
    if (*offered <= *running)
        return std::nullopt;

    // The last entry of a key given twice would win in a lenient reader; refuse instead.
    const json::Member* entry = nullptr;
    // Every member is scanned rather than stopping at the first match, so that a second entry for
    // this platform is detected and refused.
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
    // A zero size is refused here, before any download is attempted.
    if (package.size == 0)
        return std::unexpected(std::string("the release's package size is 0"));
    if (auto refused = package_too_large(package.size))
        return std::unexpected(*refused);
    if (!is_sha256_hex(package.sha256))
        return std::unexpected(std::string("the release's sha256 is not 64 hexadecimal digits"));
    // The package's host must be allowed just as the endpoint's is; install_release checks it
    // again.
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
    // An immediately invoked lambda gathers every outcome into one value, so each failure or offer
    // is logged exactly once below.
    auto found = [&]() -> std::expected<std::optional<Release>, std::string> {
        if (auto url = net::parse_allowed_url(settings.endpoint, settings.allowed_hosts); !url)
            return std::unexpected("could not check for updates: " + url.error());
        // The body is capped at kMaxDescriptionBytes before any parsing.
        auto body = integrity::fetch_limited(client, settings.endpoint, kMaxDescriptionBytes);
        if (!body)
            return std::unexpected("could not check for updates: " + body.error());
        return read_release_description(*body, settings);
    }();
    if (!found)
        log::write_log("ERROR", "Launcher update check failed: " + found.error());
    else if (found->has_value())
        log::write_log("INFO", "Launcher update " + (*found)->version + " offered (running " +
                                   settings.current_version + ")");
    return found;
}

std::expected<void, std::string> verify_package(const integrity::MinisignPrehash& prehash,
                                                const Release& release, const UpdaterSettings& settings) {
    // The key is stored as base64 text and is decoded and parsed on each call.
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
    // A signature made with another key is refused before any cryptographic check.
    if (signature->key_id != key->key_id)
        return std::unexpected(std::string("the update's signature was made with another key"));
    // Only an algorithm field of "ED" passes, which matches the prehash computed while copying;
    // any other algorithm is refused.
    if (std::string_view(signature->algorithm.data(), 2) != "ED")
        return std::unexpected(std::string(
            "the update's signature is a legacy signature; only prehashed signatures are accepted"));
    if (!integrity::minisign_verify_prehashed(*key, *signature, prehash))
        return std::unexpected(std::string("the update's signature does not match: refusing to install it"));
    // Only now is the trusted comment known to be the signer's.
    const std::string wanted = "tamsel-launcher " + release.version + " " + settings.platform_key;
    // The trusted comment ties the signature to this version and platform, so a valid signature
    // for another release or platform is refused.
    if (signature->trusted_comment != wanted)
        return std::unexpected("the update is signed for " + text::quoted(signature->trusted_comment) +
                               ", not for " + release.version + " on " + settings.platform_key);
    return {};
}

std::expected<void, std::string> download_and_install(net::HttpClient& client, const Release& release,
                                                      const UpdaterSettings& settings,
                                                      const std::filesystem::path& program,
                                                      const DownloadEvents& on_event) {
    log::write_log("INFO", "Installing launcher update " + release.version + " over " + program.string());
    // All logging of failures happens here, so install_release returns errors without logging them
    // itself.
    auto installed = install_release(client, release, settings, program, on_event);
    if (!installed)
        log::write_log("ERROR", "Launcher update failed: " + installed.error());
    return installed;
}

const std::filesystem::path& launcher_program() {
    // Computed once per process. When APPIMAGE is set and not empty, that path is used instead of
    // the running executable.
    static const std::filesystem::path program = [] {
        if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0')
            return std::filesystem::path(image);
        char exe[PATH_MAX];
        // readlink does not add a terminating NUL, so exactly `n` bytes are taken. A failure
        // yields an empty path, which install_release and start_detached refuse.
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return std::filesystem::path();
        return std::filesystem::path(std::string(exe, static_cast<std::size_t>(n)));
    }();
    return program;
}

std::vector<std::string> launcher_arguments() {
    // The file holds NUL-separated arguments and is read up to 1 MiB. For example,
    // "prog\0--a\0b\0" gives {"prog", "--a", "b"}.
    auto cmdline = file_io::read_regular_file("/proc/self/cmdline", 1 << 20);
    std::vector<std::string> args;
    if (!cmdline)
        return args;
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\0'), rest.size());
        args.emplace_back(rest.substr(0, end));
        // The trailing NUL removes the last separator and leaves `rest` empty, so no empty final
        // argument is added.
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    // The first entry is this process's own name; start_detached puts the program path in its
    // place.
    if (!args.empty())
        args.erase(args.begin());
    return args;
}

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
    const auto failed = [](std::string text) {
        log::write_log("ERROR", "Relaunch failed: " + text);
        return std::unexpected(std::move(text));
    };
    if (program.empty())
        return failed("could not find the launcher's program file");
    std::vector<std::string> argv_text;
    argv_text.push_back(program.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // `argv` points into the strings of `argv_text`, which must stay unchanged until posix_spawn
    // returns.
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // POSIX_SPAWN_SETSID starts the child in a new session, so it is not tied to this process's
    // session.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return failed("could not restart the launcher: " + system_text(rc));
    log::write_log("INFO", "Relaunching " + program.string() + " (pid " + std::to_string(pid) + ")");
    return pid;
}

} // namespace tamsel::updater
