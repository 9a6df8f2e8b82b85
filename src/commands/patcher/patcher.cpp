#include "commands/patcher/patcher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "commands/integrity/fetch.hpp"
#include "commands/integrity/manifest.hpp"
#include "commands/integrity/minisign.hpp"
#include "commands/patcher/file_hash.hpp"
#include "commands/patcher/kept_files.hpp"
#include "deployment.hpp"
#include "log/log.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "net/url_policy.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace tamsel::patcher {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kManifestCap = 67'108'864;
constexpr std::uint64_t kSignatureCap = 4096;
constexpr auto kCheckingEventGap = std::chrono::milliseconds(50);
constexpr auto kDownloadEventGap = std::chrono::milliseconds(100);
// How far the hashing threads may run ahead of the entry being examined: enough to
// keep them busy over runs of small files, small enough that a stopped run wastes little.
constexpr std::size_t kHashWindow = 64;

std::string render_known_version(const std::optional<std::string>& known) {
    return known ? "Some(" + text::quoted(*known) + ")" : "None";
}

// Hashes the listed files on a few threads, at most kHashWindow ahead of the reader,
// and hands the digests out strictly in list order, so the run sees exactly what it
// would see hashing them one after the other.
class HashAhead {
public:
    HashAhead(std::vector<const fs::path*> paths, unsigned threads)
        : paths_(std::move(paths)), results_(paths_.size()), ready_(paths_.size(), 0) {
        const unsigned count = static_cast<unsigned>(std::min<std::size_t>(threads, paths_.size()));
        workers_.reserve(count);
        for (unsigned i = 0; i < count; ++i)
            workers_.emplace_back([this] { work(); });
    }
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;
    ~HashAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (auto& t : workers_)
            t.join();
    }

    // The digest of the k-th listed file; called for k = 0, 1, 2, ... in order.
    std::optional<std::string> take(std::size_t k) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_[k] != 0; });
        taken_ = k + 1;
        changed_.notify_all();
        return std::move(results_[k]);
    }

private:
    void work() {
        while (true) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(
                    lock, [&] { return stop_ || next_ >= paths_.size() || next_ < taken_ + kHashWindow; });
                if (stop_ || next_ >= paths_.size())
                    return;
                index = next_++;
            }
            std::optional<std::string> digest;
            try {
                digest = file_sha256_hex(*paths_[index]);
            } catch (...) {
                // Out of memory: the file counts as unreadable and is downloaded again.
            }
            {
                std::lock_guard lock(mutex_);
                results_[index] = std::move(digest);
                ready_[index] = 1;
            }
            changed_.notify_all();
        }
    }

    std::vector<const fs::path*> paths_;
    std::vector<std::optional<std::string>> results_;
    std::vector<char> ready_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;
    std::size_t taken_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// A "checking" or "done" payload: no byte counters, no speed.
PatchProgress stage_progress(std::string file, std::uint64_t files_done, std::uint64_t files_total,
                             std::string stage) {
    PatchProgress p;
    p.file = std::move(file);
    p.files_done = files_done;
    p.files_total = files_total;
    p.stage = std::move(stage);
    return p;
}

// The install folder, open for the whole run and locked against every other patch run,
// in this launcher or another one. flock on the folder's own descriptor adds nothing to
// the folder and goes away with the descriptor, also when the process dies.
class InstallFolderLock {
public:
    InstallFolderLock() = default;
    InstallFolderLock(const InstallFolderLock&) = delete;
    InstallFolderLock& operator=(const InstallFolderLock&) = delete;
    ~InstallFolderLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Opens and locks `dir`. Fails with kBusy when another run holds it, else with the
    // system's text (a missing folder included).
    std::expected<void, std::string> take(const fs::path& dir) {
        const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(std::error_code(errno, std::system_category()).message());
        int locked = 0;
        do
            locked = ::flock(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                return std::unexpected(std::string(kBusy));
            return std::unexpected(std::error_code(err, std::system_category()).message());
        }
        fd_ = fd;
        return {};
    }

