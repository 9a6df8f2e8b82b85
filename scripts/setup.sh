#!/usr/bin/env bash
# Installs what is missing. Idempotent, and quick when everything is present: apt is
# only asked when something is missing, npm only when the page tests' packages are.
#
#   scripts/setup.sh           the Debian packages the build and the local deployment
#                              need (packages.txt): what scripts/run.sh uses
#   scripts/setup.sh --tests   those, the ones only the tests need (packages-test.txt),
#                              and the page tests' npm packages in build/node/
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
tests=0
case ${1:-} in
"") ;;
--tests) tests=1 ;;
*) echo "usage: setup.sh [--tests]" >&2; exit 2 ;;
esac

lists=("$here/packages.txt")
[ $tests -eq 0 ] || lists+=("$here/packages-test.txt")
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | grep -v '^\s*$' || true)
missing=()
# Another apt (an unattended upgrade, a second set-up) may hold dpkg's lock: wait for it
# rather than fail at once. The front end is set past sudo, which would drop it.
apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900)
[ "$(id -u)" -eq 0 ] || apt_get=(sudo "${apt_get[@]}")
# One question to dpkg for the whole list: one a package takes seconds on a busy machine.
declare -A present=()
if [ ${#wanted[@]} -gt 0 ]; then
    while read -r name status; do
        [ "$status" != "install ok installed" ] || present[$name]=1
    done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null || true)
fi
for pkg in "${wanted[@]}"; do
    [ -n "${present[$pkg]:-}" ] || missing+=("$pkg")
done
# Without root and without sudo, the user is told what to run as root, and nothing more.
can_install() {
    if [ "${apt_get[0]}" != sudo ] || command -v sudo >/dev/null 2>&1; then return 0; fi
    echo "setup: these Debian packages are missing: $*" >&2
    echo "setup: there is no sudo to install them with; run this as root, then run the set-up again:" >&2
    echo "    apt-get update && apt-get install -y --no-install-recommends $*" >&2
    exit 1
}
if [ ${#missing[@]} -gt 0 ]; then
    can_install "${missing[@]}"
    echo "installing: ${missing[*]}"
    "${apt_get[@]}" update -qq
    "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
[ $tests -eq 1 ] || exit 0

# npm comes with the machine's Node.js; Debian's own npm package is only a fallback
# (it conflicts with a Node.js that carries its own npm).
if ! command -v npm >/dev/null 2>&1; then
    can_install npm
    "${apt_get[@]}" install -y -qq --no-install-recommends npm
fi

# Page tests drive Debian's Chromium through playwright-core, pinned in package-lock.json,
# installed into build/node/ (npm's cache beside it in build/npm-cache/).
[ -f "$root/package-lock.json" ] || exit 0
build=$root/build
node_dir=$build/node
# Written last into a whole install, so that a folder without it (an install that was
# cut short, or one made before this marker existed) is never taken for one.
marker=.installed-package-lock.json
installed() { cmp -s "$root/package-lock.json" "$node_dir/$marker" && [ -d "$node_dir/node_modules/playwright-core" ]; }
mkdir -p "$build"
# Two set-ups at once take turns: the second finds the first one's whole install, or
# none at all, and never a folder that is still being filled.
exec 9>"$build/node.lock"
flock 9
installed && exit 0
# What an install cut short (killed, machine stopped) left; nobody else installs now.
rm -rf "$build"/node.new.* "$build"/node.old.*
staging=$(mktemp -d "$build/node.new.XXXXXX")
trap 'rm -rf "$staging"' EXIT
chmod u=rwx,go=rx "$staging"
cp "$root/package.json" "$root/package-lock.json" "$staging/"
# Run from inside the folder rather than with --prefix, which would also move npm's
# global configuration into it: the machine's and the user's npm settings (a proxy, the
# certificates of the registry) are read as by any npm command there.
if ! out=$(cd "$staging" && npm ci --cache "$build/npm-cache" --no-audit --no-fund \
    --no-update-notifier --loglevel=error 2>&1); then
    echo "$out" >&2
    echo "setup: npm could not install the page tests' packages into $node_dir" >&2
    exit 1
fi
cp "$root/package-lock.json" "$staging/$marker"
if [ -e "$node_dir" ]; then
    old=$(mktemp -d "$build/node.old.XXXXXX")
    mv "$node_dir" "$old/"
    mv "$staging" "$node_dir"
    rm -rf "$old"
else
    mv "$staging" "$node_dir"
fi
