#!/usr/bin/env bash
# Times a self-update the way a player meets it: the real updater under Xvfb, a loopback nginx host
# whose manifest lists a changed updater, a click on "Full Check", and the clock stopped when the new
# updater's window shows (a window of that title from another process).
#
#   bash bench/self_update_bench.sh          REPS (5), BUILD_DIR (build-self-bench), PORT (8453)
#
# The "new" updater is the same build with one byte appended, so it runs as the real thing: splash,
# manifest, scan, the splash's 1.8 s growth, window. The click and the window are stamped by this
# script with the monotonic clock; the window is looked for every 20 ms. Each repetition starts in a
# fresh client folder holding the updater, System/updater.conf and a matching quorvel.kzr.
#
# Needs: nginx, openssl, python3, Xvfb, xdotool, cmake, ninja and the build's dependencies.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=${BUILD_DIR:-$repo/build-self-bench}
port=${PORT:-8453}
reps=${REPS:-5}
host_tools=$repo/tools/loopback_https

die() {
    echo "self_update_bench: $*" >&2
    exit 1
}

ca=$build/bench-ca/ca.pem
[[ -s $ca ]] || bash "$host_tools/make_ca.sh" "$build/bench-ca" >/dev/null
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_TESTS=OFF \
    -DUPDATER_BUILD_BENCH=OFF -DUPDATER_FILE_HOST="127.0.0.1:$port" -DUPDATER_WEB_HOST="127.0.0.1:$port" \
    -DUPDATER_EXTRA_CA_FILE="$ca" >/dev/null
cmake --build "$build" --target quorvel_updater >/dev/null
updater=$build/updater/startup/quorvel_updater

work=$(mktemp -d)
state=$work/host
xvfb_pid="" updater_pid="" new_pid=""
cleanup() {
    for pid in $updater_pid $new_pid; do kill "$pid" 2>/dev/null || true; done
    bash "$host_tools/nginx_host.sh" stop "$state" >/dev/null 2>&1 || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

www=$work/www
mkdir -p "$www/client/quorvel" "$state/site.d"
cp "$updater" "$www/client/quorvel/quorvel_updater"
printf '\n' >>"$www/client/quorvel/quorvel_updater"
head -c 1048576 /dev/urandom >"$www/client/quorvel/quorvel.kzr"
python3 - "$www/client/quorvel" >"$www/client/hashes.txt" <<'PY'
import sys, zlib, os
for name in ("quorvel_updater", "quorvel.kzr"):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        print("%s|%08x" % (name, zlib.crc32(f.read()) & 0xffffffff))
PY
cp "$build/bench-ca/server.pem" "$build/bench-ca/server.key" "$state/"
cat >"$state/site.d/status.conf" <<'CONF'
location = / {
    default_type application/xml;
    return 200 '<status><Server name="Quorvel" loginServer="1" charServer="1" mapServer="1" playersOnline="7"/></status>\n';
}
CONF
bash "$host_tools/nginx_host.sh" start "$state" "$port" "$www" >/dev/null

bench_start_xvfb "$work" || die "Xvfb did not start"

now() { perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC -e 'printf "%.3f\n", clock_gettime(CLOCK_MONOTONIC)'; }
# The click's time, stamped between press and release.
stamp_click() {
    bench_click_full_check "$1" perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC \
        -e 'open(my $f, ">", $ARGV[0]) or die; printf $f "%.3f\n", clock_gettime(CLOCK_MONOTONIC)' "$work/click"
    cat "$work/click"
}

times=()
for rep in $(seq "$reps"); do
    client=$work/client
    rm -rf "$client"
    mkdir -p "$client/System"
    : >"$client/System/updater.conf"
    cp "$updater" "$client/quorvel_updater"
    cp "$www/client/quorvel/quorvel.kzr" "$client/"
    (cd / && exec "$client/quorvel_updater" 2>"$work/log.$rep" >/dev/null) &
    updater_pid=$!
    new_pid=""
    wid=$(timeout 120 xdotool search --sync --onlyvisible --name '^Quorvel Updater$' 2>/dev/null) || die "no window"
    wid=${wid%%$'\n'*}
    old_pid=$(xdotool getwindowpid "$wid")
    sleep 0.5
    t0=$(stamp_click "$wid")
    t1=""
    for _ in $(seq 3000); do
        for w in $(xdotool search --onlyvisible --name '^Quorvel Updater$' 2>/dev/null || true); do
            pid=$(xdotool getwindowpid "$w" 2>/dev/null || true)
            if [[ -n $pid && $pid != "$old_pid" ]]; then
                t1=$(now)
                new_pid=$pid
                break 2
            fi
        done
        sleep 0.02
    done
    [[ -n $t1 ]] || { tail -n 20 "$work/log.$rep" >&2; die "no new window within 60 s"; }
    cmp -s "$client/quorvel_updater" "$www/client/quorvel/quorvel_updater" || die "the new updater is not in place"
    kill "$new_pid"
    wait "$updater_pid" 2>/dev/null || true
    updater_pid=""
    sleep 0.3
    t=$(echo "$t1 - $t0" | bc -l)
    times+=("$t")
    printf 'rep %d: click to new window %.3f s\n' "$rep" "$t"
done
read -r med lo hi < <(bench_stats_of "${times[@]}")
printf 'median %.3f s [%.3f-%.3f] of %d\n' "$med" "$lo" "$hi" "${#times[@]}"
