#!/usr/bin/env bash
# The patch run beside sha256sum and curl on the same generated data (bench/README.md).
# Usage: bench/patch.sh [build-dir] [--small-scale]. Data goes to a fresh folder under
# /tmp (about 3.2 GiB at full scale, 0.4 GiB with --small-scale), removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
shift || true
work=$(mktemp -d /tmp/tamsel-patch-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/content"
"$root/tests/world/run-in-world" --state "$build/world" --content "$work/content" \
    "$build/bench_patch" "$work" "$@"
