// Figures of the patch run beside the everyday tools doing the same work on the same
// data: the full check against sha256sum, the size-only check of a large install, one
// large download and many small ones against curl, and the peak memory of a run over
// a large manifest. Runs inside the test world (bench/patch.sh starts it), where
// nginx serves the generated content as the content host.
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <optional>

#include <nlohmann/json.hpp>

#include "commands/patcher/patcher.hpp"
#include "deployment.hpp"
#include "net/http.hpp"

namespace fs = std::filesystem;
using tamsel::patcher::PatchSeams;
using Clock = std::chrono::steady_clock;

namespace {

// Base of every manifest and download URL; the test world's nginx answers for this host.
const std::string kBase = "https://" + std::string(tamsel::deployment::kContentHost);

// Data sizes and round count of a run; these defaults are the full scale, replaced whole by
// --small-scale or --smoke, after which --rounds can still change the round count.
struct Scale {
    int check_files = 2000;
    std::uint64_t check_mib = 2048;
    int uptodate_files = 20000;
    std::uint64_t big_mib = 1024;
    int small_files = 5000;
    std::uint64_t small_bytes = 8192;
    int rounds = 7;
};

// Counts every event the patch run emits, whatever its name or payload; patch_ms hands the count
// out through downloaded_events.
class CountingSink : public tamsel::EventSink {
public:
    void emit(std::string_view, const nlohmann::ordered_json&) override { ++count; }
    std::uint64_t count = 0;
};

// Stops the whole benchmark with status 1 on any set-up or run failure, so no table is printed
// from partial data.
void die(const std::string& why) {
    std::cerr << "bench: " << why << "\n";
    std::exit(1);
}

// Any nonzero status from the shell, whether the command failed or could not start, aborts the
// benchmark.
void run(const std::string& command) {
    if (std::system(command.c_str()) != 0)
        die("failed: " + command);
}

// Lowercase hex, two characters per byte, high nibble first: byte 0x3c becomes "3c".
std::string hex(const unsigned char* d, unsigned n) {
    static constexpr char k[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += k[d[i] >> 4];
        out += k[d[i] & 15];
    }
    return out;
}

// Writes `size` pseudo-random bytes and returns their SHA-256.
std::string write_random(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // 1 << 17 words of 8 bytes make a 1 MiB block, regenerated each pass; the last pass writes and
    // hashes only what remains, so 2.5 MiB takes passes of 1, 1 and 0.5 MiB.
    std::vector<std::uint64_t> block(1 << 17);
    // The +1 makes seed 0 start from 1 rather than 0, where the xorshift steps would stay at zero;
    // the same seed always yields the same bytes.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    while (size > 0) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const std::uint64_t n = std::min<std::uint64_t>(size, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        // The digest takes exactly the bytes written, so the returned hash matches the file
        // without reading it back.
        EVP_DigestUpdate(ctx, block.data(), n);
        size -= n;
    }
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    EVP_MD_CTX_free(ctx);
    return hex(d, len);
}

std::string base64_of_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Base64 needs 4 characters per 3 input bytes, rounded up, plus room for the NUL that
    // EVP_EncodeBlock writes; e.g. 100 bytes reserve 4 * 34 + 1 = 137, and the resize to the
    // returned 136 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One manifest record: path relative to the install folder, hex SHA-256, download URL and size in
// bytes.
struct Entry {
    std::string path;
    std::string sha256;
    std::string url;
    std::uint64_t size;
};

