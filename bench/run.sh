#!/usr/bin/env bash
# Start-up time (process start to the page's "Finished") and memory after load of
# the launcher, side by side with a minimal WebKitGTK program showing the same
# page. Runs under a private Xvfb. Usage: bench/run.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
runs=${2:-10}
work=$(mktemp -d)
trap 'kill $wm $xvfb 2>/dev/null || true; rm -rf "$work"' EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$work/display")"
openbox >/dev/null 2>&1 &
wm=$!
sleep 1
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Proportional set size (kB) of a process and all its descendants, so that
# shared libraries are counted once across the UI and web processes.
pss_tree() {
    local total=0 pid
    for pid in $1 $(pgrep -P "$1" || true) $(for c in $(pgrep -P "$1" || true); do pgrep -P "$c" || true; done); do
        local kb
        kb=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

# measure NAME COMMAND...: prints "ms kB" per run.
measure() {
    local name=$1
    shift
    for _ in $(seq "$runs"); do
        local home
        home=$(mktemp -d "$work/$name-XXXX")
        mkdir -p "$home"
        local start
        start=$(now_ms)
        HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" "$@" >"$home/out" 2>&1 &
        local pid=$!
        until grep -q "Finished" "$home/out" "$home/config/tamsel-launcher/launcher.log" 2>/dev/null; do
            sleep 0.005
        done
        local ms=$(($(now_ms) - start))
        sleep 2
        echo "$ms $(pss_tree "$pid")"
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2] + a[NR/2+1]) / 2)}'; }

# Alternate the two so that neither profits from caches warmed by the other.
: >"$work/launcher"
: >"$work/minimal"
for _ in $(seq "$runs"); do
    runs=1 measure launcher "$build/tamsel-launcher" >>"$work/launcher"
    runs=1 measure minimal "$build/bench_minimal_webview" "$root" >>"$work/minimal"
done

for name in launcher minimal; do
    printf '%-9s start-up median %5s ms   memory (PSS, all processes) median %7s kB\n' "$name" \
        "$(cut -d' ' -f1 "$work/$name" | median)" "$(cut -d' ' -f2 "$work/$name" | median)"
done
