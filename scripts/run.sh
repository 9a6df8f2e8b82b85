#!/usr/bin/env bash
# Installs the Debian packages the build and the deployment need when they are missing
# (nothing that only the tests use), builds what the run needs, prepares the local
# deployment in the build tree and opens the launcher inside it: the test world's
# private network, where the deployment's hosts are local servers
# (tests/world/README.md).
#
#   scripts/run.sh [--no-world] [LAUNCHER ARGUMENTS...]
#
#   --no-world   start the launcher against the deployment's real hosts, without the
#                test world (for a build made with your own deployment description)
#
# Nothing outside the build tree and the launcher's own folders of the user is changed
# (apart from Debian packages that scripts/setup.sh installs when they are missing).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
world=1
while [ $# -gt 0 ]; do
    case $1 in
    --no-world) world=0; shift ;;
    --) shift; break ;;
    *) break ;;
    esac
done
say() { echo "run: $*"; }

say "checking the Debian packages the build and the local deployment need"
"$root/scripts/setup.sh"

if [ ! -f "$build/build.ninja" ]; then
    say "configuring the build in $build"
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
fi
# Only the launcher and what the local deployment serves; the tests are built by
# scripts/test.sh.
# The stand-in game client is a target only where mingw-w64 is installed. The list is
# read whole before it is searched: a search that stops at its match would end ninja
# with SIGPIPE while it still writes, and the target would count as missing.
targets=(tamsel-launcher)
known=$'\n'$(ninja -C "$build" -t targets all 2>/dev/null || true)
for extra in standin_client; do
    if [[ $known == *$'\n'"$extra:"* ]]; then
        targets+=("$extra")
    fi
done
say "building ${targets[*]} (the first build takes a few minutes)"
cmake --build "$build" --target "${targets[@]}"
launcher=$build/tamsel-launcher

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    say "there is no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)"
    exit 2
fi
# Under sudo the X server's cookie stays in the user's home; point at it.
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ]; then
    user_home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
    [ ! -r "$user_home/.Xauthority" ] || export XAUTHORITY=$user_home/.Xauthority
fi

if [ $world -eq 0 ]; then
    say "starting the launcher against the deployment's own hosts"
    exec "$launcher" "$@"
fi

"$root/scripts/prepare-deployment.sh" "$build" | sed 's/^/run: /'
cat <<'EOF'

    +-------------------------------------------------------------+
    |  Log in with the local test account:                        |
    |      user name   tester                                     |
    |      password    tamsel                                     |
    +-------------------------------------------------------------+

EOF
say "opening the launcher in the test world (the run ends when its window is closed and the game has ended)"
# In the user namespace a normal user gets, they are root, and libraries that ask the
# user database for a home (Mesa's shader cache) would look in root's; keep them in the
# user's own.
export XDG_CACHE_HOME=${XDG_CACHE_HOME:-$HOME/.cache}
# The window reaches the display through its socket in the file system, which the
# world's private network leaves visible; XAUTHORITY and the rest of the environment
# go along.
exec "$root/tests/world/run-in-world" --state "$build/world" --content "$build/local-deployment/content" \
    -- "$launcher" "$@"
