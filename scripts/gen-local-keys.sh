#!/usr/bin/env bash
# Makes the local deployment's key pairs and login signing key in the given folder.
# Idempotent: existing keys are kept, so a rebuild signs with the same keys.
set -euo pipefail
dir=${1:?usage: gen-local-keys.sh DIR}
mkdir -p "$dir"
cd "$dir"
for name in manifest updater; do
    if [ ! -s "$name.pub" ] || [ ! -s "$name.key" ]; then
        rm -f "$name.pub" "$name.key"
        minisign -G -W -p "$name.pub" -s "$name.key" >/dev/null
    fi
done
if [ ! -s login-signing.key ]; then
    (umask 077; openssl rand -hex 32 | tr -d '\n' > login-signing.key)
fi
