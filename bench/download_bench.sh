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
#          below: a virtual machine that reports freed memory to its host), PERF_DIR (sample each
#          window run with perf, see perf_start)
#     The default run (RTT 0, h1) with REPS=3 takes about 4 minutes. Behind the relay each
#     one-connection run of the small files takes about SMALL_COUNT x (RTT + 3 ms), 42 s at 50 ms
#     and 2 minutes at 150 ms, for the window and each one-connection curl in every repetition:
#     at 150 ms a smaller SMALL_COUNT keeps the run short.
#
# Two builds of the updater, both through the window in the same run (one of these at a time; the
# curl references stay unless CURL=0). The ratio is the updater's time / the other build's, of the
# medians and of each repetition's pair, the two alternating like the references; beside it each
# build's CPU seconds (user and system, start-up included), which other load sways less:
#   NO_RESERVE=1     the same build with bench/libno_reserve.so preloaded: no file's length is
#                    reserved on the disk
#   SIGNED=1         an updater built to trust a key made for the bench (BUILD_DIR-signed, the key
#                    in its bench-key/) against the unsigned build; each case's files are published
#                    as a signed release (make --serial 1, then sign), and both builds get the same
#                    manifest
#   AGAINST=COMMIT   the updater as of COMMIT (its sources by git archive into
#                    BUILD_DIR-at-COMMIT/src, built in BUILD_DIR-at-COMMIT/build for the same host)
#
# The download limit, LIMITS="256K 2M 50M": for each value an updater built with
# UPDATER_DOWNLOAD_LIMIT set to it (BUILD_DIR-limit-VALUE), clicked once per repetition with the
# relay in front at every RTT (at 0 ms it passes bytes on at once), which logs the bytes it
# delivered every 100 ms. A run ends at its closing rescan or after LIMIT_CAP_S (30) seconds. From
# one second after the first byte that followed the click to the last byte, every stretch of
# LIMIT_WINDOW_S (10) seconds, or the whole of that when it is shorter, is held to limit x its
# length. Prints per case the deviation of the stretch furthest from it (wire bytes: TLS records
# and HTTP heads count too), the whole download's rate, the longest pause of the bytes and the
# window's longest interface-thread stall. BIG_MIB=256 and SMALL_COUNT=800 at every RTT; no curl.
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
read -r -a limits <<<"${LIMITS:-}"
limit_cap_s=${LIMIT_CAP_S:-30}
limit_window_s=${LIMIT_WINDOW_S:-10}
no_reserve=${NO_RESERVE:-0}
signed=${SIGNED:-0}
against=${AGAINST:-}
run_curl=${CURL:-1}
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
(((no_reserve == 1) + (signed == 1) + (${#against} > 0) <= 1)) || die "NO_RESERVE, SIGNED and AGAINST go one at a time"
for l in "${limits[@]}"; do [[ $l =~ ^[0-9]+[KMG]?$ ]] || die "LIMITS: $l is no byte count such as 256K or 2M"; done
if ((${#limits[@]} > 0)); then
    ((no_reserve == 0 && signed == 0 && ${#against} == 0 && with_patch == 0)) ||
        die "LIMITS runs the limited builds alone, on the big and small cases"
    run_curl=0
fi
[[ $run_curl != 0 || $no_reserve == 1 || $signed == 1 || -n $against || ${#limits[@]} -gt 0 ]] ||
    die "CURL=0 leaves nothing to compare with: name another build (NO_RESERVE, SIGNED, AGAINST)"

# --- build for the loopback host ----------------------------------------------------------------
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "${2:-$build}/CMakeCache.txt" 2>/dev/null || true; }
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
((signed == 0)) || targets+=(quorvel_manifest)
((no_reserve == 0)) || targets+=(no_reserve)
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

# Another build of the updater for the same host and CA: folder DIR from the sources in SRC with
# further cache settings, configured every time (nothing is rebuilt when nothing changed).
build_variant() {
    local dir=$1 src=$2 out launcher=()
    shift 2
    ! command -v ccache >/dev/null || launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    if ! out=$(cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF "${launcher[@]}" \
        -DUPDATER_FILE_HOST="127.0.0.1:$port" -DUPDATER_WEB_HOST="127.0.0.1:$port" -DUPDATER_EXTRA_CA_FILE="$ca" "$@" 2>&1) ||
        ! out=$(cmake --build "$dir" --target quorvel_updater -- -j"$(nproc)" 2>&1); then
        tail -n 30 <<<"$out" >&2
        die "build failed: $dir"
    fi
}

# The window's updater and, when two builds are compared, the other one: the executable, its
# environment, its name in the output and a text (extended regular expression) that its log file
# must hold, so a run shows that the build is the one it claims to be.
win_updater=$updater win_env=() win_label=window win_expect=""
alt_updater="" alt_env=() alt_label="" alt_expect=""
if ((no_reserve)); then
    alt_updater=$updater alt_env=("LD_PRELOAD=$build/bench/libno_reserve.so") alt_label="no reservation"
fi
if ((signed)); then
    key=$build-signed/bench-key
    if [[ ! -s $key/bench.pub ]]; then
        rm -rf "$key"
        mkdir -p "$key"
        "$manifest_tool" keygen -p "$key/bench.pub" -s "$key/bench.key" -W >/dev/null || die "keygen failed"
    fi
    echo "== building $build-signed, which trusts $key/bench.pub"
    build_variant "$build-signed" "$repo" -DUPDATER_RELEASE_KEYS="$(sed -n 2p "$key/bench.pub")"
    win_updater=$build-signed/updater/startup/quorvel_updater win_label=signed win_expect="Release 1, signed"
    alt_updater=$updater alt_label=unsigned
fi
if [[ -n $against ]]; then
    commit=$(git -C "$repo" rev-parse --verify --short "$against^{commit}" 2>/dev/null) || die "AGAINST: $against is no commit"
    other=$build-at-$commit
    if [[ ! -f $other/src/CMakeLists.txt ]]; then
        rm -rf "$other/src"
        mkdir -p "$other/src"
        git -C "$repo" archive "$commit" | tar -x -C "$other/src"
    fi
    echo "== building $other/build from $commit"
    build_variant "$other/build" "$other/src"
    alt_updater=$other/build/updater/startup/quorvel_updater alt_label=$commit
fi

backend=$((port + 1))
for p in $port $backend; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
        die "port $p is in use; PORT=<free port> rebuilds the updater for another (PORT+1 must be free too)"
    fi
done

# --- work folder, host and display --------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/var/tmp}/download_bench.XXXXXX")
state=$work/host
xvfb_pid="" updater_pid="" stamper_pid="" ping_pid="" relay_pid=""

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

# nginx for PROTO (h1, h2), and at RTT > 0 (with LIMITS at every RTT) the relay in front of it on
# the updater's port.
start_host() {
    local proto=$1 rtt=$2 host_port=$port h2=0 relay=0
    [[ $proto == h2 ]] && h2=1
    # The download limit is judged by the bytes the relay delivers, at any RTT.
    ((rtt == 0 && ${#limits[@]} == 0)) || relay=1
    ((relay == 0)) || host_port=$backend
    NGINX_HOST_TIMED_LOG=1 NGINX_HOST_HTTP2=$h2 bash "$host_tools/nginx_host.sh" start "$state" "$host_port" "$www" >/dev/null
    if ((relay)); then
        rm -f "$work/relay.port"
        local opts=()
        [[ $rate_mbit == 0 ]] || opts=(--rate-mbit "$rate_mbit")
        ((${#limits[@]} == 0)) || opts+=(--log-bytes "$work/bytes.log")
        nice -n "$relay_nice" "$relay_bin" --listen "$port" --to "$backend" "${opts[@]}" \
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

# The served manifest is the case's file list; nginx reads it afresh for every request. With
# SIGNED=1 the case's files are a signed release: its manifest, statement and signature.
serve_manifest() {
    local manifest=$lists/$1.txt f
    if ((signed)); then
        sign_case "$1"
        manifest=$work/signed/$1/hashes.txt
        for f in release.txt release.txt.minisig; do
            cp "$work/signed/$1/$f" "$www/client/$f.new"
            mv -f "$www/client/$f.new" "$www/client/$f"
        done
    fi
    cp "$manifest" "$www/client/hashes.txt.new"
    mv -f "$www/client/hashes.txt.new" "$www/client/hashes.txt"
}

# The release of case SET as an operator publishes it, made once into work/signed/SET: a folder of
# the case's files (hard links), make --serial 1 (with the maps of the patch case, where the
# updater asks for them), sign. Its manifest holds the case's lines, sorted by path as make
# sorts them; both builds are served that manifest.
sign_case() {
    local set=$1 out=$work/signed/$1 maps=()
    [[ ! -s $out/release.txt.minisig ]] || return 0
    mkdir -p "$out/release"
    cut -d'|' -f1 "$lists/$set.txt" | (cd "$served" && xargs -d '\n' cp --parents -l -t "$out/release")
    [[ $set != patch ]] || maps=(--maps "$www/client/maps")
    "$manifest_tool" make "$out/release" -o "$out/hashes.txt" "${maps[@]}" --serial 1 >/dev/null 2>"$out/make.err" ||
        die "make --serial failed ($set): $(tail -n 3 "$out/make.err")"
    "$manifest_tool" sign -s "$key/bench.key" "$out/release.txt" </dev/null >/dev/null || die "sign failed ($set)"
    cmp -s <(sort "$out/hashes.txt") <(sort "$lists/$set.txt") || die "the signed release's manifest is not the list of $set"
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
    fresh_folder "$work/dest"
    from=$(log_lines)
    free_previous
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
    fresh_folder "$work/dest"
    free_previous
    if ! timeout "$run_timeout" "$driver" "$work/dest" "$lists/$set.txt" "$base" "$ca" >"$work/driver.out" 2>"$work/driver.log"; then
        cat "$work/driver.out" >&2
        tail -n 20 "$work/driver.log" >&2
        die "headless update run failed ($set)"
    fi
}

# Whether every listed file in FOLDER is byte-identical to the served one: equal sizes, file by
# file, and equal bytes all files end to end.
same_files() {
    local set=$1 folder=$2
    cut -d'|' -f1 "$lists/$set.txt" >"$work/paths.txt"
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

# One Full Check through the window, from a client folder holding only the updater and its marker;
# VARIANT win (the default) runs win_updater, alt the other build; with CAP_S the run is stopped
# that many seconds after the click if it has not ended. Sets win_fetch and win_whole (seconds from
# the click to the closing rescan's start and end), win_first (milliseconds from the click to the
# first file request), win_conns (connections used), win_stall (the interface thread's longest
# wait to answer a ping, in ms), win_rss (the updater's peak resident KiB), win_cpu (its CPU
# seconds, user and system, start-up included), win_capped (1 when
# stopped at the cap: then only the stall and memory are set) and win_click_epoch and
# win_end_epoch (wall-clock seconds of the click and of the rescan's end or the stop).
#   time_window SET [VARIANT [CAP_S]]
time_window() {
    local set=$1 variant=${2:-win} cap_s=${3:-0} client=$work/client wid t0 t0_epoch t_scan t1 deadline started=0
    local from answers exe=$win_updater expect=$win_expect run_env=("${win_env[@]}") click_us now_us poll=1
    if [[ $variant == alt ]]; then
        exe=$alt_updater expect=$alt_expect run_env=("${alt_env[@]}")
    fi
    fresh_folder "$client"
    mkdir -p "$client/System"
    : >"$client/System/updater.conf"
    cp "$exe" "$client/quorvel_updater"
    if [[ $set == patch ]]; then
        mkdir -p "$client/patch"
        cp "$www/patch-old.kzr" "$client/patch/archive.kzr"
    fi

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
    (cd / && exec env "${run_env[@]}" "$client/quorvel_updater" 2>"$work/log.fifo" >"$work/window.out" 8<&- 9>&-) &
    updater_pid=$!

    wid=$(timeout 120 xdotool search --sync --onlyvisible --name '^Quorvel Updater$' 2>/dev/null) ||
        window_failed "$set" "no window within 120 s"
    wid=${wid%%$'\n'*}
    sleep "$settle"
    kill -0 "$updater_pid" 2>/dev/null || window_failed "$set" "the updater exited before the click"
    from=$(log_lines)
    "$window_ping" "$wid" >"$work/ping.out" 2>&1 &
    ping_pid=$!
    free_previous
    perf_start "$variant"
    # The marker between press and release, from xdotool itself.
    bench_click_full_check "$wid" /bin/sh -c 'echo "== click" >&9'
    click_us=${EPOCHREALTIME/./}
    ((cap_s == 0)) || poll=0.2

    win_capped=0
    deadline=$((SECONDS + run_timeout))
    while :; do
        if read -r -t "$poll" -u 8 _; then
            t1=$(after_click "DEBUG Хеширование завершено за")
            break
        fi
        kill -0 "$updater_pid" 2>/dev/null || window_failed "$set" "the updater exited during the check"
        now_us=${EPOCHREALTIME/./}
        if ((cap_s > 0 && now_us - click_us >= cap_s * 1000000)); then
            win_capped=1
            break
        fi
        ((SECONDS < deadline)) || window_failed "$set" "no closing rescan within $run_timeout s"
        # Ten seconds on, the first download must have begun writing into the client folder.
        if ((!started && SECONDS > deadline - run_timeout + 10)); then
            [[ -n $(find "$client" -mindepth 1 -maxdepth 1 ! -name quorvel_updater ! -name System | head -n 1) ]] ||
                window_failed "$set" "the click on Full Check started no download"
            started=1
        fi
    done
    win_end_epoch=$EPOCHREALTIME
    perf_stop
    win_rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$updater_pid/status")
    # utime and stime, the 14th and 15th fields, after the name in brackets (which may hold spaces).
    win_cpu=$(sed 's/.*) //' "/proc/$updater_pid/stat" | awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($12 + $13) / hz}')
    stop_ping
    answers=$(field answers "$work/ping.out")
    ((${answers:-0} > 0)) || window_failed "$set" "the window answered no ping: $(cat "$work/ping.out")"
    win_stall=$(field max_wait_ms "$work/ping.out")
    read -r t0 t0_epoch < <(awk '$2 == "==" && $3 == "click" {print $1, $4; exit}' "$work/window.log")
    win_click_epoch=$t0_epoch
    t_scan=$(after_click "DEBUG Сканируем")
    if [[ -n $(after_click " WARNING ") || -n $(after_click " ERROR ") ]]; then
        window_failed "$set" "the check logged a warning or an error"
    fi
    stop_updater
    if [[ -n $expect ]] && ! grep -qE "$expect" "$client/System/updater.log"; then
        window_failed "$set" "its log file does not say \"$expect\": not the build it should be"
    fi
    ((!win_capped)) || return 0
    win_end_epoch=$(awk -v e="$t0_epoch" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.6f", e + b - a}')

    same_files "$set" "$client" || window_failed "$set" "the fetched files differ from the served ones"
    win_fetch=$(awk -v a="$t0" -v b="$t_scan" 'BEGIN {printf "%.4f", b - a}')
    win_whole=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')
    check_requests "$set" "$from" "window"
    win_conns=$conns
    win_requests=$requests
    win_sent=$sent_bytes
    win_first=$(awk -v a="$t0_epoch" -v b="$first_start" 'BEGIN {printf "%.0f", (b - a) * 1000}')
}

# With PERF_DIR set, each window run from its click to its end is sampled by perf into
# PERF_DIR/VARIANT.N.data (where the time goes; the run's own figures then carry perf's cost).
perf_runs=0
perf_start() {
    [[ -n ${PERF_DIR:-} ]] || return 0
    mkdir -p "$PERF_DIR"
    perf_runs=$((perf_runs + 1))
    perf record -q -F 2000 -g -p "$updater_pid" -o "$PERF_DIR/$1.$perf_runs.data" 2>/dev/null &
    perf_pid=$!
    sleep 0.2 # perf attaches to every thread before the click
}
perf_stop() {
    [[ -n ${perf_pid:-} ]] || return 0
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    perf_pid=""
}

# "median min max" of a result file.
stats() { bench_stats <"$work/results/$1"; }
median() { stats "$1" | cut -d' ' -f1; }

# --- the download limit --------------------------------------------------------------------------

# Bytes of a limit as the build reads it: K, M, G for KiB, MiB, GiB.
byte_count() {
    local n=${1%[KMG]}
    case $1 in
    *K) echo $((n << 10)) ;;
    *M) echo $((n << 20)) ;;
    *G) echo $((n << 30)) ;;
    *) echo "$n" ;;
    esac
}

# Judges the relay's byte log between the click at START and END (epoch seconds) against RATE
# bytes a second. Prints "span stretch worst lowest highest whole pause": seconds from the first
# byte after the click to the last; the length of the stretches judged (LIMIT_WINDOW_S, or all
# there is from one second after the first byte); the deviation from RATE x stretch of the one
# furthest from it, the lowest and the highest (0.03 is 3 % over); the whole download's rate as a
# fraction of RATE; and the longest time in ms, after the first second, in which no byte came.
#   limit_stretches LOG START END RATE
limit_stretches() {
    awk -v s="$2" -v e="$3" -v rate="$4" -v want="$limit_window_s" '
        BEGIN { n = 0 }
        $1 >= s && $1 <= e { t[n] = $1; c[n] = $2; n++ }
        END {
            for (i = 1; i < n && c[i] == c[0]; i++) {}
            if (n < 2 || i >= n) { print "0 0 0 0 0 0 0"; exit }
            first = t[i - 1]
            for (k = n - 1; k > i && c[k - 1] == c[n - 1]; k--) {}
            last = t[k]
            from = first + 1
            len = want
            if (last - from < len) len = last - from
            worst = 0; lo = 1e9; hi = -1e9; pause = 0; run = 0
            for (a = i; a <= k; a++) {
                if (t[a] < from) continue
                if (c[a] == c[a - 1]) { run += t[a] - t[a - 1]; if (run > pause) pause = run } else run = 0
            }
            if (len > 0.5) {
                j = 0
                for (a = 0; a < n; a++) {
                    if (t[a] < from) continue
                    if (j < a) j = a
                    while (j < k && t[j] - t[a] < len - 0.1) j++
                    if (t[j] - t[a] < len - 0.1) break
                    d = (c[j] - c[a]) / (t[j] - t[a]) / rate - 1
                    if (d < lo) lo = d
                    if (d > hi) hi = d
                    if (d * d > worst * worst) worst = d
                }
            }
            if (lo > hi) {
                # Too short to leave a stretch after its first second: the whole download is judged.
                len = last - first
                worst = lo = hi = (c[k] - c[i - 1]) / len / rate - 1
            }
            printf "%.2f %.2f %.4f %.4f %.4f %.4f %.0f\n", last - first, len, worst, lo, hi,
                (c[k] - c[i - 1]) / (last - first) / rate, pause * 1000
        }' "$1"
}

# For each limit, RTT, host and case, REPS capped Full Checks of the limited build, each judged by
# limit_stretches; then a table of the cases.
run_limits() {
    local limit rtt proto set i rate dir span stretch worst lo hi whole pause ended
    for limit in "${limits[@]}"; do
        echo "== building $build-limit-$limit"
        build_variant "$build-limit-$limit" "$repo" -DUPDATER_DOWNLOAD_LIMIT="$limit"
    done
    win_expect="Download limit: [0-9]"
    : >"$work/limit_rows"
    for rtt in "${rtts[@]}"; do
        use_tree "${BIG_MIB:-256}" "${SMALL_COUNT:-800}"
        settle=$(awk -v r="$rtt" -v s="$SETTLE_S" 'BEGIN {print s + 4 * r / 1000}')
        for proto in "${protos[@]}"; do
            start_host "$proto" "$rtt"
            for limit in "${limits[@]}"; do
                rate=$(byte_count "$limit")
                dir=$build-limit-$limit
                win_updater=$dir/updater/startup/quorvel_updater
                echo "== limit $limit, RTT $rtt ms, $proto host; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
                for set in "${sets[@]}"; do
                    serve_manifest "$set"
                    for i in $(seq "$reps"); do
                        time_window "$set" win "$limit_cap_s"
                        read -r span stretch worst lo hi whole pause < <(limit_stretches "$work/bytes.log" \
                            "$win_click_epoch" "$win_end_epoch" "$rate")
                        echo "$limit $rtt $proto $set $i $win_capped $span $stretch $worst $lo $hi $whole $pause $win_stall" \
                            >>"$work/limit_rows"
                        ended=ended
                        ((win_capped == 0)) || ended=stopped
                        printf '%-5s %4s %3s ms %s rep %d: %s after %.1f s of bytes; %.1f s stretches %+.1f %% to %+.1f %%, whole %.3f of the limit, longest pause %d ms, stall %.0f ms\n' \
                            "$set" "$limit" "$rtt" "$proto" "$i" "$ended" "$span" \
                            "$stretch" "$(awk -v x="$lo" 'BEGIN {print x * 100}')" "$(awk -v x="$hi" 'BEGIN {print x * 100}')" \
                            "$whole" "$pause" "$win_stall"
                    done
                done
            done
            stop_host
        done
    done

    echo
    echo "== download limit, $reps runs per case, each stopped after $limit_cap_s s; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "   stretch: the length held to the limit; worst: the deviation of the stretch furthest from limit x length,"
    echo "   median [min-max] over the runs, and the furthest of all; whole: the download's own rate / limit"
    awk '
        { g = $1 " " $2 " " $3 " " $4; if (!(g in seen)) { seen[g] = 1; order[++n] = g }
          runs[g]++; w[g, runs[g]] = $9; capped[g] += $6
          if (!(g in st) || $8 < st[g]) st[g] = $8
          if (!(g in far) || $9 * $9 > far[g] * far[g]) far[g] = $9
          if ($14 > stall[g]) stall[g] = $14
          if ($13 > pause[g]) pause[g] = $13
          whole[g, runs[g]] = $12 }
        function median(g, arr,    m, i, j, x, v) {
            m = runs[g]
            for (i = 1; i <= m; i++) v[i] = arr[g, i]
            for (i = 2; i <= m; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
            return (m % 2) ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
        }
        function spread(g, arr,    lo, hi, i) {
            lo = 1e9; hi = -1e9
            for (i = 1; i <= runs[g]; i++) { if (arr[g, i] < lo) lo = arr[g, i]; if (arr[g, i] > hi) hi = arr[g, i] }
            return sprintf("%+.1f-%+.1f", lo * 100, hi * 100)
        }
        END {
            printf "%-6s %4s %-5s %-6s %-9s %-26s %-12s %-14s %-13s %s\n", "limit", "RTT", "host", "case", "stretch",
                "worst % median [min-max]", "furthest %", "whole / limit", "stall ms max", "pause ms max, runs stopped"
            for (i = 1; i <= n; i++) {
                g = order[i]; split(g, p, " ")
                printf "%-6s %4s %-5s %-6s %-9s %-26s %-12s %-14s %-13s %d, %d of %d\n", p[1], p[2], p[3], p[4],
                    sprintf("%.1f s", st[g]), sprintf("%+.1f [%s]", median(g, w) * 100, spread(g, w)),
                    sprintf("%+.1f", far[g] * 100), sprintf("%.3f", median(g, whole)), sprintf("%.0f", stall[g]),
                    pause[g], capped[g], runs[g]
            }
            print ""
            print "goals: every 10 s stretch after the first second within +-5 % of the limit; stall <= 50 ms"
        }' "$work/limit_rows"
}

if ((${#limits[@]} > 0)); then
    run_limits
    exit 0
fi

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
            refs=()
            if ((run_curl)); then
                refs=(c1h1)
                # Against the patch, curl's whole download is the reference: one suffices.
                [[ $proto == h2 && $set != patch ]] && refs+=(c1h2)
                [[ $set == small && $run_parallel != 0 ]] && refs+=(par)
            fi
            [[ -z $alt_updater ]] || refs+=(alt)
            printf '%s\n' "${refs[@]}" >"$work/results/$group.refs"
            wc -l <"$lists/$set.txt" >"$work/results/$group.files"
            # One untimed round first: each command then has a previous output to free before its
            # first timed run, and the window's first-run costs stay out of the figures. Later
            # groups have those already, and behind the relay the round would cost minutes.
            if ((first_group || rtt == 0)); then
                for ref in "${refs[@]}"; do
                    if [[ $ref == alt ]]; then time_window "$set" alt; else time_ref "$ref" "$set"; fi
                done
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
                        record "$group" win_cpu "$win_cpu"
                        line+=$(printf ' | %s %.3f s (rescan from %.3f s, first request %d ms, %d conn, %d requests, %d bytes sent, stall %.0f ms, rss %d KiB, cpu %.2f s)' \
                            "$win_label" "$win_whole" "$win_fetch" "$win_first" "$win_conns" "$win_requests" "$win_sent" "$win_stall" "$win_rss" "$win_cpu")
                    elif [[ $what == alt ]]; then
                        time_window "$set" alt
                        record "$group" alt "$win_whole"
                        record "$group" alt_rss "$win_rss"
                        record "$group" alt_stall "$win_stall"
                        record "$group" alt_cpu "$win_cpu"
                        record "$group" alt_first "$win_first"
                        line+=$(printf ' | %s %.3f s (rescan from %.3f s, first request %d ms, %d conn, stall %.0f ms, rss %d KiB, cpu %.2f s)' \
                            "$alt_label" "$win_whole" "$win_fetch" "$win_first" "$win_conns" "$win_stall" "$win_rss" "$win_cpu")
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
            best=""
            if ((run_curl)); then
                best=c1h1
                if [[ -s $work/results/$group.c1h2 ]] &&
                    awk -v a="$(median "$group.c1h2")" -v b="$(median "$group.c1h1")" 'BEGIN {exit !(a < b)}'; then
                    best=c1h2
                fi
                echo "$best" >"$work/results/$group.best"
            fi
            for ref in $best par alt; do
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
((run_curl == 0)) || awk -v reps="$reps" '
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
if [[ -n $alt_updater ]]; then
    echo
    awk -v a="$win_label" -v b="$alt_label" '
        { med[$1, $2] = $3; lo[$1, $2] = $4; hi[$1, $2] = $5; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
        function t(g, m) { return sprintf("%.3f [%.3f-%.3f]", med[g, m], lo[g, m], hi[g, m]) }
        END {
            printf "%-5s %4s %-5s %-27s %-27s %-22s %-26s %-17s %s\n", "case", "RTT", "host", a " (click to rescan end)", b,
                a " / " b " [pairs]", "CPU s " a " / " b, "stall ms (worst)", "peak RSS MiB"
            for (i = 1; i <= n; i++) {
                g = order[i]; split(g, parts, ".")
                printf "%-5s %4s %-5s %-27s %-27s %-22s %-26s %-17s %s\n", parts[3], parts[1], parts[2], t(g, "win_whole"), t(g, "alt"),
                    sprintf("%.3f [%.3f-%.3f]", med[g, "win_whole"] / med[g, "alt"], lo[g, "pair_alt"], hi[g, "pair_alt"]),
                    sprintf("%.2f / %.2f (%.3f)", med[g, "win_cpu"], med[g, "alt_cpu"], med[g, "win_cpu"] / med[g, "alt_cpu"]),
                    sprintf("%.0f / %.0f", hi[g, "win_stall"], hi[g, "alt_stall"]),
                    sprintf("%.1f / %.1f", med[g, "win_rss"] / 1024, med[g, "alt_rss"] / 1024)
            }
        }' "$work/summary"
fi
echo "files fetched through the window: byte-identical to the served ones in every run"
