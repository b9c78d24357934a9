#!/usr/bin/env bash
# Times the real updater the way a player meets it: its window on an X server (Xvfb), a click on
# "Full Check", and the clock stopped when the closing rescan logs its final line. In the same run
# curl -K fetches the same files over one connection from the same nginx on 127.0.0.1, and the
# headless driver (bench/download_driver) runs the update without a window and measures from inside
# how long its receiving thread stalls. Two cases: one large quorvel.kzr, and many small files of
# 1-64 KiB. Prints medians with their spread, the ratios (curl time / updater time: above 1 the
# updater is faster) of the medians and the median of each pair's own ratio (pairs alternate who
# goes first), the updater's peak resident memory (VmHWM) and the window's longest
# interface-thread stall (bench/window_ping: the longest wait for an answer to a window-manager
# ping), and checks that every file the window fetched is byte-identical to the served one.
#
#   bash bench/download_bench.sh
#     env: BUILD_DIR (build-bench), REPS=5, BIG_MIB=1024, SMALL_COUNT=3000, DRIVER=1 (0: no headless
#          rows), PORT (the host's port; compiled into the updater, so a new one reconfigures the
#          build), RUN_TIMEOUT=600 (seconds per run), KEEP=1 (keep the work folder), HOLD_FREED=1
#          (see below: a virtual machine that reports freed memory to its host)
#
# The updater's endpoints and CA are fixed at build time, so the script configures BUILD_DIR for the
# loopback host (a CA in BUILD_DIR/bench-ca) unless it already is, and always rebuilds
# quorvel_updater, scan_driver, window_ping and download_driver before timing them.
#
# Timing: the updater's own log stamps have whole seconds only, so a reader stamps each of its
# stderr lines on arrival with the monotonic clock, and likewise a marker written just before the
# button is released. Each repetition starts the updater in a fresh client folder holding only
# itself and System/updater.conf. The host's timed access log gives the time from the click (or
# curl's start) to the first file request and the number of connections each side used.
#
# Needs: bash tools/deps.sh build bench (nginx, openssl, curl, perl, Xvfb, xdotool, xwd, xcb headers).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build-bench}
host_tools=$repo/tools/loopback_https
reps=${REPS:-5}
big_mib=${BIG_MIB:-1024}
small_count=${SMALL_COUNT:-3000}
run_driver_too=${DRIVER:-1}
run_timeout=${RUN_TIMEOUT:-600}

# Window-relative centre of "Full Check": the middle of three buttons across the 600 px wide window,
# in the 50 px high bottom row of the 420 px high window.
FULL_CHECK_X=300
FULL_CHECK_Y=395
# Lets the window finish showing before the click, so start-up work stays out of the timing.
SETTLE_S=0.5

die() {
    echo "download_bench: $*" >&2
    exit 1
}

for c in curl openssl perl nginx Xvfb xdotool xwd cmake; do
    command -v $c >/dev/null || [[ -x /usr/sbin/$c ]] || die "$c not found: bash tools/deps.sh build bench"
done

# --- build for the loopback host ----------------------------------------------------------------
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt" 2>/dev/null || true; }
file_host=$(cache_value UPDATER_FILE_HOST)
web_host=$(cache_value UPDATER_WEB_HOST)
ca=$(cache_value UPDATER_EXTRA_CA_FILE)
if [[ $file_host != 127.0.0.1:* || $web_host != "$file_host" || -n ${PORT:-} && $file_host != "127.0.0.1:$PORT" ||
    ! -s $ca || ! -s $(dirname "$ca")/server.pem ]]; then
    port=${PORT:-24431}
    ca=$build/bench-ca/ca.pem
    [[ -s $ca && -s $build/bench-ca/server.pem ]] || bash "$host_tools/make_ca.sh" "$build/bench-ca" >/dev/null
    echo "== configuring $build for https://127.0.0.1:$port"
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF \
        -DUPDATER_FILE_HOST="127.0.0.1:$port" -DUPDATER_WEB_HOST="127.0.0.1:$port" \
        -DUPDATER_EXTRA_CA_FILE="$ca" >/dev/null
