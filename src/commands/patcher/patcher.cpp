#include "commands/patcher/patcher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "commands/integrity/fetch.hpp"
#include "commands/integrity/manifest.hpp"
#include "commands/integrity/minisign.hpp"
#include "commands/patcher/file_hash.hpp"
#include "commands/patcher/kept_files.hpp"
#include "commands/system/install_folder.hpp"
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
// Downloaded files waiting for their flush and rename while later ones arrive: each holds
// an open descriptor, and the device gains little from a longer queue.
constexpr std::size_t kFilesInFlight = 32;

std::string render_known_version(const std::optional<std::string>& known) {
    return known ? "Some(" + text::quoted(*known) + ")" : "None";
}

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads) {
        if (t.joinable())
            t.join();
    }
    threads.clear();
}

// Starts `count` threads running `body` into `workers`. When one cannot be started, the
// ones already running are stopped and joined (a joinable thread must never be
// destroyed: that ends the process) and the system's text is given.
std::optional<std::string> start_workers(std::vector<std::thread>& workers, unsigned count,
                                         const ThreadStarter& start_thread, const std::function<void()>& body,
                                         const std::function<void()>& stop_started) {
    workers.reserve(count);
    try {
        for (unsigned i = 0; i < count; ++i)
            workers.push_back(start_thread(body));
    } catch (const std::system_error& e) {
        stop_started();
        return e.code().message();
    } catch (...) {
        stop_started();
        throw;
    }
    return std::nullopt;
}

// Hashes the listed files on a few threads, at most kHashWindow ahead of the reader,
// and hands the digests out strictly in list order, so the run sees exactly what it
// would see hashing them one after the other.
class HashAhead {
public:
    HashAhead(std::vector<const fs::path*> paths, unsigned threads, const ThreadStarter& start_thread)
        : paths_(std::move(paths)), results_(paths_.size()), ready_(paths_.size(), 0) {
        const unsigned count = static_cast<unsigned>(std::min<std::size_t>(threads, paths_.size()));
        start_error_ = start_workers(
            workers_, count, start_thread, [this] { work(); }, [this] { stop(); });
    }
    HashAhead(const HashAhead&) = delete;
    HashAhead& operator=(const HashAhead&) = delete;
    ~HashAhead() { stop(); }

    // The system's text when a thread could not be started; the started ones have ended.
    const std::optional<std::string>& start_error() const { return start_error_; }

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
    std::optional<std::string> start_error_;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        join_all(workers_);
    }
};

// Flushes downloaded files to the device on a few threads while the next one arrives, and
// renames them over their targets strictly in queue order: a file is replaced only once
// every file before it is. After the first failure no later file is renamed, and every
// ".part" file not renamed is deleted (at the latest when this object goes).
class FlushInOrder {
public:
    struct Failure {
        std::size_t index;
        std::string text;
    };

    FlushInOrder(unsigned threads, const ThreadStarter& start_thread) {
        start_error_ = start_workers(
            workers_, threads, start_thread, [this] { work(); }, [this] { stop(); });
    }
    FlushInOrder(const FlushInOrder&) = delete;
    FlushInOrder& operator=(const FlushInOrder&) = delete;
    ~FlushInOrder() { stop(); }

    // The system's text when a thread could not be started; the started ones have ended.
    const std::optional<std::string>& start_error() const { return start_error_; }

    // Queues the next file; the k-th call hands over file k of the queue.
    void submit(integrity::ReceivedFile file) {
        {
            std::lock_guard lock(mutex_);
            const bool created = file.part_file_created();
            slots_.push_back(Slot{std::move(file), std::nullopt, created});
            to_flush_.push_back(slots_.size() - 1);
        }
        jobs_.notify_one();
    }

