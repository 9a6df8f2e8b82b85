#!/usr/bin/env bash
# Installs what is missing (the packages only the tests use too), builds, and runs
# every test: once normally and once under AddressSanitizer and
# UndefinedBehaviorSanitizer (the unit and network tests).
# The network tests run in the test world (tests/world/run-in-world), which needs root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests
jobs=$(nproc)

"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

"$root/scripts/build.sh" "$root/build-asan" -DTAMSEL_SANITIZE=ON -DTAMSEL_SHELL=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -L '^(unit|net)$'

# The parsers of what the network sends, fuzzed briefly (see "Fuzzing" in the README).
cmake -S "$root/tests/fuzz" -B "$root/build-fuzz" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build "$root/build-fuzz"
ctest --test-dir "$root/build-fuzz" --output-on-failure -j "$jobs" -L fuzz
