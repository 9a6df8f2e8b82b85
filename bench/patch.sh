#!/usr/bin/env bash
# The patch run beside sha256sum, openssl and curl on the same generated data (bench/README.md).
# Usage: bench/patch.sh [build-dir] [--small-scale] [--rounds N]. Data goes to a fresh folder
# under /tmp (about 3.2 GiB at full scale, 0.4 GiB with --small-scale), removed at the end.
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
mkdir -p "$work/content"
"$root/tests/world/run-in-world" --state "$build/world" --content "$work/content" \
    "$build/bench_patch" "$work" "$@"
