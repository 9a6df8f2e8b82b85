#!/bin/sh
# Makes the Wine prefix that the Wine tests share, once: a cold prefix costs tens of
# seconds here, a prepared one nothing. The tests take turns with it (RESOURCE_LOCK).
set -eu
prefix=$1
[ -f "$prefix/system.reg" ] && exit 0
mkdir -p "$prefix"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine wineboot --init </dev/null >/dev/null 2>&1
wineserver -w
test -f "$prefix/system.reg"
