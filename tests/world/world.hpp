// The test world as a test inside it sees it (tests/world/run-in-world starts it): the
// content host's folder, the fault server's script and records, the nginx log, and
// which server a host name reaches. Test code only; the program never reads any of it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamsel::test {

// One request as the fault server received it.
struct FaultRequest {
    int connection = 0; // numbered from 1 in the order the server accepted them
    std::string sni;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    std::string body;

    // The first header of that name (any case).
    std::optional<std::string> header(std::string_view name) const;
};

// One line of the content host's access log.
struct NginxRequest {
    long connection = 0;
    long connection_requests = 0; // 1 for the first request on a connection
    std::string host;
    std::string request; // "GET /a HTTP/1.1"
    int status = 0;
    std::string range; // the Range header, "-" when none
};

enum class Server { Nginx, Fault, Silent };

class World {
public:
    // The world this process runs in; nullopt outside run-in-world.
    static std::optional<World> open();

    // This run's folder (removed when the run ends).
    const std::filesystem::path& dir() const { return dir_; }
    // The folder the content host serves; fault-server "file" answers read it too.
    std::filesystem::path content() const { return dir_ / "content-root"; }
    // The certificate of the world's own authority.
    std::filesystem::path ca_certificate() const;

    // Back to the start: no fault script, empty records, default routes, and an empty
    // content folder when it is the run's own (a folder given with --content is kept).
    void reset() const;

    // Writes a file under the content folder (folders made as needed).
    void put(std::string_view relative_path, std::string_view bytes) const;

    // Replaces the fault server's script: {"/path": [answer, ...], ...} (see README.md).
    void script(const nlohmann::json& routes) const;
    // Lets the answers scripted with {"hold_until": name} go on (until the next reset).
    void release(std::string_view name) const;

    std::vector<FaultRequest> fault_requests() const;
    // Connections the fault server accepted (TLS or not).
    int fault_connections() const;
    // nginx writes a line only after its answer has gone out, so this waits up to 30
    // seconds (room for a busy machine) for at least `expected` lines.
    std::vector<NginxRequest> nginx_requests(std::size_t expected = 0) const;

    // Makes `host` resolve to the given server's address from now on.
    void route(std::string_view host, Server server) const;

private:
    explicit World(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::string address(Server server) const;
    std::filesystem::path dir_;
};

// Base fixture of network tests: sets up the HTTP library, finds the world (the test
// fails outside it) and resets it before each test.
class WorldTest : public ::testing::Test {
protected:
    void SetUp() override;
    const World& world() const { return *world_; }

private:
    std::optional<World> world_;
};

} // namespace tamsel::test