    // How many files, counted from the first, are renamed; never waits.
    std::size_t renamed() const { return renamed_.load(std::memory_order_acquire); }
    // Whether file k, handed over, has its ".part" file (a small one is created by its flush).
    bool created(std::size_t k) {
        std::lock_guard lock(mutex_);
        return k < slots_.size() && slots_[k].created;
    }
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // Waits until the first `count` files are renamed or one of them has failed, and yields
    // the failure of the earliest file that failed, if any.
    std::optional<Failure> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        renamed_or_failed_.wait(lock, [&] { return failure_ || renamed_.load() >= count; });
        return failure_;
    }

private:
    struct Slot {
        std::optional<integrity::ReceivedFile> file;
        std::optional<std::expected<void, std::string>> flushed;
        bool created = false;
    };

    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            jobs_.wait(lock, [&] { return stop_ || !to_flush_.empty(); });
            if (stop_)
                return;
            // Whatever waits is flushed as one batch: the device is asked to write all of it
            // back before the first fsync, so one journal commit tends to serve the whole
            // batch and the fsyncs after the first find little left to do. Each file still
            // has its own fsync before its rename.
            const std::vector<std::size_t> batch(to_flush_.begin(), to_flush_.end());
            to_flush_.clear();
            if (failure_) {
                // Never to be renamed: dropping them deletes their ".part" files.
                std::vector<integrity::ReceivedFile> dropped;
                for (const std::size_t index : batch) {
                    dropped.push_back(std::move(*slots_[index].file));
                    slots_[index].file.reset();
                }
                lock.unlock();
                dropped.clear();
                lock.lock();
                continue;
            }
            std::vector<integrity::ReceivedFile*> files;
            for (const std::size_t index : batch)
                files.push_back(&*slots_[index].file);
            lock.unlock();
            std::vector<std::expected<void, std::string>> flushed;
            for (integrity::ReceivedFile* file : files)
                flushed.push_back(file->start_flush());
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (flushed[i])
                    flushed[i] = files[i]->flush_and_check();
            }
            lock.lock();
            for (std::size_t i = 0; i < batch.size(); ++i) {
                slots_[batch[i]].created = files[i]->part_file_created();
                slots_[batch[i]].flushed = std::move(flushed[i]);
            }
            rename_ready(lock);
            renamed_or_failed_.notify_all();
        }
    }

    // Renames, in order, the flushed files that every earlier file has made way for. One
    // thread at a time does it, outside the lock, so flushing goes on meanwhile.
    void rename_ready(std::unique_lock<std::mutex>& lock) {
        if (renaming_)
            return;
        renaming_ = true;
        while (!stop_ && !failure_) {
            const std::size_t next = renamed_.load();
            if (next >= slots_.size() || !slots_[next].flushed)
                break;
            std::optional<integrity::ReceivedFile> file = std::move(slots_[next].file);
            slots_[next].file.reset();
            std::expected<void, std::string> done = std::move(*slots_[next].flushed);
            lock.unlock();
            if (done)
                done = file->replace_target();
            file.reset();
            lock.lock();
            if (!done) {
                failure_ = Failure{next, std::move(done.error())};
                failed_.store(true, std::memory_order_release);
            } else {
                renamed_.store(next + 1, std::memory_order_release);
            }
        }
        renaming_ = false;
    }

    std::mutex mutex_;
    // Separate, so a finished flush does not wake the idle flushing threads, nor a new
    // file the waiting run.
    std::condition_variable jobs_;
    std::condition_variable renamed_or_failed_;
    std::deque<Slot> slots_;
    std::deque<std::size_t> to_flush_;
    std::atomic<std::size_t> renamed_{0};
    std::atomic<bool> failed_{false};
    std::optional<Failure> failure_;
    bool renaming_ = false;
    bool stop_ = false;
    std::vector<std::thread> workers_;
    std::optional<std::string> start_error_;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        jobs_.notify_all();
        join_all(workers_);
    }
};

