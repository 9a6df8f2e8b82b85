// The two remote hosts the launcher's own code may request, as the allow-lists
// handed to `make_http_client` and `parse_allowed_url`. Both hold one entry, taken
// from the deployment the program was built for, and never change while it runs.
#pragma once

#include "net/url_policy.hpp"

namespace tamsel::net {

// The content host: patch manifest and files, news feed, Wine runtime.
HostList allowed_content_hosts();

// The site host: login, session refresh, wiki.
HostList allowed_api_hosts();

} // namespace tamsel::net