// Publishes content/NAME.json and its signature; returns the document's size.
std::uint64_t publish(const fs::path& content, const std::string& name, const std::vector<Entry>& entries) {
    nlohmann::json files = nlohmann::json::array();
    for (const Entry& e : entries)
        files.push_back(
            {{"path", e.path}, {"sha256", e.sha256}, {"download_url", e.url}, {"size_bytes", e.size}});
    // client_version "bench-1" is also the string patch_ms passes as the known version; the expiry
    // lies far in the future.
    const nlohmann::json doc = {{"client_version", "bench-1"},
                                {"manifest_version", 1},
                                {"expires_at", "2099-01-01T00:00:00Z"},
                                {"files", files}};
    const fs::path file = content / (name + ".json");
    const std::string text = doc.dump();
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const fs::path minisig = content / (name + ".minisig");
    // Signs the manifest with the deploy key under TAMSEL_DEPLOY_KEY_DIR; minisign's own signature
    // file is stored base64-encoded as NAME.json.sig and then removed. The paths are single-quoted
    // for the shell, so they must not contain a single quote.
    run("minisign -S -s '" + (fs::path(TAMSEL_DEPLOY_KEY_DIR) / "manifest.key").string() + "' -m '" +
        file.string() + "' -x '" + minisig.string() + "' -t bench >/dev/null");
    std::ofstream(content / (name + ".json.sig"), std::ios::binary | std::ios::trunc)
        << base64_of_file(minisig);
    fs::remove(minisig);
    // The JSON text's length alone, which the memory line later relates peak memory to.
    return text.size();
}

// Times one patch_game_files call from just before it until it returns, in milliseconds. known
// passes the manifest's client_version as the known version, as the size-only rows do; threads
// sets the hashing thread count. A failed run aborts the benchmark.
std::uint64_t patch_ms(const std::string& manifest, const fs::path& install, bool known, unsigned threads,
                       std::uint64_t* downloaded_events = nullptr) {
    CountingSink sink;
    PatchSeams seams;
    seams.hash_threads = threads;
    const auto start = Clock::now();
    auto outcome = tamsel::patcher::patch_game_files(
        {.app = sink,
         .manifest_url = kBase + "/" + manifest + ".json",
         .install_dir = install.string(),
         .known_version = known ? std::optional<std::string>("bench-1") : std::nullopt,
         .min_manifest_version = 0},
        seams);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (!outcome)
        die("patch run failed: " + outcome.error());
    if (downloaded_events)
        *downloaded_events = sink.count;
    return static_cast<std::uint64_t>(ms);
}

std::uint64_t shell_ms(const std::string& command) {
    const auto start = Clock::now();
    run(command);
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Takes the vector by value so sorting leaves the caller's series in round order, which compare
// pairs by index; with an even count it returns the upper middle value, e.g. {3, 5, 8, 9} gives 8.
std::uint64_t median(std::vector<std::uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Label 44 wide left-aligned, our figure 12 and the reference 30 right-aligned, then the ratio
// text.
void row(const std::string& what, const std::string& ours, const std::string& theirs,
         const std::string& ratio) {
    std::printf("%-44s %12s %30s   %s\n", what.c_str(), ours.c_str(), theirs.c_str(), ratio.c_str());
}

std::string ms_text(std::uint64_t ms) {
    return std::to_string(ms) + " ms";
}

using Timings = std::map<std::string, std::vector<std::uint64_t>>;

// One row: the medians of both sides, and the reference's time over ours taken round
// by round, as min / median / max, so a round disturbed by other work shows as a spread
// rather than shifting a single figure.
void compare(Timings& t, const std::string& what, const std::string& ours, const std::string& reference,
             const std::string& reference_name) {
    const auto& a = t[ours];
    const auto& b = t[reference];
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        ratios.push_back(static_cast<double>(b[i]) / static_cast<double>(std::max<std::uint64_t>(a[i], 1)));
    std::sort(ratios.begin(), ratios.end());
    char ratio[64] = "";
    if (!ratios.empty()) {
        std::snprintf(ratio, sizeof ratio, "%.2f / %.2f / %.2f", ratios.front(), ratios[ratios.size() / 2],
                      ratios.back());
    }
    row(what, ms_text(median(a)), reference_name + " " + ms_text(median(b)), ratio);
}

// Finds one /proc/self/status line by prefix, e.g. "VmRSS:", and parses the number after it
// (strtol skips the padding); the kernel reports these in kB. Returns -1 when no line matches.
long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field))
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

} // namespace

