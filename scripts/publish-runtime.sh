#!/usr/bin/env bash
# Publishes a stand-in Wine runtime into a content folder, as the content host serves it:
#   wine/tamsel-wine-local.tar.xz   a small build whose bin/wine and bin/wineserver hand
#                                   over to the system's Wine (Debian's wine, wine64)
#   wine/runtime.json               the runtime index naming it for this platform
#   wine/runtime.json.sig           base64 of its minisign signature (manifest key)
#
# usage: publish-runtime.sh CONTENT_DIR [--serial N] [--expires RFC3339] [--key FILE]
#                           [--deployment FILE]
# The serial defaults to the current time in seconds, so a later publication is never
# refused as a roll-back by a launcher that accepted an earlier one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
content=${1:?usage: publish-runtime.sh CONTENT_DIR [--serial N] [--expires T] [--key FILE] [--deployment FILE]}
shift
serial=$(date +%s)
expires=2099-01-01T00:00:00Z
key=$root/build/deploy/manifest.key
deployment=$root/deploy/local.json
while [ $# -gt 0 ]; do
    case $1 in
        --serial) serial=$2; shift 2 ;;
        --expires) expires=$2; shift 2 ;;
        --key) key=$2; shift 2 ;;
        --deployment) deployment=$2; shift 2 ;;
        *) echo "publish-runtime.sh: unknown option $1" >&2; exit 2 ;;
    esac
done
read -r host platform < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["content_host"], d["platform_key"])' "$deployment")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/bin" "$work/build/share" "$content/wine"
printf '#!/bin/sh\nexec /usr/bin/wine "$@"\n' > "$work/build/bin/wine"
printf '#!/bin/sh\nexec /usr/bin/wineserver "$@"\n' > "$work/build/bin/wineserver"
printf 'stand-in Wine build of the local deployment\n' > "$work/build/share/README"
chmod 0755 "$work/build/bin/wine" "$work/build/bin/wineserver"
archive=$content/wine/tamsel-wine-local.tar.xz
tar -cJf "$archive" -C "$work/build" --owner=0 --group=0 --numeric-owner --sort=name bin share
sha=$(sha256sum "$archive" | cut -d' ' -f1)
size=$(stat -c %s "$archive")

cat > "$content/wine/runtime.json" <<JSON
{
  "runtime_version": $serial,
  "expires_at": "$expires",
  "platforms": {
    "$platform": {
      "version": "local-$serial",
      "url": "https://$host/wine/tamsel-wine-local.tar.xz",
      "sha256": "$sha",
      "size_bytes": $size,
      "wine_bin": "bin/wine"
    }
  }
}
JSON
minisign -S -s "$key" -m "$content/wine/runtime.json" -x "$work/runtime.json.minisig" \
    -t "Wine runtime index $serial" >/dev/null
base64 -w0 "$work/runtime.json.minisig" > "$content/wine/runtime.json.sig"
echo "published Wine runtime $serial ($size bytes, sha256 $sha) in $content/wine"
