#!/usr/bin/env bash
# Times the real updater the way a player meets it: its window on an X server (Xvfb), a click on
# "Full Check", and the clock stopped when the closing rescan logs its final line. In the same run
# curl fetches the same files from the same nginx on 127.0.0.1, and the headless driver
# (bench/download_driver) runs the update without a window and measures from inside how long its
# receiving thread stalls. Two cases: one large quorvel.kzr, and many small files of 1-64 KiB; and
# on request a third, patch: a 1 GiB archive of which the client holds an older copy (100 rewrites
# of 100 KiB, its last 1 MiB rewritten, 10 MiB appended), published with its block map, against
# curl fetching the whole new archive over the same link.
#
# Round trips: at RTT 0 the client talks to nginx directly; above it bench/delay_relay sits
# between them on the updater's port, holding every byte RTT/2 in each direction (nginx moves to
# PORT+1), and curl goes through it too. Hosts: h1 speaks HTTP/1.1 only, h2 offers HTTP/2 as well
# (the updater's libcurl takes HTTP/2 where offered).
#
# References, each timed in every repetition:
#   curl -K over one connection: --http1.1, and on the h2 host --http2 too; the faster by median is
#     "1-conn curl" and the table names it;
#   for the small files, curl --parallel: --http2 --parallel-max 32 on the h2 host, --http1.1
#     --parallel-max 6 on the h1 host (for one big file it would be the one-connection run again).
# Prints per case, host and RTT the updater's median [min-max], each reference's median, the ratios
# updater time / reference time (BELOW 1 THE UPDATER IS FASTER, above 1 slower) of the medians and
# the median [min-max] of each repetition's own ratio (runs within a repetition alternate their
# order), the updater's peak resident memory (VmHWM), the window's longest interface-thread stall
# (bench/window_ping: the longest wait for an answer to a window-manager ping), the connections
# each side opened and the time from the click (or curl's start) to the first file request, both
# from nginx's timed access log; and checks that every file the window fetched is byte-identical to
# the served one.
#
#   bash bench/download_bench.sh
#   RTTS="0 50" PROTOS="h2 h1" REPS=3 bash bench/download_bench.sh     (about 27 minutes)
#     env: RTTS="0" (round trips in ms, each a group of runs), PROTOS="h1" (h1, h2 or both),
#          REPS=5, BIG_MIB (1024 at RTT 0, 256 above), SMALL_COUNT (3000 at RTT 0, 800 above),
#          SETS="big small" (add or choose patch), RATE_MBIT (the relay's cap on each direction;
#          none by default), PARALLEL=1 (0: no parallel curl), DRIVER=1 (headless rows at RTT 0 only; all: at every
#          RTT; 0: none), PORT (the updater's port; compiled into the updater, so a new one
#          reconfigures the build; PORT+1 is nginx's behind the relay), RELAY_NICE=-10 (the relay's
#          nice value, as root: it stands for the network, which takes no CPU from either end),
#          RUN_TIMEOUT=600 (seconds per run), KEEP=1 (keep the work folder), HOLD_FREED=1 (see
#          below: a virtual machine that reports freed memory to its host)
#     The default run (RTT 0, h1) with REPS=3 takes about 4 minutes. Behind the relay each
#     one-connection run of the small files takes about SMALL_COUNT x (RTT + 3 ms), 42 s at 50 ms
#     and 2 minutes at 150 ms, for the window and each one-connection curl in every repetition:
#     at 150 ms a smaller SMALL_COUNT keeps the run short.
#
# The updater's endpoints and CA are fixed at build time, so the script configures BUILD_DIR for the
# loopback host (a CA in BUILD_DIR/bench-ca) unless it already is, and always rebuilds
# quorvel_updater, scan_driver, window_ping, delay_relay and download_driver before timing them.
#
# Timing: the updater's own log stamps have whole seconds only, so a reader stamps each of its
# stderr lines on arrival with the monotonic clock, and likewise a marker written just before the
# button is released. Each repetition starts the updater in a fresh client folder holding only
# itself and System/updater.conf.
#
# Needs: bash tools/deps.sh build bench (nginx, openssl, curl, perl, Xvfb, xdotool, xwd, xcb headers).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=${BUILD_DIR:-$repo/build-bench}
host_tools=$repo/tools/loopback_https
reps=${REPS:-5}
read -r -a rtts <<<"${RTTS:-0}"
read -r -a protos <<<"${PROTOS:-h1}"
read -r -a sets <<<"${SETS:-big small}"
rate_mbit=${RATE_MBIT:-0}
run_driver_too=${DRIVER:-1}
run_parallel=${PARALLEL:-1}
run_timeout=${RUN_TIMEOUT:-600}
relay_nice=${RELAY_NICE:--10}
[[ $(id -u) -eq 0 ]] || relay_nice=0