int main(int argc, char** argv) {
    // Both modes need the first argument; memory mode is recognised only with exactly four
    // arguments.
    if (argc < 2)
        die("usage: bench_patch WORK-DIR [--small-scale | --smoke] [--rounds N] | --memory WORK-DIR "
            "MANIFEST");
    // HTTP set-up runs once per process, before any patch run, including in the --memory child.
    if (auto ok = tamsel::net::init_http(); !ok)
        die(ok.error());

    // Child mode started by peak_kb: it prints one line, resident memory before the run and the
    // peak after, which the parent reads from the pipe.
    if (std::string(argv[1]) == "--memory" && argc == 4) {
        // One size-only run over the named manifest in a process of its own.
        const fs::path work = argv[2];
        ::setenv("XDG_CONFIG_HOME", (work / "home-memory").c_str(), 1);
        const long before = status_kb("VmRSS:");
        patch_ms(argv[3], work / "install-uptodate", true, PatchSeams::default_hash_threads());
        // VmHWM is the process's peak resident size so far, so it covers start-up, HTTP set-up and
        // the run together.
        std::printf("%ld %ld\n", before, status_kb("VmHWM:"));
        return 0;
    }

    const fs::path work = argv[1];
    const fs::path content = work / "content";
    Scale scale;
    std::optional<int> rounds;
    // Options apply in order, so a later --small-scale or --smoke replaces an earlier one whole,
    // round count included; --rounds wins over both because it is applied after the loop.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--small-scale") {
            scale = {.check_files = 500,
                     .check_mib = 256,
                     .uptodate_files = 5000,
                     .big_mib = 128,
                     .small_files = 1000,
                     .small_bytes = 8192,
                     .rounds = 5};
        } else if (arg == "--smoke") {
            // Every measurement and every row, on a few small files, in seconds: whether
            // the benchmark still runs to its end, not what it measures. Two rounds, so
            // both orders of the steps run.
            scale = {.check_files = 8,
                     .check_mib = 2,
                     .uptodate_files = 40,
                     .big_mib = 2,
                     .small_files = 10,
                     .small_bytes = 8192,
                     .rounds = 2};
        } else if (arg == "--rounds" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
            // --rounds takes the next argument only when it parses as a positive number; otherwise
            // "--rounds" falls through to the unknown-argument error.
            rounds = std::atoi(argv[++i]);
        } else {
            die("unknown argument " + arg +
                "; usage: bench_patch WORK-DIR [--small-scale | --smoke] [--rounds N]");
        }
    }
    if (rounds)
        scale.rounds = *rounds;
    ::setenv("XDG_CONFIG_HOME", (work / "home").c_str(), 1);
    fs::create_directories(content);
    // The rows into memory need a tmpfs that is no system folder, which the patch run
    // refuses as an install folder (/dev/shm is one): bench/patch.sh mounts one here in
    // the world's own mount namespace, so it goes away with the world.
    const fs::path shm = work / "tmpfs";
    struct statfs shm_fs {};
    // The check reads the mounted filesystem's magic number, so a plain folder at that path fails
    // and the run stops before generating any data.
    if (::statfs(shm.c_str(), &shm_fs) != 0 || shm_fs.f_type != TMPFS_MAGIC)
        die(shm.string() +
            " is not a tmpfs; run the benchmark through bench/patch.sh, which mounts one there");

    std::printf("generating data under %s ...\n", work.c_str());
    std::fflush(stdout);
    // Full check: files of mixed sizes averaging check_mib / check_files.
    std::vector<Entry> check;
    std::uint64_t check_bytes = 0;
    // Average size in bytes, e.g. 2048 MiB over 2000 files is 1073741 bytes.
    const std::uint64_t average = (scale.check_mib << 20) / static_cast<std::uint64_t>(scale.check_files);
    for (int i = 0; i < scale.check_files; ++i) {
        // Sizes run from half the average up to one and a half times it, stepping 7919 bytes
        // modulo the average: file 0 gets average / 2, file 1 average / 2 + 7919.
        const std::uint64_t size = average / 2 + (static_cast<std::uint64_t>(i) * 7919 % average);
        char name[64];
        // Files spread over 50 folders by i % 50, e.g. file 123 lands in data/d23/f00123.pak.
        std::snprintf(name, sizeof name, "data/d%02d/f%05d.pak", i % 50, i);
        // The data is written straight into the install folder; nothing is generated at the
        // files/none URL in the content folder.
        check.push_back(
            {name, write_random(work / "install-check" / name, size, i), kBase + "/files/none", size});
        check_bytes += size;
    }
    publish(content, "check", check);

    std::vector<Entry> uptodate;
    for (int i = 0; i < scale.uptodate_files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "assets/a%03d/f%05d.dat", i % 200, i);
        // Sizes cycle through 64 to 1023 bytes, so this manifest is large in entries rather than
        // in bytes.
        const std::uint64_t size = 64 + static_cast<std::uint64_t>(i) % 960;
        uptodate.push_back(
            {name, write_random(work / "install-uptodate" / name, size, i), kBase + "/files/none", size});
    }
    // Kept for the memory line at the end.
    const std::uint64_t uptodate_manifest_bytes = publish(content, "uptodate", uptodate);
    // Baseline for the memory run without entries.
    publish(content, "empty", {});

    const std::uint64_t big_size = scale.big_mib << 20;
    // Seed 7 for the big file; small files use seeds from 1000 upward, and the check and
    // up-to-date files use their index.
    const std::string big_sha = write_random(content / "files/big.bin", big_size, 7);
    publish(content, "big", {{"big.bin", big_sha, kBase + "/files/big.bin", big_size}});

    std::vector<Entry> small;
    std::string curl_config;
    for (int i = 0; i < scale.small_files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "small/s%05d.bin", i);
        const std::string url = kBase + "/files/" + name;
        small.push_back({name, write_random(content / "files" / name, scale.small_bytes, 1000 + i), url,
                         scale.small_bytes});
        // One url/output pair per file in curl's config syntax, so one curl process fetches them
        // all into curl-small.
        curl_config += "url = \"" + url + "\"\noutput = \"" + (work / "curl-small" / name).string() + "\"\n";
    }
    publish(content, "small", small);
    std::ofstream(work / "curl-small.conf") << curl_config;
    // Makes the generated content readable, and its folders enterable, by every user, for the
    // server that serves it.
    run("chmod -R a+rX '" + content.string() + "'");

    const unsigned threads = PatchSeams::default_hash_threads();

    // Prefix that feeds every file under install-check, NUL-separated and from inside that folder,
    // to the command appended to it.
    const std::string in_check =
        "cd '" + (work / "install-check").string() + "' && find . -type f -print0 | ";
    // Four processes share the files evenly; one process gets them all in one go.
    const std::string per_process = std::to_string((scale.check_files + 3) / 4);
    const std::string curl_big =
        "curl -sS -o '" + (work / "curl-big.bin").string() + "' " + kBase + "/files/big.bin";
    const std::string curl_small = "curl -sS --config '" + (work / "curl-small.conf").string() + "'";
    // What curl leaves in the page cache, forced to the device file by file (GNU sync
    // with file names calls fsync on each), as the patch run does before each rename.
    const std::string sync_big = " && sync '" + (work / "curl-big.bin").string() + "'";
    const std::string sync_small =
        " && find '" + (work / "curl-small").string() + "' -type f -print0 | xargs -0 sync";

    // Each measurement name holds one time per round, in round order.
    Timings t;
    // Clears both the patch run's and curl's output before each big download, so no step starts
    // from a file already present.
    auto fresh_big = [&] {
        fs::remove_all(work / "install-big");
        fs::remove(work / "curl-big.bin");
    };
    auto fresh_small = [&] {
        fs::remove_all(work / "install-small");
        fs::remove_all(work / "curl-small");
        // The small subfolder must exist beforehand, since curl's output paths include it and curl
        // is not asked to create folders.
        fs::create_directories(work / "curl-small" / "small");
    };
    // Each step runs once per round, so every series ends with scale.rounds entries.
    for (int round = 0; round < scale.rounds; ++round) {
        std::printf("round %d of %d\n", round + 1, scale.rounds);
        std::fflush(stdout);
        // Every measurement of a round, run in one order in even rounds and the reverse
        // in odd ones, so neither side keeps profiting from caches the other warmed.
        std::vector<std::function<void()>> steps = {
            [&] { t["check1"].push_back(patch_ms("check", work / "install-check", false, 1)); },
            [&] { t["checkN"].push_back(patch_ms("check", work / "install-check", false, threads)); },
            [&] { t["sha256sum"].push_back(shell_ms(in_check + "xargs -0 sha256sum >/dev/null")); },
            [&] { t["openssl1"].push_back(shell_ms(in_check + "xargs -0 openssl dgst -sha256 >/dev/null")); },
            [&] {
                t["openssl4"].push_back(shell_ms(in_check + "xargs -0 -P 4 -n " + per_process +
                                                 " openssl dgst -sha256 >/dev/null"));
            },
            [&] { t["sizes"].push_back(patch_ms("uptodate", work / "install-uptodate", true, threads)); },
            [&] {
                fresh_big();
                t["big"].push_back(patch_ms("big", work / "install-big", false, threads));
            },
            [&] {
                fresh_big();
                t["big_curl"].push_back(shell_ms(curl_big));
            },
            [&] {
                fresh_big();
                t["big_curl_sync"].push_back(shell_ms(curl_big + sync_big));
            },
            [&] {
                fresh_small();
                t["small"].push_back(patch_ms("small", work / "install-small", false, threads));
            },
            [&] {
                fresh_small();
                t["small_curl"].push_back(shell_ms(curl_small));
            },
            [&] {
                fresh_small();
                t["small_curl_sync"].push_back(shell_ms(curl_small + sync_small));
            },
        };
        // The same into memory (tmpfs), where forcing each file to the device costs
        // nothing: what the run costs per file beside the flush the disk makes it wait for.
        steps.push_back([&] {
            fs::remove_all(shm / "install-big");
            t["big_shm"].push_back(patch_ms("big", shm / "install-big", false, threads));
            // Removed right after timing, so the big file does not hold tmpfs memory during the
            // other steps.
            fs::remove_all(shm / "install-big");
        });
        steps.push_back([&] {
            fs::remove_all(shm / "install-small");
            // This install stays until the next round's step or the removal after the table.
            t["small_shm"].push_back(patch_ms("small", shm / "install-small", false, threads));
        });
        if (round % 2 == 1)
            std::reverse(steps.begin(), steps.end());
        for (auto& step : steps)
            step();
    }
    // Leaves no download output on disk once the rounds are done.
    fresh_big();
    fresh_small();

    // Peak memory of a size-only run over the large manifest and over an empty one
    // (the client, TLS and trust store alone), each in a fresh process.
    auto peak_kb = [&](const char* manifest) {
        // Runs this same program in --memory mode through the shell, so each measurement starts
        // from a fresh process.
        const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --memory '" +
                                    work.string() + "' " + manifest;
        // pclose closes the pipe and waits for the child when the pointer goes out of scope.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        char buf[128] = {};
        // A child that printed nothing, such as one that died, stops the benchmark.
        if (!pipe || !std::fgets(buf, sizeof buf, pipe.get()))
            die("memory run failed");
        long before = 0, hwm = 0;
        std::sscanf(buf, "%ld %ld", &before, &hwm);
        return hwm;
    };
    const long hwm = peak_kb("uptodate");
    const long hwm_empty = peak_kb("empty");

    // Bytes over seconds, with the time clamped to at least 1 ms; e.g. 1024 MiB in 2000 ms is 512
    // MiB/s.
    auto mib_per_s = [](std::uint64_t bytes, std::uint64_t ms) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f MiB/s",
                      static_cast<double>(bytes) / 1048576.0 /
                          (static_cast<double>(std::max<std::uint64_t>(ms, 1)) / 1000.0));
        return std::string(buf);
    };

    std::printf("\n%d alternating rounds; %u hashing threads; %u cores; times are medians, the ratio "
                "(reference time / ours, per round) is min / median / max\n\n",
                scale.rounds, threads, std::thread::hardware_concurrency());
    row("", "patch run", "reference", "ratio");
    const std::string check_what = "full check, " + std::to_string(scale.check_files) + " files, " +
                                   std::to_string(check_bytes >> 20) + " MiB";
    compare(t, check_what + ", 1 thread", "check1", "sha256sum", "sha256sum");
    compare(t, "  same", "check1", "openssl1", "openssl, 1 process");
    compare(t, "full check, same, " + std::to_string(threads) + " threads", "checkN", "sha256sum",
            "sha256sum");
    compare(t, "  same", "checkN", "openssl4", "openssl, 4 processes");
    // Throughput from the medians of the multithreaded run and of four openssl processes.
    row("  throughput (openssl, 4 processes)", mib_per_s(check_bytes, median(t["checkN"])),
        mib_per_s(check_bytes, median(t["openssl4"])), "");
    // The size-only row has no reference to compare against.
    row("size-only check, " + std::to_string(scale.uptodate_files) + " files", ms_text(median(t["sizes"])),
        "", "");
    const std::string big_what = "download, 1 file of " + std::to_string(scale.big_mib) + " MiB";
    compare(t, big_what, "big", "big_curl", "curl");
    compare(t, "  same", "big", "big_curl_sync", "curl + sync");
    row("  throughput (curl)", mib_per_s(big_size, median(t["big"])),
        mib_per_s(big_size, median(t["big_curl"])), "");
    compare(t, "  into tmpfs (no device flush)", "big_shm", "big_curl", "curl");
    const std::string small_what = "download, " + std::to_string(scale.small_files) + " files of " +
                                   std::to_string(scale.small_bytes) + " B";
    compare(t, small_what, "small", "small_curl", "curl");
    compare(t, "  same", "small", "small_curl_sync", "curl + sync");
    compare(t, "  into tmpfs (no device flush)", "small_shm", "small_curl", "curl");
    // The small tmpfs install, kept through the rounds, is removed only now.
    fs::remove_all(shm / "install-small");
    std::printf("\nsha256sum, openssl: over the same files (find | xargs; 4 processes with xargs -P 4)\n"
                "curl: the same URLs, one process, one reused connection; + sync: then GNU sync on\n"
                "each file it wrote (fsync per file), the flush the patch run makes before each rename\n\n");
    // The last figure is the memory above the empty-manifest run per byte of manifest, e.g. 30000
    // KiB against 10000 KiB with a 4 MiB manifest gives 20000 * 1024 / 4194304, about 4.9x.
    std::printf(
        "peak resident memory, size-only run: %ld KiB over %d entries (manifest %llu KiB), %ld KiB over an "
        "empty manifest; the entries cost %.1fx the manifest's size\n",
        hwm, scale.uptodate_files, static_cast<unsigned long long>(uptodate_manifest_bytes >> 10), hwm_empty,
        static_cast<double>(hwm - hwm_empty) * 1024.0 / static_cast<double>(uptodate_manifest_bytes));
    return 0;
}
