/*
 * Gives tests a view of the run's folder, named by TAMSEL_WORLD_DIR, through plain file
 * operations. Writers overwrite a file in place (hosts, content, release markers) or write and
 * rename it (the fault script). Readers split the fault server's and nginx's logs into non-empty
 * lines and parse one record per line. WorldTest::SetUp initialises HTTP, opens the world and
 * resets it, so each test starts with empty logs and default routes.
 */
#include "world.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/http.hpp"

namespace tamsel::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string rather than an error, so a log not yet
// written reads as no records.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Rewrites the file in place: the file is bind-mounted (over /etc/hosts), so it must
// keep its inode.
void overwrite(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush())
        throw std::runtime_error("could not write " + path.string());
}

// Blank lines are dropped, so "a\n\nb\n" gives two lines and an empty file gives none.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

} // namespace

std::optional<std::string> FaultRequest::header(std::string_view name) const {
    auto lower = [](std::string_view s) {
        std::string r(s);
        for (auto& c : r)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return r;
    };
    // Both sides are lowered on each comparison; the first match in sent order wins.
    for (const auto& [k, v] : headers) {
        if (lower(k) == lower(name))
            return v;
    }
    return std::nullopt;
}

std::optional<World> World::open() {
    const char* dir = std::getenv("TAMSEL_WORLD_DIR");
    // The folder counts as a world only if it holds hosts.default.
    if (!dir || !fs::exists(fs::path(dir) / "hosts.default"))
        return std::nullopt;
    return World(dir);
}

fs::path World::ca_certificate() const {
    const char* state = std::getenv("TAMSEL_WORLD_STATE");
    // With TAMSEL_WORLD_STATE unset, this is the relative path certs/ca.crt.
    return fs::path(state ? state : "") / "certs" / "ca.crt";
}

void World::reset() const {
    // Only the run's own folder is emptied, never one handed to the runner with --content.
    if (fs::exists(dir_ / "content") && fs::equivalent(content(), dir_ / "content")) {
        for (const auto& entry : fs::directory_iterator(content()))
            fs::remove_all(entry.path());
    }
    // Removing the script and every released- marker makes held answers hold again until release
    // is called.
    fs::remove(dir_ / "fault" / "script.json");
    std::error_code none;
    for (const auto& entry : fs::directory_iterator(dir_ / "fault", none)) {
        if (entry.path().filename().string().starts_with("released-"))
            fs::remove(entry.path());
    }
    // Existing logs are truncated through overwrite, keeping their inodes; a log that does not
    // exist is not created.
    for (auto log : {dir_ / "fault" / "requests.jsonl", dir_ / "fault" / "connections.log",
                     dir_ / "nginx" / "access.log"}) {
        if (fs::exists(log))
            overwrite(log, "");
    }
    // Drops every route added with route.
    overwrite(dir_ / "hosts", read_file(dir_ / "hosts.default"));
}

void World::put(std::string_view relative_path, std::string_view bytes) const {
    fs::path path = content() / relative_path;
    fs::create_directories(path.parent_path());
    overwrite(path, bytes);
}

void World::release(std::string_view name) const {
    // The marker is an empty file; only its presence matters.
    overwrite(dir_ / "fault" / ("released-" + std::string(name)), "");
}

void World::script(const nlohmann::json& routes) const {
    // A new file, renamed into place: the server notices the change by its inode and
    // never reads half a script.
    const fs::path target = dir_ / "fault" / "script.json";
    const fs::path tmp = dir_ / "fault" / "script.json.tmp";
    overwrite(tmp, nlohmann::json{{"routes", routes}}.dump());
    fs::rename(tmp, target);
}

std::vector<FaultRequest> World::fault_requests() const {
    std::vector<FaultRequest> out;
    // Each line is one JSON object. A missing field makes at() throw, and a non-string sni, such
    // as null, becomes "".
    for (const auto& line : lines_of(read_file(dir_ / "fault" / "requests.jsonl"))) {
        auto j = nlohmann::json::parse(line);
        FaultRequest r;
        r.connection = j.at("connection").get<int>();
        r.sni = j.at("sni").is_string() ? j.at("sni").get<std::string>() : "";
        r.method = j.at("method").get<std::string>();
        r.target = j.at("target").get<std::string>();
        for (const auto& h : j.at("headers"))
            r.headers.emplace_back(h.at(0).get<std::string>(), h.at(1).get<std::string>());
        r.body = j.at("body").get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

int World::fault_connections() const {
    return static_cast<int>(lines_of(read_file(dir_ / "fault" / "connections.log")).size());
}

std::vector<NginxRequest> World::nginx_requests(std::size_t expected) const {
    std::vector<std::string> lines;
    // Polls every 10 ms. After 30 s it returns whatever lines exist, possibly fewer than expected;
    // with expected 0 it returns at once.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        lines = lines_of(read_file(dir_ / "nginx" / "access.log"));
        if (lines.size() >= expected || std::chrono::steady_clock::now() > give_up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<NginxRequest> out;
    for (const auto& line : lines) {
        // $connection $connection_requests $host "$request" $status $body_bytes_sent "$http_range"
        std::istringstream in(line);
        NginxRequest r;
        in >> r.connection >> r.connection_requests >> r.host;
        // Example: `3 1 a "GET /a HTTP/1.1" 206 10 "bytes=0-9"` gives request "GET /a HTTP/1.1",
        // status 206 and range bytes=0-9, with the outer quotes stripped; the byte count is read
        // and dropped.
        auto first = line.find('"');
        auto second = line.find('"', first + 1);
        r.request = line.substr(first + 1, second - first - 1);
        std::istringstream rest(line.substr(second + 1));
        long sent = 0;
        std::string range;
        rest >> r.status >> sent >> range;
        r.range = range.size() >= 2 ? range.substr(1, range.size() - 2) : range;
        out.push_back(std::move(r));
    }
    return out;
}

std::string World::address(Server server) const {
    std::string key = server == Server::Nginx   ? "NGINX_ADDRESS="
                      : server == Server::Fault ? "FAULT_ADDRESS="
                                                : "SILENT_ADDRESS=";
    for (const auto& line : lines_of(read_file(dir_ / "addresses"))) {
        if (line.starts_with(key))
            return line.substr(key.size());
    }
    throw std::runtime_error("the world names no address for that server");
}

void World::route(std::string_view host, Server server) const {
    std::string hosts;
    // Keeps each line whose second field is not host, then appends one new line, so a repeated
    // route replaces the old one instead of adding another.
    for (const auto& line : lines_of(read_file(dir_ / "hosts"))) {
        std::istringstream in(line);
        std::string address, name;
        in >> address >> name;
        if (name != host)
            hosts += line + "\n";
    }
    hosts += address(server) + " " + std::string(host) + "\n";
    overwrite(dir_ / "hosts", hosts);
}

void WorldTest::SetUp() {
    // A failed ASSERT ends SetUp early, so reset is skipped.
    ASSERT_TRUE(net::init_http().has_value());
    world_ = World::open();
    ASSERT_TRUE(world_.has_value()) << "network tests run inside the test world: tests/world/run-in-world";
    world_->reset();
}

} // namespace tamsel::test