    static constexpr std::string_view kBusy = "Wait for the current update to finish first.";

private:
    int fd_ = -1;
};

// The folder part of a manifest path ("/"-separated, "" for the top) and its file name.
std::pair<std::string, std::string> split_manifest_path(std::string_view path) {
    std::string folder(path);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    const auto slash = folder.rfind('/');
    if (slash == std::string::npos)
        return {std::string(), std::move(folder)};
    std::string name = folder.substr(slash + 1);
    folder.resize(slash);
    return {std::move(folder), std::move(name)};
}

struct QueuedFile {
    const integrity::ManifestEntry* entry;
    const fs::path* target;
};

class PatchRun {
public:
    PatchRun(const PatchRequest& request, const PatchSeams& seams) : request_(request), seams_(seams) {}

    std::expected<PatchOutcome, std::string> run();

private:
    std::unexpected<std::string> fail(std::string text) {
        log::write_log("ERROR", text);
        return std::unexpected(std::move(text));
    }
    void send(const PatchProgress& progress) {
        try {
            request_.app.emit(kPatchProgressEvent, to_json(progress));
        } catch (...) {
            // A page that cannot be told does not stop the patch.
        }
    }

    std::vector<QueuedFile> check(const std::vector<integrity::ManifestEntry>& entries,
                                  const std::vector<fs::path>& targets, bool versions_equal);
    std::expected<void, std::string> download(net::HttpClient& client, const std::vector<QueuedFile>& queue);

    const PatchRequest& request_;
    const PatchSeams& seams_;
    InstallFolderLock install_;
};

std::vector<QueuedFile> PatchRun::check(const std::vector<integrity::ManifestEntry>& entries,
                                        const std::vector<fs::path>& targets, bool versions_equal) {
    const std::uint64_t total = entries.size();
    auto kept_whenever_present = [](const integrity::ManifestEntry& e) {
        return is_user_file(e.path) || is_client_generated_file(e.path);
    };

    // The files the check will hash, in the order it reaches them.
    std::vector<const fs::path*> to_hash;
    if (!versions_equal) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!kept_whenever_present(entries[i]))
                to_hash.push_back(&targets[i]);
        }
    }
    std::optional<HashAhead> ahead;
    if (seams_.hash_threads > 1 && to_hash.size() > 1)
        ahead.emplace(std::move(to_hash), seams_.hash_threads);
    std::size_t hashed = 0;

    std::vector<QueuedFile> queue;
    std::optional<Clock::time_point> last_event;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const integrity::ManifestEntry& entry = entries[i];
        const fs::path& target = targets[i];

        const auto now = seams_.now();
        if (!last_event || now - *last_event >= kCheckingEventGap) {
            last_event = now;
            send(stage_progress(entry.path, i, total, "checking"));
        }

        // Present is whatever the metadata look-up finds, a folder included; any failure is missing.
        struct stat st {};
        const std::optional<std::uint64_t> local_size =
            ::stat(target.c_str(), &st) == 0
                ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size))
                : std::nullopt;

        bool needed = false;
        if (kept_whenever_present(entry)) {
            needed = !local_size;
        } else if (versions_equal) {
            needed = needs_download_by_size(entry.path, entry.size_bytes, local_size);
            if (needed && local_size) {
                log::write_log("INFO", format_repair_notice(entry.path, *local_size, entry.size_bytes));
            }
        } else {
            const std::optional<std::string> digest = ahead ? ahead->take(hashed++) : file_sha256_hex(target);
            needed = !digest || !text::equals_ignore_ascii_case(*digest, entry.sha256);
        }
        if (needed)
            queue.push_back({&entry, &target});
    }
    return queue;
}