fi
port=$(cache_value UPDATER_FILE_HOST)
port=${port#127.0.0.1:}
targets=(quorvel_updater scan_driver window_ping)
[[ $run_driver_too == 0 ]] || targets+=(download_driver)
if ! built=$(cmake --build "$build" --target "${targets[@]}" -- -j"$(nproc)" 2>&1); then
    tail -n 30 <<<"$built" >&2
    # window_ping exists only when CMake found xcb (libxcb1-dev, in the bench group).
    die "build failed: cmake --build $build --target ${targets[*]}"
fi
updater=$build/updater/startup/quorvel_updater
scan_driver=$build/bench/scan_driver
driver=$build/bench/download_driver
window_ping=$build/bench/window_ping
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    die "port $port is in use; PORT=<free port> rebuilds the updater for another"
fi

# --- work folder, host and display --------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/var/tmp}/download_bench.XXXXXX")
state=$work/host
www=$work/www
served=$www/client/quorvel
xvfb_pid="" updater_pid="" stamper_pid="" ping_pid=""

stop_ping() {
    if [[ -n $ping_pid ]]; then
        kill -TERM "$ping_pid" 2>/dev/null || true
        wait "$ping_pid" 2>/dev/null || true
        ping_pid=""
    fi
}
stop_updater() {
    stop_ping
    if [[ -n $updater_pid ]]; then
        kill -TERM "$updater_pid" 2>/dev/null || true
        for _ in $(seq 50); do
            kill -0 "$updater_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$updater_pid" 2>/dev/null || true
        wait "$updater_pid" 2>/dev/null || true
        updater_pid=""
    fi
    exec 9>&- # the click marker's end of the log pipe; the stamper ends at end of input
    if [[ -n $stamper_pid ]]; then
        wait "$stamper_pid" 2>/dev/null || true
        stamper_pid=""
    fi
}
cleanup() {
    stop_updater
    if [[ -n $xvfb_pid ]]; then
        kill -TERM "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    bash "$host_tools/nginx_host.sh" stop "$state" || true
    if [[ -n ${KEEP:-} ]]; then
        echo "work folder kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# HOLD_FREED=1 (root, a guest kernel with free page reporting): freed memory stays with this
# machine for the run instead of going back to the host, so no side pays host faults for the
# pages it writes. The setting is put back at exit.
reporting=/sys/module/page_reporting/parameters/page_reporting_order
if [[ -n ${HOLD_FREED:-} && -w $reporting ]]; then
    reporting_was=$(cat "$reporting")
    echo 11 >"$reporting" # above the largest block order: nothing is reported
    trap 'echo "$reporting_was" >"$reporting"; cleanup' EXIT
    echo "== free page reporting held for the run (was order $reporting_was)"
fi

small_bytes=$("$scan_driver" make-tree "$served" "$big_mib" "$small_count" | sed -n 's/.*small_bytes=\([0-9]*\).*/\1/p')
echo "== files: ${big_mib} MiB quorvel.kzr; $small_count files of 1-64 KiB ($((small_bytes >> 20)) MiB);" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
df -h "$work" | tail -n 1
head -n 1 "$www/client/hashes.txt" >"$work/big.txt"
tail -n +2 "$www/client/hashes.txt" >"$work/small.txt"

mkdir -p "$state/site.d"
cp "$(dirname "$ca")/server.pem" "$(dirname "$ca")/server.key" "$state/"
# The status feed, so the window's status request answers at once.
cat >"$state/site.d/status.conf" <<'CONF'
location = / {
    default_type application/xml;
    return 200 '<?xml version="1.0" encoding="UTF-8"?>\n<status><Server name="Quorvel" loginServer="1" charServer="1" mapServer="1" playersOnline="7"/></status>\n';
}
CONF
NGINX_HOST_TIMED_LOG=1 bash "$host_tools/nginx_host.sh" start "$state" "$port" "$www" >/dev/null
base=https://127.0.0.1:$port/client/quorvel/

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.05
done
[[ -s $work/display ]] || die "Xvfb did not start: $(tail -n 5 "$work/xvfb.log")"
DISPLAY=:$(tr -d '\n' <"$work/display")
export DISPLAY
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$work/runtime
unset WAYLAND_DISPLAY
mkdir -m 700 "$XDG_RUNTIME_DIR"

curl_config() {
    local list=$1 dest=$2 rel
    echo "create-dirs"
    while IFS='|' read -r rel _; do
        printf 'url = "%s%s"\noutput = "%s/%s"\n' "$base" "$rel" "$dest" "$rel"
    done <"$list"
}
for set in big small; do
    curl_config "$work/$set.txt" "$work/dest" >"$work/$set.curl"
done

now() { echo "${EPOCHREALTIME/./}"; } # microseconds, for whole commands
field() { sed -n "s/^$1=//p" "$2"; }
log_lines() { wc -l <"$state/access.log"; }
# Requests logged after line FROM of the host's access log (timed format): checks that there is one
# successful request per listed file and sets conns (connections used) and first_start (epoch
# seconds at which the earliest of them began).
check_requests() {
    local set=$1 from=$2 who=$3 summary
    summary=$(tail -n +"$((from + 1))" "$state/access.log" | awk '
        {n++; start = $1 - $2; if (!first || start < first) first = start; c[$3] = 1; if ($4 != 200) bad++}
        END {printf "%d %d %d %.3f\n", n, length(c), bad, first}')
    read -r requests conns bad first_start <<<"$summary"
    ((requests == $(wc -l <"$work/$set.txt") && bad == 0)) ||
        die "$who ($set): $requests requests, $bad of them failed, for $(wc -l <"$work/$set.txt") files"
}
record() { echo "$3" >>"$work/results/$1.$2"; } # SET METRIC VALUE

# The served manifest is the case's file list; nginx reads it afresh for every request.
serve_manifest() {
    cp "$work/$1.txt" "$www/client/hashes.txt.new"
    mv -f "$www/client/hashes.txt.new" "$www/client/hashes.txt"
}

# An empty folder with the dirty pages of the previous run written out. The previous run's files
# are only set aside here; free_previous deletes them just before the clock starts. On a virtual
# machine that hands freed memory back to its host, a run that starts seconds after a delete
# writes into memory the host must first fault in again, and that costs more than the download:
# freed the same moment before every timed command, each side meets the same memory.
fresh_folder() {
    if [[ -e $1 ]]; then
        mkdir -p "$work/previous"
        mv "$1" "$work/previous/$RANDOM$RANDOM"
    fi
    sync
    mkdir -p "$1"
}
free_previous() {
    rm -rf "$work/previous"
}

# Sets curl_s, curl_conns and curl_first (milliseconds from the start to the first request).
time_curl() {
    local set=$1 t0 t1 from
    fresh_folder "$work/dest"
    from=$(log_lines)
    free_previous
    t0=$(now)
    curl -sS --fail --http1.1 --cacert "$ca" -K "$work/$set.curl" || die "curl failed ($set)"
    t1=$(now)
    curl_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", (b - a) / 1e6}')
    check_requests "$set" "$from" curl
    curl_conns=$conns
    curl_first=$(awk -v a="$t0" -v b="$first_start" 'BEGIN {printf "%.0f", b * 1000 - a / 1000}')
}

# A full run of the headless driver; its key=value report goes to $work/driver.out.
time_driver() {
    local set=$1
    fresh_folder "$work/dest"
    free_previous
    if ! timeout "$run_timeout" "$driver" "$work/dest" "$work/$set.txt" "$base" "$ca" >"$work/driver.out" 2>"$work/driver.log"; then
        cat "$work/driver.out" >&2
        tail -n 20 "$work/driver.log" >&2
        die "headless update run failed ($set)"
    fi
}

# Whether every listed file in FOLDER is byte-identical to the served one: equal sizes, file by
# file, and equal bytes all files end to end.
same_files() {
    local set=$1 folder=$2
    cut -d'|' -f1 "$work/$set.txt" >"$work/paths.txt"
    listing() { (cd "$1" && xargs -d '\n' "${@:2}" <"$work/paths.txt") 2>/dev/null || true; }
    cmp -s <(listing "$served" stat -c '%s %n') <(listing "$folder" stat -c '%s %n') &&
        cmp -s <(listing "$served" cat) <(listing "$folder" cat)
}

# The stamped time of the first log line after the click marker that matches a pattern, or nothing.
after_click() {
    awk -v pat="$1" '$2 == "==" && $3 == "click" {clicked = 1; next} clicked && index($0, pat) {print $1; exit}' \
        "$work/window.log"
}

window_failed() {
    xwd -root -silent >"$work/screen.xwd" 2>/dev/null || true
    echo "--- updater log (stamped):" >&2
    tail -n 30 "$work/window.log" >&2
    KEEP=1
    die "window run failed ($1): $2; screen dump in $work/screen.xwd"
}

# One Full Check through the window, from a client folder holding only the updater and its marker.
# Sets win_fetch and win_whole (seconds from the click to the closing rescan's start and end),
# win_first (milliseconds from the click to the first file request), win_conns (connections used),
# win_stall (the interface thread's longest wait to answer a ping, in ms) and win_rss (the
# updater's peak resident KiB).
time_window() {
    local set=$1 client=$work/client wid t0 t0_epoch t_scan t1 deadline started=0 from answers
    fresh_folder "$client"
    mkdir -p "$client/System"
    : >"$client/System/updater.conf"
    cp "$updater" "$client/"

    rm -f "$work/log.fifo" "$work/done.fifo"
    mkfifo "$work/log.fifo" "$work/done.fifo"
    # Opened read-write, so neither side blocks on opening it.
    exec 8<>"$work/done.fifo"
    # Marker lines ("== ...") also get the wall clock, to line them up with the host's log. The
    # stamper itself says when the closing rescan is over, so nothing polls the log while the
    # download competes for the same two cores.
    DONE_FIFO=$work/done.fifo perl -MTime::HiRes=clock_gettime,CLOCK_MONOTONIC,time -ne 'BEGIN { $| = 1 }
        my $t = clock_gettime(CLOCK_MONOTONIC);
        $clicked = 1 if /^== click/;
        s/\n/sprintf(" %.6f\n", time())/e if /^== /;
        printf "%.6f %s", $t, $_;
        if ($clicked && !$told && index($_, "DEBUG Хеширование завершено за") >= 0) {
            open(my $done, ">", $ENV{DONE_FIFO}) or die; print $done "done\n"; close $done; $told = 1;
        }' <"$work/log.fifo" >"$work/window.log" 8<&- &
    stamper_pid=$!
    exec 9>"$work/log.fifo"
    # Started from / : the updater finds its client folder by its own location.
    (cd / && exec "$client/quorvel_updater" 2>"$work/log.fifo" >"$work/window.out" 8<&- 9>&-) &
    updater_pid=$!

    wid=$(timeout 120 xdotool search --sync --onlyvisible --name '^Quorvel Updater$' 2>/dev/null) ||
        window_failed "$set" "no window within 120 s"
    wid=${wid%%$'\n'*}
    sleep "$SETTLE_S"
    kill -0 "$updater_pid" 2>/dev/null || window_failed "$set" "the updater exited before the click"
    from=$(log_lines)
    "$window_ping" "$wid" >"$work/ping.out" 2>&1 &
    ping_pid=$!
    free_previous
    # The button acts on release. Pressed first, then the marker and the release from the same
    # xdotool process, so its start-up time stays out of the measurement.
    xdotool mousemove --window "$wid" "$FULL_CHECK_X" "$FULL_CHECK_Y" mousedown 1 \
        exec --sync --terminator END /bin/sh -c 'echo "== click" >&9' END mouseup 1

    deadline=$((SECONDS + run_timeout))
    while :; do
        if read -r -t 1 -u 8 _; then
            t1=$(after_click "DEBUG Хеширование завершено за")
            break
        fi
        kill -0 "$updater_pid" 2>/dev/null || window_failed "$set" "the updater exited during the check"
        ((SECONDS < deadline)) || window_failed "$set" "no closing rescan within $run_timeout s"
        # Ten seconds on, the first download must have begun writing into the client folder.
        if ((!started && SECONDS > deadline - run_timeout + 10)); then
            [[ -n $(find "$client" -mindepth 1 -maxdepth 1 ! -name quorvel_updater ! -name System | head -n 1) ]] ||
                window_failed "$set" "the click on Full Check started no download"
            started=1
        fi
    done
    win_rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$updater_pid/status")
    stop_ping
    answers=$(field answers "$work/ping.out")
    ((${answers:-0} > 0)) || window_failed "$set" "the window answered no ping: $(cat "$work/ping.out")"
    win_stall=$(field max_wait_ms "$work/ping.out")
    read -r t0 t0_epoch < <(awk '$2 == "==" && $3 == "click" {print $1, $4; exit}' "$work/window.log")
    t_scan=$(after_click "DEBUG Сканируем")
    if [[ -n $(after_click " WARNING ") || -n $(after_click " ERROR ") ]]; then
        window_failed "$set" "the check logged a warning or an error"
    fi
    stop_updater

    same_files "$set" "$client" || window_failed "$set" "the fetched files differ from the served ones"
    win_fetch=$(awk -v a="$t0" -v b="$t_scan" 'BEGIN {printf "%.4f", b - a}')
    win_whole=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')
    check_requests "$set" "$from" "window"
    win_conns=$conns
    win_first=$(awk -v a="$t0_epoch" -v b="$first_start" 'BEGIN {printf "%.0f", (b - a) * 1000}')
}

echo "== warming the page cache and the host"
cat "$served/quorvel.kzr" >/dev/null
find "$served/data" -type f -exec cat {} + >/dev/null
time_curl small

mkdir -p "$work/results"
for set in big small; do
    serve_manifest "$set"
    # One untimed pair first: each side then has a previous output to free before its first timed
    # run, and the window's first-run costs stay out of the figures.
    time_curl "$set"
    time_window "$set"
    for i in $(seq "$reps"); do
        # Each pair runs in turn order, so a machine that slows down or speeds up during the
        # benchmark weighs on both sides alike.
        if ((i % 2)); then
            time_curl "$set"
            time_window "$set"
        else
            time_window "$set"
            time_curl "$set"
        fi
        record "$set" ratio "$(awk -v c="$curl_s" -v w="$win_whole" 'BEGIN {printf "%.4f", c / w}')"
        record "$set" curl "$curl_s"
        record "$set" curl_first "$curl_first"
        record "$set" win_fetch "$win_fetch"
        record "$set" win_whole "$win_whole"
        record "$set" win_rss "$win_rss"
        record "$set" win_first "$win_first"
        record "$set" win_stall "$win_stall"
        line=$(printf '%-5s rep %d: curl %.3f s (first request %d ms, %d conn) | window: first request %d ms, rescan from %.3f s, end %.3f s, stall %.0f ms, rss %d KiB (%d conn)' \
            "$set" "$i" "$curl_s" "$curl_first" "$curl_conns" "$win_first" "$win_fetch" "$win_whole" "$win_stall" "$win_rss" "$win_conns")
        if [[ $run_driver_too != 0 ]]; then
            time_driver "$set"
            record "$set" drv_whole "$(field whole_seconds "$work/driver.out")"
            record "$set" drv_stall "$(field max_stall_ms "$work/driver.out")"
            record "$set" drv_rss "$(field peak_rss_kib "$work/driver.out")"
            line+=$(printf ' | headless: whole %.3f s, stall %.1f ms, rss %d KiB' \
                "$(field whole_seconds "$work/driver.out")" "$(field max_stall_ms "$work/driver.out")" \
                "$(field peak_rss_kib "$work/driver.out")")
        fi
        echo "$line"
    done
done

# "median min max" of a result file.
stats() { sort -g "$work/results/$1" | awk '{a[NR] = $1} END {printf "%s %s %s\n", (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2, a[1], a[NR]}'; }

echo
echo "== medians of $reps runs (min-max); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
{
    for f in "$work"/results/*; do
        printf '%s %s\n' "${f##*/}" "$(stats "${f##*/}")"
    done
} | awk -v mib="$big_mib" -v n="$small_count" -v driver="$run_driver_too" '
    {med[$1] = $2; lo[$1] = $3; hi[$1] = $4}
    function t(k) { return sprintf("%7.3f s (%.3f-%.3f)", med[k], lo[k], hi[k]) }
    function ms(k) { return sprintf("%7.0f ms (%d-%d)", med[k], lo[k], hi[k]) }
    function m(k) { return sprintf("%7.1f MiB (%.1f-%.1f)", med[k] / 1024, lo[k] / 1024, hi[k] / 1024) }
    END {
        printf "%-34s %-30s %s\n", "", "big: " mib " MiB quorvel.kzr", "small: " n " files"
        printf "%-34s %-30s %s\n", "curl -K, one connection", t("big.curl"), t("small.curl")
        printf "%-34s %-30s %s\n", "window: click to end of rescan", t("big.win_whole"), t("small.win_whole")
        printf "%-34s %-30s %s\n", "window: click to rescan start", t("big.win_fetch"), t("small.win_fetch")
        printf "%-34s %-30s %s\n", "window: click to first request", ms("big.win_first"), ms("small.win_first")
        printf "%-34s %-30s %s\n", "curl: start to first request", ms("big.curl_first"), ms("small.curl_first")
        if (driver != 0)
            printf "%-34s %-30s %s\n", "headless driver: whole run", t("big.drv_whole"), t("small.drv_whole")
        printf "%-34s %-30s %s\n", "throughput curl / window", \
            sprintf("%7.0f / %.0f MiB/s", mib / med["big.curl"], mib / med["big.win_whole"]), \
            sprintf("%7.0f / %.0f files/s", n / med["small.curl"], n / med["small.win_whole"])
        printf "%-34s %-30s %s\n", "ratio curl / window (whole)", \
            sprintf("%7.3f  (target >= 1.0)", med["big.curl"] / med["big.win_whole"]), \
            sprintf("%7.3f  (target >= 1.1)", med["small.curl"] / med["small.win_whole"])
        printf "%-34s %-30s %s\n", "ratio of each pair, median", \
            sprintf("%7.3f (%.3f-%.3f)", med["big.ratio"], lo["big.ratio"], hi["big.ratio"]), \
            sprintf("%.3f (%.3f-%.3f)", med["small.ratio"], lo["small.ratio"], hi["small.ratio"])
        printf "%-34s %-30s %.3f\n", "ratio curl / window (to rescan)", \
            sprintf("%7.3f", med["big.curl"] / med["big.win_fetch"]), med["small.curl"] / med["small.win_fetch"]
        printf "%-34s %-30s %s\n", "peak RSS, window (VmHWM)", m("big.win_rss"), m("small.win_rss")
        printf "%-34s %.1f MiB  (target <= 8)\n", "  big minus small", (med["big.win_rss"] - med["small.win_rss"]) / 1024
        printf "%-34s %-30s %s   (target <= 50 ms)\n", "longest stall, window (worst)", \
            sprintf("%7.1f ms", hi["big.win_stall"]), sprintf("%.1f ms", hi["small.win_stall"])
        if (driver != 0) {
            printf "%-34s %-30s %s\n", "peak RSS, headless driver", m("big.drv_rss"), m("small.drv_rss")
            printf "%-34s %-30s %s   (target <= 50 ms)\n", "longest stall, headless (worst)", \
                sprintf("%7.1f ms", hi["big.drv_stall"]), sprintf("%.1f ms", hi["small.drv_stall"])
        }
    }'
echo "files fetched through the window: byte-identical to the served ones in every run"