# Lets the window finish showing before the click, so start-up work stays out of the timing; behind
# the relay the status request needs a few round trips more.
SETTLE_S=0.5

die() {
    echo "download_bench: $*" >&2
    exit 1
}

for c in curl openssl perl nginx Xvfb xdotool xwd cmake; do
    command -v $c >/dev/null || [[ -x /usr/sbin/$c ]] || die "$c not found: bash tools/deps.sh build bench"
done
((${#rtts[@]} > 0 && ${#protos[@]} > 0)) || die "RTTS and PROTOS need a value each"
for r in "${rtts[@]}"; do [[ $r =~ ^[0-9]+$ ]] || die "RTTS: $r is not a whole number of milliseconds"; done
for p in "${protos[@]}"; do [[ $p == h1 || $p == h2 ]] || die "PROTOS: $p is neither h1 nor h2"; done
with_patch=0
for s in "${sets[@]}"; do
    [[ $s == big || $s == small || $s == patch ]] || die "SETS: $s is none of big, small, patch"
    [[ $s == patch ]] && with_patch=1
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
targets=(quorvel_updater scan_driver window_ping delay_relay)
[[ $run_driver_too == 0 ]] || targets+=(download_driver)
((with_patch == 0)) || targets+=(map_block_driver quorvel_manifest)
if ! built=$(cmake --build "$build" --target "${targets[@]}" -- -j"$(nproc)" 2>&1); then
    tail -n 30 <<<"$built" >&2
    # window_ping exists only when CMake found xcb (libxcb1-dev, in the bench group).
    die "build failed: cmake --build $build --target ${targets[*]}"
fi
updater=$build/updater/startup/quorvel_updater
scan_driver=$build/bench/scan_driver
driver=$build/bench/download_driver
window_ping=$build/bench/window_ping
relay_bin=$build/bench/delay_relay
map_driver=$build/bench/map_block_driver
manifest_tool=$build/updater/publish/quorvel_manifest
backend=$((port + 1))
for p in $port $backend; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
        die "port $p is in use; PORT=<free port> rebuilds the updater for another (PORT+1 must be free too)"
    fi
done

# --- work folder, host and display --------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/var/tmp}/download_bench.XXXXXX")
bench_work=$work
state=$work/host
xvfb_pid="" ping_pid="" relay_pid=""

stop_ping() {
    if [[ -n $ping_pid ]]; then
        kill -TERM "$ping_pid" 2>/dev/null || true
        wait "$ping_pid" 2>/dev/null || true
        ping_pid=""
    fi
}
stop_updater() {
    stop_ping
    bench_window_stop
}
# Stops the relay and prints how late it was for due bytes (a sign of a starved machine).
stop_relay() {
    [[ -n $relay_pid ]] || return 0
    kill -TERM "$relay_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    relay_pid=""
    echo "   relay: $(grep -E '^(connections|peak_held_kib|late_mean_us|late_max_us)=' "$work/relay.err" | tr '\n' ' ')"
}
cleanup() {
    stop_updater
    if [[ -n $xvfb_pid ]]; then
        kill -TERM "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    stop_relay || true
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

mkdir -p "$state/site.d"
cp "$(dirname "$ca")/server.pem" "$(dirname "$ca")/server.key" "$state/"
# The status feed, so the window's status request answers at once.
cat >"$state/site.d/status.conf" <<'CONF'
location = / {
    default_type application/xml;
    return 200 '<?xml version="1.0" encoding="UTF-8"?>\n<status><Server name="Quorvel" loginServer="1" charServer="1" mapServer="1" playersOnline="7"/></status>\n';
}
CONF
# The client always asks for its compiled-in port: nginx's own at RTT 0, the relay's above.
base=https://127.0.0.1:$port/client/quorvel/

bench_start_xvfb "$work" || die "Xvfb did not start"

curl_config() {
    local list=$1 dest=$2 rel
    echo "create-dirs"
    while IFS='|' read -r rel _; do
        printf 'url = "%s%s"\noutput = "%s/%s"\n' "$base" "$rel" "$dest" "$rel"
    done <"$list"
}

# The served tree for BIG_MIB and SMALL_COUNT, made on first use: sets www, served and lists (the
# folder of big.txt, small.txt and their curl configs).
use_tree() {
    local big=$1 count=$2 small_bytes
    www=$work/trees/${big}x$count
    served=$www/client/quorvel
    lists=$www
    if [[ ! -d $served ]]; then
        small_bytes=$("$scan_driver" make-tree "$served" "$big" "$count" | sed -n 's/.*small_bytes=\([0-9]*\).*/\1/p')
        head -n 1 "$www/client/hashes.txt" >"$lists/big.txt"
        tail -n +2 "$www/client/hashes.txt" >"$lists/small.txt"
        for set in big small; do
            curl_config "$lists/$set.txt" "$work/dest" >"$lists/$set.curl"
        done
        echo "== files: ${big} MiB quorvel.kzr; $count files of 1-64 KiB ($((small_bytes >> 20)) MiB)"
        if ((with_patch)); then
            # The patch case's archive at patch/archive.kzr, its map where the updater asks for it,
            # and the older copy that each run's client folder starts with.
            "$map_driver" "$work/patch-gen" 32 >/dev/null
            mkdir -p "$served/patch"
            mv "$work/patch-gen/new/archive.pak" "$served/patch/archive.kzr"
            mv "$work/patch-gen/old/archive.pak" "$www/patch-old.kzr"
            "$manifest_tool" make "$served/patch" -o "$work/patch-gen/hashes.txt" --maps "$www/client/maps/patch" >/dev/null
            sed 's|^|patch/|' "$work/patch-gen/hashes.txt" >"$lists/patch.txt"
            curl_config "$lists/patch.txt" "$work/dest" >"$lists/patch.curl"
            rm -rf "$work/patch-gen"
            echo "== patch: $(stat -c %s "$served/patch/archive.kzr") bytes, an older copy of $(stat -c %s "$www/patch-old.kzr") in each client, map of $(stat -c %s "$www/client/maps/patch/archive.kzr.map") bytes"
        fi
        df -h "$work" | tail -n 1
    fi
    echo "== warming the page cache"
    cat "$served/quorvel.kzr" >/dev/null
    find "$served/data" -type f -exec cat {} + >/dev/null
}

# nginx for PROTO (h1, h2), and at RTT > 0 the relay in front of it on the updater's port.
start_host() {
    local proto=$1 rtt=$2 host_port=$port h2=0
    [[ $proto == h2 ]] && h2=1
    ((rtt == 0)) || host_port=$backend
    NGINX_HOST_TIMED_LOG=1 NGINX_HOST_HTTP2=$h2 bash "$host_tools/nginx_host.sh" start "$state" "$host_port" "$www" >/dev/null
    if ((rtt > 0)); then
        rm -f "$work/relay.port"
        local rate=()
        [[ $rate_mbit == 0 ]] || rate=(--rate-mbit "$rate_mbit")
        nice -n "$relay_nice" "$relay_bin" --listen "$port" --to "$backend" "${rate[@]}" \
            --delay-ms "$(awk -v r="$rtt" 'BEGIN {print r / 2}')" --port-file "$work/relay.port" \
            >/dev/null 2>"$work/relay.err" &
        relay_pid=$!
        for _ in $(seq 100); do
            [[ -s $work/relay.port ]] && break
            sleep 0.05
        done
        [[ -s $work/relay.port ]] || die "the relay did not start: $(cat "$work/relay.err")"
    fi
}
stop_host() {
    stop_relay
    bash "$host_tools/nginx_host.sh" stop "$state"
}

now() { echo "${EPOCHREALTIME/./}"; } # microseconds, for whole commands
field() { sed -n "s/^$1=//p" "$2"; }
log_lines() { wc -l <"$state/access.log"; }
# Requests logged after line FROM of the host's access log (timed format): checks that every answer
# was a whole file or a part of one (200, 206; an empty file asked for in part is a 416) and that at
# least one request went out per listed file (a large file asked for in parts takes more), and sets
# conns (connections used), first_start (epoch seconds at which the earliest of them began) and
# sent_bytes (body bytes the host sent).
check_requests() {
    local set=$1 from=$2 who=$3 summary
    summary=$(tail -n +"$((from + 1))" "$state/access.log" | awk '
        {n++; start = $1 - $2; if (!first || start < first) first = start; c[$3] = 1; sent += $5
         if ($4 != 200 && $4 != 206 && $4 != 416) bad++}
        END {printf "%d %d %d %.3f %d\n", n, length(c), bad, first, sent}')
    read -r requests conns bad first_start sent_bytes <<<"$summary"
    ((requests >= $(wc -l <"$lists/$set.txt") && bad == 0)) ||
        die "$who ($set): $requests requests, $bad of them failed, for $(wc -l <"$lists/$set.txt") files"
}
record() { echo "$3" >>"$work/results/$1.$2"; } # GROUP METRIC VALUE

# The served manifest is the case's file list; nginx reads it afresh for every request.
serve_manifest() {
    cp "$lists/$1.txt" "$www/client/hashes.txt.new"
    mv -f "$www/client/hashes.txt.new" "$www/client/hashes.txt"
}

# curl's options for a reference: c1h1 and c1h2 one connection, par the parallel one of the host.
ref_options() {
    case $1 in
    c1h1) echo --http1.1 ;;
    c1h2) echo --http2 ;;
    par) if [[ $proto == h2 ]]; then echo --http2 --parallel --parallel-max 32; else echo --http1.1 --parallel --parallel-max 6; fi ;;
    esac
}
ref_name() {
    case $1 in
    c1h1) echo "--http1.1" ;;
    c1h2) echo "--http2" ;;
    par) if [[ $proto == h2 ]]; then echo "parallel 32, h2"; else echo "parallel 6, h1.1"; fi ;;
    esac
}

