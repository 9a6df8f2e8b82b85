#!/usr/bin/env bash
# Renders the page's images and the window icon from their SVG sources in
# art/. Run it after changing an SVG and commit the PNGs with it. Needs
# rsvg-convert (librsvg2-bin) and the display face's system copy
# (fonts-cabinsketch) for the lettering of the wordmark.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
art="$root/art"
assets="$root/web/assets"

rsvg-convert "$art/backdrop.svg" -o "$assets/backdrop.png"
rsvg-convert "$art/logo.svg" -o "$assets/logo.png"
rsvg-convert "$art/wordmark.svg" -o "$assets/wordmark.png"

# The window icon is the emblem on a square canvas.
icon_svg=$(mktemp --suffix=.svg)
trap 'rm -f "$icon_svg"' EXIT
sed 's|width="1012" height="943" viewBox="0 0 1012 943"|width="256" height="256" viewBox="0 -34.5 1012 1012"|' \
    "$art/logo.svg" >"$icon_svg"
rsvg-convert "$icon_svg" -o "$art/icon-256.png"
# The sizes the window layer carries (config/icons; the largest is the window's icon).
for size in 32 128; do
    rsvg-convert -w "$size" -h "$size" "$icon_svg" -o "$root/config/icons/${size}x${size}.png"
done
