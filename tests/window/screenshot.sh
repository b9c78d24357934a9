#!/bin/sh
# Screenshots of the updater window under Xvfb, with and without a banner, at 100% and 200%, and
# of the bar after checks that left files behind or were cancelled.
# Usage: tests/window/screenshot.sh [BUILD_DIR] [OUT_DIR]   (needs xvfb and imagemagick)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build-window}
out=${2:-/tmp}
ninja -C "$build" window_screenshot
helper="$build/tests/window/window_screenshot"

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

display=:97
Xvfb "$display" -screen 0 1300x950x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
i=0
while ! xdpyinfo -display "$display" >/dev/null 2>&1 && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done

# shot NAME SCALE WITH_BANNER [FAILED:REFUSED]
shot() {
    client="$work/$1"
    mkdir -p "$client"
    if [ "$3" = yes ]; then
        convert -size 900x500 gradient:'#3b6fb6-#f7c6d2' -fill white -pointsize 64 -gravity center \
            -annotate 0 'QUORVEL' "$client/updated-banner.png"
    fi
    DISPLAY=$display QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$2 "$helper" "$client" 6000 ${4:-} 2>"$work/$1.log" &
    pid=$!
    i=0
    while [ ! -e "$client/shown" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    import -display "$display" -window root "$out/updater-$1.png"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    echo "$out/updater-$1.png"
}

shot placeholder 1 no
shot banner 1 yes
shot banner-200 2 yes
shot failed 1 yes 2:0
shot refused 1 yes 0:3
shot failed-and-refused 1 yes 12:120
shot cancelled 1 yes cancel:3