# Times reference REF on SET. Sets ref_s, ref_conns and ref_first (milliseconds from the start to
# the first request).
time_ref() {
    local ref=$1 set=$2 t0 t1 from opts
    read -r -a opts <<<"$(ref_options "$ref")"
    bench_fresh_folder "$work/dest"
    from=$(log_lines)
    bench_free_previous
    t0=$(now)
    curl -sS --no-progress-meter --fail "${opts[@]}" --cacert "$ca" -K "$lists/$set.curl" || die "curl ${opts[*]} failed ($set)"
    t1=$(now)
    ref_s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", (b - a) / 1e6}')
    check_requests "$set" "$from" "curl ${opts[*]}"
    ref_conns=$conns
    ref_first=$(awk -v a="$t0" -v b="$first_start" 'BEGIN {printf "%.0f", b * 1000 - a / 1000}')
}

# A full run of the headless driver; its key=value report goes to $work/driver.out.
time_driver() {
    local set=$1
    bench_fresh_folder "$work/dest"
    bench_free_previous
    if ! timeout "$run_timeout" "$driver" "$work/dest" "$lists/$set.txt" "$base" "$ca" >"$work/driver.out" 2>"$work/driver.log"; then
        cat "$work/driver.out" >&2
        tail -n 20 "$work/driver.log" >&2
        die "headless update run failed ($set)"
    fi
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
    local set=$1 client=$work/client t0 t0_epoch t_scan t1 from answers
    bench_client_folder "$client" "$updater"
    if [[ $set == patch ]]; then
        mkdir -p "$client/patch"
        cp "$www/patch-old.kzr" "$client/patch/archive.kzr"
    fi
    bench_window_start "$client"
    bench_window_find 120 || window_failed "$set" "no window within 120 s"
    sleep "$settle"
    kill -0 "$bench_updater_pid" 2>/dev/null || window_failed "$set" "the updater exited before the click"
    from=$(log_lines)
    "$window_ping" "$bench_wid" >"$work/ping.out" 2>&1 &
    ping_pid=$!
    bench_free_previous
    bench_window_click
    bench_window_wait_done "$run_timeout" "$client" || window_failed "$set" "$bench_window_error"
    t1=$(bench_after_click "$BENCH_RESCAN_DONE")
    win_rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$bench_updater_pid/status")
    stop_ping
    answers=$(field answers "$work/ping.out")
    ((${answers:-0} > 0)) || window_failed "$set" "the window answered no ping: $(cat "$work/ping.out")"
    win_stall=$(field max_wait_ms "$work/ping.out")
    read -r t0 t0_epoch < <(bench_marker_times click)
    t_scan=$(bench_after_click "DEBUG Сканируем")
    if [[ -n $(bench_after_click " WARNING ") || -n $(bench_after_click " ERROR ") ]]; then
        window_failed "$set" "the check logged a warning or an error"
    fi
    stop_updater

    bench_same_files "$lists/$set.txt" "$served" "$client" || window_failed "$set" "the fetched files differ from the served ones"
    win_fetch=$(awk -v a="$t0" -v b="$t_scan" 'BEGIN {printf "%.4f", b - a}')
    win_whole=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')
    check_requests "$set" "$from" "window"
    win_conns=$conns
    win_requests=$requests
    win_sent=$sent_bytes
    win_first=$(awk -v a="$t0_epoch" -v b="$first_start" 'BEGIN {printf "%.0f", (b - a) * 1000}')
}

