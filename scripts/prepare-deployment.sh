#!/usr/bin/env bash
# Prepares the local deployment that scripts/run.sh opens the launcher in and the
# end-to-end tests drive: the content host's folder with a small stand-in game under
# a signed manifest, and what the other services of the test world serve.
#
#   prepare-deployment.sh BUILD_DIR [OUT_DIR]
#
# OUT_DIR (default BUILD_DIR/local-deployment) gets game/ (the stand-in game as a
# player would have it) and content/ (what the content host serves). A second run with
# the same inputs leaves everything as it is, so a game published later with
# scripts/publish-game.py stays until the inputs change.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: prepare-deployment.sh BUILD_DIR [OUT_DIR]}" && pwd)
out=${2:-$build/local-deployment}
mkdir -p "$out"
out=$(cd "$out" && pwd)

# The stand-in game client, when the build made it.
client=$build/standin-client/Quenmoor.exe
[ -f "$client" ] || client=""
# The pieces other services publish, where this tree has them.
runtime_publisher=$root/scripts/publish-runtime.sh
[ -x "$runtime_publisher" ] || runtime_publisher=""

# What the deployment is made from; when none of it changed, the deployment stands.
fingerprint=$(
    {
        sha256sum "$root/scripts/prepare-deployment.sh" "$root/scripts/publish-game.py" \
            "$build/deploy/manifest.pub" "$build/world/world.env"
        [ -z "$client" ] || sha256sum "$client"
        [ -z "$runtime_publisher" ] || sha256sum "$runtime_publisher"
    } | sha256sum | cut -d' ' -f1
)
prepare_game() {
    echo "Preparing the local deployment in $out"

    # The stand-in game: the client and a few data files of known content.
    game=$out/game
    rm -rf "$game"
    mkdir -p "$game/Data/Paks" "$game/Data/Localization"
    if [ -n "$client" ]; then
        cp "$client" "$game/Quenmoor.exe"
        # Started from this deployment, the stand-in shows a window with "Exit" and
        # "Return to Character Select", so that a person can try the whole Play road.
        printf 'show the window\n' > "$game/standin-window.flag"
    fi
    python3 -c '
import hashlib, sys
block, out = b"tamsel", bytearray()
while len(out) < 768 * 1024:
    block = hashlib.sha256(block).digest()
    out += block
open(sys.argv[1], "wb").write(out)
' "$game/Data/Paks/base.pak"
    printf 'greeting=Welcome to Tamsel\nfarewell=Safe travels\n' > "$game/Data/Localization/en_US.txt"
    printf 'stand-in game data 1.0.0\n' > "$game/Data/version.txt"

    rm -rf "$out/content"
    mkdir -p "$out/content"
    # A build without mingw-w64 has no stand-in client; the rest is published all the same.
    local publish=(python3 "$root/scripts/publish-game.py" "$game" --build "$build" --content "$out/content")
    [ -n "$client" ] || publish+=(--without-client)
    "${publish[@]}" >/dev/null

    # The signed Wine runtime index and its archive, a small build over Debian's Wine.
    if [ -n "$runtime_publisher" ]; then
        "$runtime_publisher" "$out/content" --key "$build/deploy/manifest.key" >/dev/null
    fi
}
if [ "$(cat "$out/.prepared" 2>/dev/null)" != "$fingerprint" ]; then
    prepare_game
    rm -f "$out/.released"
    echo "$fingerprint" > "$out/.prepared"
fi

# A signed release description of the launcher as built, so the update check finds a
# release and nothing newer; made again whenever the build makes another launcher. Only
# the program the build made is signed, under the version the build gave it: the
# launcher's own update replaces the file in place with another version, which keeps
# the release it came from.
launcher=$build/tamsel-launcher
if [ -x "$root/scripts/release.sh" ] && [ -f "$launcher" ]; then
    # shellcheck source=/dev/null
    . "$build/world/world.env" # CONTENT_HOST
    made=$(cat "$launcher.built" 2>/dev/null || true) # "VERSION SHA256", written by the build
    version=${made%% *}
    stamp="$version $(sha256sum < "$launcher" | cut -d' ' -f1)"
    if [ -z "$made" ] || [ "$stamp" != "$made" ]; then
        echo "The launcher in $build is not the one this build made (an update replaces it), so the" \
            "deployment's launcher release stays as it is; remove $launcher and $out/.released to" \
            "build and publish the build's own."
    elif [ "$(cat "$out/.released" 2>/dev/null)" != "$stamp" ]; then
        "$root/scripts/release.sh" --key "$build/deploy/updater.key" --version "$version" --program "$launcher" \
            --out "$out/content" --base-url "https://$CONTENT_HOST" >/dev/null
        echo "$stamp" > "$out/.released"
    fi
fi
echo "The local deployment in $out is ready."
