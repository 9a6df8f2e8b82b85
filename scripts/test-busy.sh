#!/usr/bin/env bash
# Runs a test command with every core kept busy by other processes, the way a shared CI
# machine may meet it: N busy loops per core (default 1) start before the command and
# stop after it, also when it fails or is interrupted. Prints the wall time.
#
#   scripts/test-busy.sh [N] [command ...]
#
# Without a command it runs scripts/test.sh, the whole test command; for example
# `scripts/test-busy.sh 2 ctest --test-dir build -j 4 -L net` runs the network tests
# beside two busy loops per core.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

per_core=${1:-1}
[ $# -gt 0 ] && shift
case $per_core in
'' | *[!0-9]*)
    echo "test-busy: the number of busy loops per core must be a whole number, not '$per_core'" >&2
    exit 2
    ;;
esac
[ $# -gt 0 ] || set -- "$root/scripts/test.sh"

loops=()
command_pid=
stop_loops() {
    local pid
    for pid in "${loops[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${loops[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    loops=()
}
# The command runs in the background so that an interrupt is acted on at once: it is
# passed on to the command's process group, and the loops stop on the way out.
interrupted() {
    [ -z "$command_pid" ] || kill -"$1" -- "-$command_pid" 2>/dev/null || kill -"$1" "$command_pid" 2>/dev/null || true
    [ -z "$command_pid" ] || wait "$command_pid" 2>/dev/null || true
    exit "$2"
}
trap stop_loops EXIT
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM

count=$(($(nproc) * per_core))
for _ in $(seq "$count"); do
    # A shell loop of its own that never sleeps; nice 0 like the tests beside it.
    bash -c 'while :; do :; done' &
    loops+=($!)
done
echo "test-busy: $count busy loops ($per_core per core on $(nproc) cores); load: $(cut -d' ' -f1-3 /proc/loadavg)"

started=$(date +%s)
set -m # the command in a process group of its own, which an interrupt reaches whole
"$@" &
command_pid=$!
set +m
set +e
wait "$command_pid"
rc=$?
set -e
command_pid=
elapsed=$(($(date +%s) - started))
echo "test-busy: exit $rc after ${elapsed} s wall time ($((elapsed / 60)) min $((elapsed % 60)) s) beside $count busy loops; load: $(cut -d' ' -f1-3 /proc/loadavg)"
exit $rc