# "median min max" of a result file.
stats() { bench_stats <"$work/results/$1"; }
median() { stats "$1" | cut -d' ' -f1; }

mkdir -p "$work/results"
: >"$work/groups"
first_group=1
for rtt in "${rtts[@]}"; do
    if ((rtt == 0)); then
        use_tree "${BIG_MIB:-1024}" "${SMALL_COUNT:-3000}"
    else
        use_tree "${BIG_MIB:-256}" "${SMALL_COUNT:-800}"
    fi
    settle=$(awk -v r="$rtt" -v s="$SETTLE_S" 'BEGIN {print s + 4 * r / 1000}')
    with_driver=0
    [[ $run_driver_too == all || $run_driver_too != 0 && $rtt == 0 ]] && with_driver=1
    for proto in "${protos[@]}"; do
        start_host "$proto" "$rtt"
        echo "== RTT $rtt ms, $proto host; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
        # Warms the host, its TLS and the page cache behind it.
        time_ref par small
        for set in "${sets[@]}"; do
            group=$rtt.$proto.$set
            echo "$group" >>"$work/groups"
            serve_manifest "$set"
            refs=(c1h1)
            # Against the patch, curl's whole download is the reference: one suffices.
            [[ $proto == h2 && $set != patch ]] && refs+=(c1h2)
            [[ $set == small && $run_parallel != 0 ]] && refs+=(par)
            printf '%s\n' "${refs[@]}" >"$work/results/$group.refs"
            wc -l <"$lists/$set.txt" >"$work/results/$group.files"
            # One untimed round first: each command then has a previous output to free before its
            # first timed run, and the window's first-run costs stay out of the figures. Later
            # groups have those already, and behind the relay the round would cost minutes.
            if ((first_group || rtt == 0)); then
                for ref in "${refs[@]}"; do time_ref "$ref" "$set"; done
                time_window "$set"
            fi
            for i in $(seq "$reps"); do
                # Odd repetitions run the references first, even ones the window first and the
                # references in reverse, so a machine that slows down or speeds up during the
                # benchmark weighs on every side alike.
                order=("${refs[@]}" window)
                if ((i % 2 == 0)); then
                    order=(window)
                    for ((k = ${#refs[@]} - 1; k >= 0; k--)); do order+=("${refs[k]}"); done
                fi
                line=$(printf '%-5s %3s ms %s rep %d:' "$set" "$rtt" "$proto" "$i")
                for what in "${order[@]}"; do
                    if [[ $what == window ]]; then
                        time_window "$set"
                        record "$group" win_fetch "$win_fetch"
                        record "$group" win_whole "$win_whole"
                        record "$group" win_rss "$win_rss"
                        record "$group" win_first "$win_first"
                        record "$group" win_stall "$win_stall"
                        record "$group" win_conns "$win_conns"
                        line+=$(printf ' | window %.3f s (rescan from %.3f s, first request %d ms, %d conn, %d requests, %d bytes sent, stall %.0f ms, rss %d KiB)' \
                            "$win_whole" "$win_fetch" "$win_first" "$win_conns" "$win_requests" "$win_sent" "$win_stall" "$win_rss")
                    else
                        time_ref "$what" "$set"
                        record "$group" "$what" "$ref_s"
                        record "$group" "${what}_first" "$ref_first"
                        record "$group" "${what}_conns" "$ref_conns"
                        line+=$(printf ' | curl %s %.3f s (first request %d ms, %d conn)' "$(ref_name "$what")" "$ref_s" "$ref_first" "$ref_conns")
                    fi
                done
                if ((with_driver)); then
                    time_driver "$set"
                    record "$group" drv_whole "$(field whole_seconds "$work/driver.out")"
                    record "$group" drv_stall "$(field max_stall_ms "$work/driver.out")"
                    record "$group" drv_rss "$(field peak_rss_kib "$work/driver.out")"
                    line+=$(printf ' | headless: whole %.3f s, stall %.1f ms, rss %d KiB' \
                        "$(field whole_seconds "$work/driver.out")" "$(field max_stall_ms "$work/driver.out")" \
                        "$(field peak_rss_kib "$work/driver.out")")
                fi
                echo "$line"
            done
            # The better one-connection curl by median, and each repetition's own ratio to it and
            # to the parallel curl.
            best=c1h1
            if [[ -s $work/results/$group.c1h2 ]] &&
                awk -v a="$(median "$group.c1h2")" -v b="$(median "$group.c1h1")" 'BEGIN {exit !(a < b)}'; then
                best=c1h2
            fi
            echo "$best" >"$work/results/$group.best"
            for ref in "$best" par; do
                [[ -s $work/results/$group.$ref ]] || continue
                paste "$work/results/$group.win_whole" "$work/results/$group.$ref" |
                    awk '{printf "%.4f\n", $1 / $2}' >"$work/results/$group.pair_$ref"
            done
        done
        stop_host
        first_group=0
    done
done

# One line per group and metric for the tables: "group metric median min max".
{
    while read -r group; do
        for f in "$work/results/$group".*; do
            metric=${f##*/$group.}
            case $metric in
            refs | best | files) echo "$group $metric $(tr '\n' ',' <"$f" | sed 's/,$//')" ;;
            *) echo "$group $metric $(stats "$group.$metric")" ;;
            esac
        done
    done <"$work/groups"
} >"$work/summary"

echo
echo "== medians of $reps runs [min-max]; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   ratios are updater time / reference time: below 1 the updater is faster, above 1 slower"
awk -v reps="$reps" '
    { key = $1 SUBSEP $2; med[key] = $3; lo[key] = $4; hi[key] = $5; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
    function has(g, m) { return ((g SUBSEP m) in med) }
    function t(g, m) { return has(g, m) ? sprintf("%.3f [%.3f-%.3f]", med[g, m], lo[g, m], hi[g, m]) : "-" }
    function v(g, m, f) { return has(g, m) ? sprintf(f, med[g, m]) : "-" }
    function name(g, r, p) {
        split(g, parts, "."); p = parts[2]
        if (r == "c1h1") return "--http1.1"
        if (r == "c1h2") return "--http2"
        return p == "h2" ? "x32 h2" : "x6 h1.1"
    }
    END {
        printf "%-5s %4s %-5s %-27s %-34s %-30s %-25s %s\n", "case", "RTT", "host", "updater: click to rescan end",
            "1-conn curl -K (the faster)", "parallel curl", "updater/1-conn [pairs]", "updater/parallel [pairs]"
        for (i = 1; i <= n; i++) {
            g = order[i]; split(g, parts, ".")
            b = med[g, "best"]
            label = sprintf("%s (%s)", t(g, b), name(g, b))
            par = has(g, "par") ? sprintf("%s (%s)", t(g, "par"), name(g, "par")) : "-"
            r1 = sprintf("%.2f [%.2f-%.2f]", med[g, "win_whole"] / med[g, b], lo[g, "pair_" b], hi[g, "pair_" b])
            r2 = has(g, "par") ? sprintf("%.2f [%.2f-%.2f]", med[g, "win_whole"] / med[g, "par"], lo[g, "pair_par"], hi[g, "pair_par"]) : "-"
            printf "%-5s %4s %-5s %-27s %-34s %-30s %-25s %s\n", parts[3], parts[1], parts[2], t(g, "win_whole"), label, par, r1, r2
        }
        print ""
        printf "%-5s %4s %-5s %-14s %-12s %-11s %-16s %-22s %-22s %s\n", "case", "RTT", "host", "rescan from s", "peak RSS MiB",
            "stall ms", "connections", "first request ms", "other 1-conn curl s", "headless: s / stall ms / RSS MiB"
        printf "%-5s %4s %-5s %-14s %-12s %-11s %-16s %-22s %-22s\n", "", "", "", "(updater)", "(updater)", "(worst)",
            "upd/1-conn/par", "upd/1-conn/par", ""
        for (i = 1; i <= n; i++) {
            g = order[i]; split(g, parts, ".")
            b = med[g, "best"]; o = (b == "c1h1") ? "c1h2" : "c1h1"
            conns = sprintf("%s/%s/%s", v(g, "win_conns", "%d"), v(g, b "_conns", "%d"), v(g, "par_conns", "%d"))
            first = sprintf("%s/%s/%s", v(g, "win_first", "%.0f"), v(g, b "_first", "%.0f"), v(g, "par_first", "%.0f"))
            other = has(g, o) ? sprintf("%.3f (%s)", med[g, o], name(g, o)) : "-"
            drv = has(g, "drv_whole") ? sprintf("%.3f / %.1f / %.1f", med[g, "drv_whole"], hi[g, "drv_stall"], med[g, "drv_rss"] / 1024) : "-"
            printf "%-5s %4s %-5s %-14s %-12s %-11s %-16s %-22s %-22s %s\n", parts[3], parts[1], parts[2], v(g, "win_fetch", "%.3f"),
                sprintf("%.1f", med[g, "win_rss"] / 1024), sprintf("%.1f", hi[g, "win_stall"]),
                conns, first, other, drv
        }
        print ""
        print "goals (updater / 1-conn curl): big <= 1.00, small <= 0.91; peak RSS big minus small <= 8 MiB; stall <= 50 ms"
        for (i = 1; i <= n; i++) {
            g = order[i]; split(g, parts, ".")
            if (parts[3] != "big") continue
            s = parts[1] "." parts[2] ".small"
            if ((s SUBSEP "win_rss") in med)
                printf "  RTT %s ms, %s host: peak RSS big minus small %.1f MiB\n", parts[1], parts[2], (med[g, "win_rss"] - med[s, "win_rss"]) / 1024
        }
    }' "$work/summary"
echo "files fetched through the window: byte-identical to the served ones in every run"
