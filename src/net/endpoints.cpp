/*
 * Each allow-list is a fixed one-entry array built from a deployment host, returned as a HostList.
 */
#include "net/endpoints.hpp"

#include "deployment.hpp"

#include <array>

namespace tamsel::net {
namespace {

constexpr std::array<std::string_view, 1> kContentHosts{deployment::kContentHost};
constexpr std::array<std::string_view, 1> kApiHosts{deployment::kSiteHost};

} // namespace

HostList allowed_content_hosts() {
    return kContentHosts;
}

HostList allowed_api_hosts() {
    return kApiHosts;
}

} // namespace tamsel::net
