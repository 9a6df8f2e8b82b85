#!/usr/bin/env bash
# The patch run beside sha256sum, openssl and curl on the same generated data (bench/README.md).
# Usage: bench/patch.sh [build-dir] [--small-scale | --smoke] [--rounds N]. Data goes to a fresh
# folder under /tmp (about 3.2 GiB at full scale, 0.4 GiB with --small-scale, a few MiB with
# --smoke), removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
# The build folder is the first argument only when it is not one of the options.
if [[ $# -gt 0 && $1 != --* ]]; then
    build=$1
    shift
fi
work=$(mktemp -d /tmp/tamsel-patch-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/content" "$work/tmpfs"
# The rows "into tmpfs" install into a tmpfs mounted in the world's own mount namespace:
# /dev/shm is a system folder, which the patch run refuses as an install folder. The
# mount is seen by nothing outside the world and goes away with it.
# shellcheck disable=SC2016 # the inner shell expands its own arguments
"$root/tests/world/run-in-world" --state "$build/world" --content "$work/content" \
    bash -c 'mount -t tmpfs -o mode=0700 tamsel-bench "$2/tmpfs" && exec "$@"' mount-tmpfs \
    "$build/bench_patch" "$work" "$@"
