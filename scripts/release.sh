#!/usr/bin/env bash
# Publishes a built launcher as a release: signs the program file with the updater key
# (a prehashed minisign signature whose trusted comment names the version and the
# platform) and writes the release description the launchers check.
#
#   scripts/release.sh --key updater.key --version 0.2.20 --program build/tamsel-launcher \
#       --out site-root [--base-url https://content.example] [--platform linux-x86_64] \
#       [--date 2026-12-13] [--notes "What changed"]
#
# Afterwards DIR holds launcher-latest.json and launcher/VERSION/PLATFORM/tamsel-launcher;
# upload both to the content host's root. The base URL defaults to the content host of
# deploy/local.json. The secret key must not be password-protected (or minisign asks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

key= version= program= out= base_url= platform=linux-x86_64 date= notes=
while [ $# -gt 0 ]; do
    case "$1" in
        --key) key=$2 ;;
        --version) version=$2 ;;
        --program) program=$2 ;;
        --out) out=$2 ;;
        --base-url) base_url=$2 ;;
        --platform) platform=$2 ;;
        --date) date=$2 ;;
        --notes) notes=$2 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
    shift 2
done
for name in key version program out; do
    if [ -z "${!name}" ]; then echo "missing --$name" >&2; exit 2; fi
done
if ! [[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]]; then
    echo "version must be numbers separated by dots: $version" >&2; exit 2
fi
if ! [[ $platform =~ ^[A-Za-z0-9_-]+$ ]]; then
    echo "platform must be letters, digits, '-' or '_': $platform" >&2; exit 2
fi
if [ -z "$base_url" ]; then
    host=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["content_host"])' \
        "$root/deploy/local.json")
    base_url="https://$host"
fi
date=${date:-$(date -u +%Y-%m-%d)}

rel="launcher/$version/$platform/tamsel-launcher"
mkdir -p "$out/$(dirname "$rel")"
cp "$program" "$out/$rel.tmp"
mv -f "$out/$rel.tmp" "$out/$rel"
minisign -S -s "$key" -m "$out/$rel" -x "$out/$rel.minisig" \
    -t "tamsel-launcher $version $platform" >/dev/null

python3 - "$out" "$rel" "$version" "$platform" "$base_url" "$date" "$notes" <<'EOF'
import base64, hashlib, json, os, sys
out, rel, version, platform, base_url, date, notes = sys.argv[1:]
path = os.path.join(out, rel)
data = open(path, 'rb').read()
signature = base64.b64encode(open(path + '.minisig', 'rb').read()).decode()
description = {
    'version': version,
    'date': date,
    'notes': notes,
    'platforms': {
        platform: {
            'url': base_url.rstrip('/') + '/' + rel,
            'size': len(data),
            'sha256': hashlib.sha256(data).hexdigest(),
            'signature': signature,
        }
    },
}
tmp = os.path.join(out, 'launcher-latest.json.tmp')
with open(tmp, 'w') as f:
    json.dump(description, f, indent=2)
    f.write('\n')
os.replace(tmp, os.path.join(out, 'launcher-latest.json'))
EOF
echo "$out/launcher-latest.json"