// Thrown from the progress callback and the retry wait to abandon the file on the
// network once an earlier file has failed its flush or rename.
struct EarlierFileFailed {};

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

    std::expected<std::vector<QueuedFile>, std::string>
    check(const std::vector<integrity::ManifestEntry>& entries, const std::vector<fs::path>& targets,
          bool versions_equal);
    std::expected<void, std::string> download(net::HttpClient& client, const std::vector<QueuedFile>& queue);

    const PatchRequest& request_;
    const PatchSeams& seams_;
    InstallFolderLock install_;
};

std::expected<std::vector<QueuedFile>, std::string>
PatchRun::check(const std::vector<integrity::ManifestEntry>& entries, const std::vector<fs::path>& targets,
                bool versions_equal) {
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
        ahead.emplace(std::move(to_hash), seams_.hash_threads, seams_.start_thread);
    if (ahead && ahead->start_error())
        return fail("could not start a thread to check the game files: " + *ahead->start_error());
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

    // One file gains nothing from flushing beside the next one.
    std::optional<FlushInOrder> flusher;
    if (seams_.flush_threads > 0 && queue.size() > 1)
        flusher.emplace(static_cast<unsigned>(std::min<std::size_t>(seams_.flush_threads, queue.size())),
                        seams_.start_thread);
    if (flusher && flusher->start_error())
        return fail("could not start a thread to write the game files: " + *flusher->start_error());

    // Events and log lines wait here, each tagged with the number of files that must be
    // renamed before it may go out, so the page and the log see exactly what a run
    // replacing one file after the other shows. The byte counts of a small file whose
    // ".part" file is only made by its flush also wait for that file to exist: one after
    // the other, a file that cannot be created fails before any of its bytes are counted.
    struct Held {
        std::size_t after;
        bool needs_part_file;
        std::variant<PatchProgress, std::string> item;
    };
    std::deque<Held> held;
    auto release = [&](std::size_t renamed) {
        while (!held.empty() && held.front().after <= renamed) {
            if (held.front().needs_part_file && !flusher->created(held.front().after))
                break;
            if (const auto* progress = std::get_if<PatchProgress>(&held.front().item))
                send(*progress);
            else
                log::write_log("INFO", std::get<std::string>(held.front().item));
            held.pop_front();
        }
    };
    auto put = [&](std::size_t after, std::variant<PatchProgress, std::string> item,
                   bool needs_part_file = false) {
        held.push_back(Held{after, needs_part_file, std::move(item)});
        release(flusher ? flusher->renamed() : after);
    };
    // An earlier file failed its flush, check or rename: the run ends as it would have
    // right after that file's download, and what came after it is dropped.
    auto earlier_failure = [&](const FlushInOrder::Failure& failure) {
        release(failure.index);
        return fail("download failed for " + queue[failure.index].entry->path + ": " + failure.text);
    };
    const auto& sleep = seams_.sleeper ? seams_.sleeper : integrity::real_sleeper();
    const integrity::Sleeper sleeper = [&](std::chrono::milliseconds wait) {
        sleep(wait);
        if (flusher && flusher->failed())
            throw EarlierFileFailed{};
    };

    struct OpenFolder {
        OpenFolder(std::string p, int f) : path(std::move(p)), fd(f) {}
        OpenFolder(const OpenFolder&) = delete;
        OpenFolder& operator=(const OpenFolder&) = delete;
        ~OpenFolder() { ::close(fd); }
        std::string path;
        int fd;
    };
    std::optional<OpenFolder> folder;

    for (std::size_t k = 0; k < queue.size(); ++k) {
        const integrity::ManifestEntry& entry = *queue[k].entry;
        if (flusher) {
            // Each file in flight holds an open descriptor: bound them.
            if (k >= kFilesInFlight) {
                if (auto failure = flusher->wait_for(k - kFilesInFlight))
                    return earlier_failure(*failure);
            }
            if (flusher->failed())
                return earlier_failure(*flusher->wait_for(k));
        }
        std::uint64_t file_bytes = 0;
        const std::uint64_t file_total = entry.size_bytes;
        const std::uint64_t file_start = overall_bytes;
        put(k, downloading_progress(entry.path, k, files_total, overall_bytes, overall_total, 0, file_total,
                                    speed));

        // Beside the flushing threads, a small file waits in memory and they create it.
        const bool create_at_flush = flusher.has_value();
        const bool late_part_file = integrity::held_until_flush(create_at_flush, entry.size_bytes);
        Clock::time_point sample_time = seams_.now();
        std::uint64_t sample_mark = overall_bytes;
        auto on_progress = [&](std::uint64_t n) {
            if (flusher) {
                if (flusher->failed())
                    throw EarlierFileFailed{};
                release(flusher->renamed());
            }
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
            put(k,
                downloading_progress(entry.path, k, files_total, overall_bytes, overall_total, file_bytes,
                                     file_total, speed),
                late_part_file);
        };

        // The folder is opened beneath the install folder's descriptor without following
        // any link, during the download and not at validation: a link swapped in since
        // cannot send the file elsewhere. Files of one folder tend to follow each other in
        // a manifest, and the descriptor opened for the one before serves the next.
        std::expected<integrity::ReceivedFile, std::string> received = std::unexpected(std::string());
        const auto [folder_path, name] = split_manifest_path(entry.path);
        if (!folder || folder->path != folder_path) {
            folder.reset();
            if (auto opened = file_io::open_folder_beneath(install_.fd(), folder_path, true); !opened)
                received = std::unexpected("could not create folder: " + opened.error());
            else
                folder.emplace(std::string(folder_path), *opened);
        }
        if (folder) {
            try {
                received = integrity::receive_verified_file_at(
                    client, entry.download_url, folder->fd, name, *queue[k].target, entry.size_bytes,
                    entry.sha256, on_progress, sleeper, create_at_flush);
            } catch (const EarlierFileFailed&) {
                return earlier_failure(*flusher->wait_for(k));
            }
        }
        if (!received && flusher) {
            // The files before this one decide first, as they would have one after the other.
            if (auto failure = flusher->wait_for(k))
                return earlier_failure(*failure);
            release(k);
        }
        if (!received)
            return fail("download failed for " + entry.path + ": " + received.error());

        if (flusher) {
            flusher->submit(std::move(*received));
        } else {
            auto finished = received->flush_and_check();
            if (finished)
                finished = received->replace_target();
            if (!finished)
                return fail("download failed for " + entry.path + ": " + finished.error());
        }
        overall_bytes = file_start + entry.size_bytes;
        put(k + 1, downloading_progress(entry.path, k + 1, files_total, overall_bytes, overall_total,
                                        entry.size_bytes, entry.size_bytes, speed));
        put(k + 1, "Downloaded " + entry.path + " (" + std::to_string(entry.size_bytes) + " bytes)");
    }
    if (flusher) {
        if (auto failure = flusher->wait_for(queue.size()))
            return earlier_failure(*failure);
        release(queue.size());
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
    // The folder may have been swapped for a link since it was chosen: the choice's checks
    // are made again, on the very descriptor the run locks and writes through.
    if (install_.held()) {
        if (auto valid = validate_open_install_folder(install_.fd(), request_.install_dir); !valid)
            return fail(valid.error());
    }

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

    if (!install_.held()) {
        // Nothing is made where the choice would refuse, a linked parent folder included.
        if (auto valid = validate_install_folder_place(request_.install_dir); !valid)
            return fail(valid.error());
    }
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
        if (auto valid = validate_open_install_folder(install_.fd(), request_.install_dir); !valid)
            return fail(valid.error());
    }
    remove_obsolete_files_at(install_.fd());

    const auto checked = check(manifest->files, *targets, versions_equal);
    if (!checked)
        return std::unexpected(checked.error());
    const std::vector<QueuedFile>& queue = *checked;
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