std::expected<void, std::string> PatchRun::download(net::HttpClient& client,
                                                    const std::vector<QueuedFile>& queue) {
    std::uint64_t overall_total = 0;
    for (const QueuedFile& q : queue)
        overall_total += q.entry->size_bytes;
    std::uint64_t overall_bytes = 0;
    double speed = 0.0;
    const std::uint64_t files_total = queue.size();

    for (std::size_t k = 0; k < queue.size(); ++k) {
        const integrity::ManifestEntry& entry = *queue[k].entry;
        std::uint64_t file_bytes = 0;
        const std::uint64_t file_total = entry.size_bytes;
        const std::uint64_t file_start = overall_bytes;
        send(downloading_progress(entry.path, k, files_total, overall_bytes, overall_total, 0, file_total,
                                  speed));

        Clock::time_point sample_time = seams_.now();
        std::uint64_t sample_mark = overall_bytes;
        auto on_progress = [&](std::uint64_t n) {
            file_bytes += n;
            overall_bytes += n;
            const auto now = seams_.now();
            if (now - sample_time < kDownloadEventGap)
                return;
            const double t = std::chrono::duration<double>(now - sample_time).count();
            if (t > 0) {
                const double sample = static_cast<double>(overall_bytes - sample_mark) / t;
                speed = speed > 0 ? 0.7 * speed + 0.3 * sample : sample;
            }
            sample_time = now;
            sample_mark = overall_bytes;
            send(downloading_progress(entry.path, k, files_total, overall_bytes, overall_total, file_bytes,
                                      file_total, speed));
        };

        // The folder is opened beneath the install folder's descriptor without following
        // any link, now and not at validation: a link swapped in since cannot send the
        // file elsewhere.
        const auto [folder_path, name] = split_manifest_path(entry.path);
        auto folder = file_io::open_folder_beneath(install_.fd(), folder_path, true);
        if (!folder)
            return fail("download failed for " + entry.path + ": could not create folder: " + folder.error());
        const struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } folder_closer{*folder};
        auto done =
            integrity::download_verified_file_at(client, entry.download_url, *folder, name, *queue[k].target,
                                                 entry.size_bytes, entry.sha256, on_progress, seams_.sleeper);
        if (!done)
            return fail("download failed for " + entry.path + ": " + done.error());

        overall_bytes = file_start + entry.size_bytes;
        send(downloading_progress(entry.path, k + 1, files_total, overall_bytes, overall_total,
                                  entry.size_bytes, entry.size_bytes, speed));
        log::write_log("INFO",
                       "Downloaded " + entry.path + " (" + std::to_string(entry.size_bytes) + " bytes)");
    }
    return {};
}

std::expected<PatchOutcome, std::string> PatchRun::run() {
    const auto started = seams_.now();
    log::write_log("INFO", "Patch check starting, manifest=" + request_.manifest_url +
                               ", known_version=" + render_known_version(request_.known_version));

    // An existing folder is locked before anything is fetched, so a second run ends at
    // once; a new one right after it is made (below).
    if (auto taken = install_.take(request_.install_dir); !taken && taken.error() == InstallFolderLock::kBusy)
        return fail(taken.error());

    const net::HostList hosts = net::allowed_content_hosts();
    auto client = net::make_http_client(hosts);
    if (!client)
        return fail(client.error());
    if (auto url = net::parse_allowed_url(request_.manifest_url, hosts); !url) {
        return fail("manifest URL rejected: " + url.error());
    }

    auto document = integrity::fetch_limited(**client, request_.manifest_url, kManifestCap);
    if (!document)
        return fail("failed to fetch manifest: " + document.error());
    const std::string signature_url = request_.manifest_url + ".sig";
    auto signature = integrity::fetch_limited(**client, signature_url, kSignatureCap);
    if (!signature) {
        return fail("failed to fetch manifest signature (" + signature_url + "): " + signature.error());
    }
    if (auto verified =
            integrity::verify_manifest_signature(*document, *signature, deployment::kManifestPublicKey);
        !verified) {
        return fail(verified.error());
    }

    auto manifest = integrity::parse_manifest(*document);
    if (!manifest)
        return fail("failed to parse manifest: " + manifest.error());
    document->clear();
    document->shrink_to_fit();
    if (auto fresh = integrity::check_manifest_freshness(*manifest, request_.min_manifest_version,
                                                         std::chrono::system_clock::now());
        !fresh) {
        return fail(fresh.error());
    }
    const fs::path install_dir(request_.install_dir);
    auto targets =
        log_manifest_rejection(integrity::validate_manifest_entries(install_dir, manifest->files, hosts));
    if (!targets)
        return std::unexpected(targets.error());

    const bool versions_equal = request_.known_version && *request_.known_version == manifest->client_version;

    std::error_code ec;
    fs::create_directories(install_dir, ec);
    if (ec)
        return std::unexpected(ec.message());
    if (!install_.held()) {
        if (auto taken = install_.take(install_dir); !taken) {
            if (taken.error() == InstallFolderLock::kBusy)
                return fail(taken.error());
            return std::unexpected(taken.error());
        }
    }
    remove_obsolete_files_at(install_.fd());

    const std::vector<QueuedFile> queue = check(manifest->files, *targets, versions_equal);
    if (auto downloaded = download(**client, queue); !downloaded)
        return std::unexpected(downloaded.error());

    const std::uint64_t entries = manifest->files.size();
    send(stage_progress("", entries, entries, "done"));
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(seams_.now() - started).count();
    log::write_log("INFO", "Patch check complete in " + std::to_string(elapsed) + "ms: client_version=" +
                               manifest->client_version + ", " + std::to_string(queue.size()) + " of " +
                               std::to_string(entries) + " files downloaded");
    return PatchOutcome{std::move(manifest->client_version), manifest->manifest_version};
}

} // namespace

