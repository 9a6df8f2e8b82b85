#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent, and
# quick when everything is present: apt is only asked when something is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | grep -v '^\s*$')
missing=()
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# npm comes with the machine's Node.js; Debian's own npm package is only a fallback
# (it conflicts with a Node.js that carries its own npm).
if ! command -v npm >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive ${sudo:-} apt-get install -y -qq --no-install-recommends npm
fi
# Page tests drive Debian's Chromium through playwright-core, pinned in package-lock.json.
# It goes into build/node/ of the build tree (npm's cache too), and npm speaks only when
# it fails.
root=$(cd "$here/.." && pwd)
node_dir=$root/build/node
if [ -f "$root/package-lock.json" ] &&
    { [ ! -d "$node_dir/node_modules/playwright-core" ] ||
        ! cmp -s "$root/package-lock.json" "$node_dir/package-lock.json"; }; then
    mkdir -p "$node_dir"
    cp "$root/package.json" "$root/package-lock.json" "$node_dir/"
    if ! out=$(npm ci --prefix "$node_dir" --cache "$node_dir/npm-cache" --no-audit --no-fund \
        --no-update-notifier --loglevel=error 2>&1); then
        echo "$out" >&2
        echo "setup: npm could not install the page tests' packages into $node_dir" >&2
        exit 1
    fi
fi