nlohmann::ordered_json to_json(const PatchProgress& p) {
    nlohmann::ordered_json j;
    j["file"] = p.file;
    j["files_done"] = p.files_done;
    j["files_total"] = p.files_total;
    j["stage"] = p.stage;
    j["message"] = p.message ? nlohmann::ordered_json(*p.message) : nlohmann::ordered_json(nullptr);
    j["overall_bytes"] = p.overall_bytes;
    j["overall_total"] = p.overall_total;
    j["file_bytes"] = p.file_bytes;
    j["file_total"] = p.file_total;
    j["bytes_per_sec"] = p.bytes_per_sec;
    return j;
}

PatchProgress downloading_progress(std::string_view file, std::uint64_t files_done, std::uint64_t files_total,
                                   std::uint64_t overall_bytes, std::uint64_t overall_total,
                                   std::uint64_t file_bytes, std::uint64_t file_total, double speed) {
    std::uint64_t per_sec = 0;
    if (speed > 0) { // NaN compares false
        // 2^64 as a double; anything at or above it saturates.
        constexpr double kLimit = 18446744073709551616.0;
        const double rounded = std::round(speed);
        per_sec = rounded >= kLimit ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(rounded);
    }
    return PatchProgress{.file = std::string(file),
                         .files_done = files_done,
                         .files_total = files_total,
                         .stage = "downloading",
                         .message = std::nullopt,
                         .overall_bytes = overall_bytes,
                         .overall_total = overall_total,
                         .file_bytes = file_bytes,
                         .file_total = file_total,
                         .bytes_per_sec = per_sec};
}

std::string format_repair_notice(std::string_view path, std::uint64_t local_size,
                                 std::uint64_t expected_size) {
    return "Repairing " + std::string(path) + ": local size " + std::to_string(local_size) +
           " does not match expected " + std::to_string(expected_size);
}

std::expected<std::vector<std::filesystem::path>, std::string>
log_manifest_rejection(std::expected<std::vector<std::filesystem::path>, std::string> validated) {
    if (!validated) {
        std::string text = "manifest rejected: " + validated.error();
        log::write_log("ERROR", text);
        return std::unexpected(std::move(text));
    }
    return validated;
}

unsigned PatchSeams::default_hash_threads() {
    // A few threads are enough to keep a disk or the page cache busy; more only compete
    // with the window for the processor.
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

std::expected<PatchOutcome, std::string> patch_game_files(const PatchRequest& request,
                                                          const PatchSeams& seams) {
    return PatchRun(request, seams).run();
}

} // namespace tamsel::patcher
