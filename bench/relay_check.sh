#!/usr/bin/env bash
# Sanity figures for bench/delay_relay, by measurement:
#   - latency: 32-byte ping-pong through the relay (1 connection, then 64 at once) against an echo
#     server; expect a round trip of 2 x DELAY_MS, and 4 x DELAY_MS for a new connection's first
#     exchange (the handshake's round trip, then the request's);
#   - integrity: 64 connections at once each send 1 MiB of their own bytes, half-close, and must
#     read every byte back in order and then the end of the stream (0 delay and DELAY_MS);
#   - throughput: a 1 GiB curl from nginx (plain HTTP and HTTPS) direct and through the relay at
#     0 delay (ratio relay / direct time: above 1 the relay is slower), and through the relay at
#     DELAY_MS;
#   - rate cap: one curl, then 4 at once, through a relay capped at RATE_MBIT with DELAY_MS; expect
#     about RATE_MBIT in all;
# with the relay's own report: peak bytes held, how late it passed bytes on, CPU seconds.
#
#   bash bench/relay_check.sh
#     env: BUILD_DIR (build-bench), DELAY_MS=25 (one way), RATE_MBIT=100, REPS=3 (1 GiB runs,
#          medians with min-max), PORT=24441 (HTTPS host; PORT+1 plain HTTP), RELAY_NICE=-10 (the
#          relay's nice value, as root)
# The relay's report: late_mean_us and late_max_us say how late it woke for due bytes (its own
# timing, mostly a matter of getting a CPU on a loaded machine).
#
# Needs: bash tools/deps.sh build bench.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=${BUILD_DIR:-$repo/build-bench}
delay=${DELAY_MS:-25}
rate=${RATE_MBIT:-100}
reps=${REPS:-3}
port=${PORT:-24441}
plain=$((port + 1))
relay_nice=${RELAY_NICE:--10}
[[ $(id -u) -eq 0 ]] || relay_nice=0

die() {
    echo "relay_check: $*" >&2
    exit 1
}

[[ -f $build/CMakeCache.txt ]] ||
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target delay_relay >/dev/null || die "build failed: cmake --build $build --target delay_relay"
relay_bin=$build/bench/delay_relay
probe=$here/relay_probe.pl
for p in $port $plain; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then die "port $p is in use; PORT=<free port>"; fi
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/relay_check.XXXXXX")
echo_pid="" relay_pid=""
cleanup() {
    [[ -z $relay_pid ]] || kill -TERM "$relay_pid" 2>/dev/null || true
    [[ -z $echo_pid ]] || kill -TERM "$echo_pid" 2>/dev/null || true
    bash "$repo/tools/loopback_https/nginx_host.sh" stop "$work/host" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_file() {
    for _ in $(seq 100); do
        [[ -s $1 ]] && return 0
        sleep 0.05
    done
    die "$1 never appeared"
}

# start_relay TO_PORT ARGS... : sets relay_port.
start_relay() {
    local to=$1
    shift
    rm -f "$work/relay.port"
    # Raised above the test's own processes where allowed: it stands for the network, which takes
    # no CPU time from either end.
    nice -n "$relay_nice" "$relay_bin" --listen 0 --to "$to" --port-file "$work/relay.port" "$@" \
        >/dev/null 2>"$work/relay.err" &
    relay_pid=$!
    wait_file "$work/relay.port"
    relay_port=$(cat "$work/relay.port")
}
# Stops the relay; prints the named keys of its report on one line with its CPU seconds.
stop_relay() {
    local keys=${1:-max_open|peak_held_kib|late_mean_us|late_max_us} ticks cpu
    ticks=$(awk '{print $14 + $15}' "/proc/$relay_pid/stat")
    cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {printf "%.2f", t / hz}')
    kill -TERM "$relay_pid"
    wait "$relay_pid" || die "relay exited with an error: $(cat "$work/relay.err")"
    relay_pid=""
    echo "    relay: $(grep -E "^($keys)=" "$work/relay.err" | tr '\n' ' ')cpu_s=$cpu"
}

echo "== delay_relay checks: one-way delay $delay ms, rate cap $rate Mbit/s; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

perl "$probe" echo "$work/echo.port" &
echo_pid=$!
wait_file "$work/echo.port"
echo_port=$(cat "$work/echo.port")

echo "-- latency (expect round trip $((2 * delay)) ms, first exchange $((4 * delay)) ms)"
perl "$probe" ping "$echo_port" 1 50 | awk -F'[= ]' '/^rt_ms/ {printf "    direct, 1 connection:   round trip %s ms median (min %s, max %s)\n", $2, $3, $4}'
start_relay "$echo_port" --delay-ms "$delay"
perl "$probe" ping "$relay_port" 1 50 >"$work/p1"
perl "$probe" ping "$relay_port" 64 10 >"$work/p64"
awk -F'[= ]' '/^first_ms/ {first = $2} /^rt_ms/ {rt = $2; lo = $3; hi = $4}
    END {printf "    relay,  1 connection:  round trip %s ms median (min %s, max %s); connect + first exchange %s ms\n", rt, lo, hi, first}' "$work/p1"
# The 64 connections' first round also waits for the echo server to start 64 processes: left out.
awk -F'[= ]' '/^rt_ms/ {printf "    relay, 64 connections: round trip %s ms median (min %s, max %s)\n", $2, $3, $4}' "$work/p64"
stop_relay

echo "-- integrity: 64 connections x 1 MiB each, half-closed, echoed back"
for d in 0 "$delay"; do
    start_relay "$echo_port" --delay-ms "$d"
    out=$(perl "$probe" bulk "$relay_port" 64 1024) || die "bytes lost or reordered at delay $d ms: $out"
    echo "    delay $d ms: every byte back in order, end of stream passed on ($(sed -n 's/^seconds=//p' <<<"$out") s)"
    # Its lateness here is mostly waiting for the CPU beside 64 busy echo processes: left out.
    stop_relay 'max_open|peak_held_kib'
done

# nginx: HTTPS on PORT, plain HTTP on PORT+1, a sparse 1 GiB file and a 512 MiB one.
bash "$repo/tools/loopback_https/make_ca.sh" "$work/ca" >/dev/null
mkdir -p "$work/host/site.d" "$work/www"
cp "$work/ca/server.pem" "$work/ca/server.key" "$work/host/"
echo "listen 127.0.0.1:$plain;" >"$work/host/site.d/plain.conf"
truncate -s 1G "$work/www/big"
truncate -s 512M "$work/www/half"
bash "$repo/tools/loopback_https/nginx_host.sh" start "$work/host" "$port" "$work/www" >/dev/null
cat "$work/www/big" >/dev/null

# fetch URL_PORT SCHEME FILE: seconds for one curl.
fetch() {
    local scheme=$2
    curl -sS --fail --http1.1 --cacert "$work/ca/ca.pem" -o /dev/null -w '%{time_total}\n' "$scheme://127.0.0.1:$1/$3"
}
gbit() { awk -v s="$1" -v mib="$2" 'BEGIN {printf "%.2f", mib * 8 * 1.048576 / 1000 / s}'; }

echo "-- throughput, 1 GiB with curl, $reps runs each (median, min-max)"
for scheme in http https; do
    p=$port
    [[ $scheme == http ]] && p=$plain
    start_relay "$p" --delay-ms 0
    : >"$work/direct" && : >"$work/relayed"
    for i in $(seq "$reps"); do
        if ((i % 2)); then
            fetch "$p" "$scheme" big >>"$work/direct"
            fetch "$relay_port" "$scheme" big >>"$work/relayed"
        else
            fetch "$relay_port" "$scheme" big >>"$work/relayed"
            fetch "$p" "$scheme" big >>"$work/direct"
        fi
    done
    read -r dm dlo dhi < <(bench_stats <"$work/direct")
    read -r rm rlo rhi < <(bench_stats <"$work/relayed")
    printf '    %-5s direct %.3f s (%.3f-%.3f) %s Gbit/s | relay, 0 delay %.3f s (%.3f-%.3f) %s Gbit/s | relay / direct %.2f\n' \
        "$scheme" "$dm" "$dlo" "$dhi" "$(gbit "$dm" 1024)" "$rm" "$rlo" "$rhi" "$(gbit "$rm" 1024)" \
        "$(awk -v a="$rm" -v b="$dm" 'BEGIN {print a / b}')"
    stop_relay
done
start_relay "$plain" --delay-ms "$delay"
: >"$work/relayed"
for _ in $(seq "$reps"); do fetch "$relay_port" http big >>"$work/relayed"; done
read -r rm rlo rhi < <(bench_stats <"$work/relayed")
printf '    http  relay, delay %s ms: %.3f s (%.3f-%.3f) %s Gbit/s\n' "$delay" "$rm" "$rlo" "$rhi" "$(gbit "$rm" 1024)"
stop_relay

echo "-- rate cap $rate Mbit/s, delay $delay ms"
mib=$(awk -v r="$rate" 'BEGIN {m = int(r * 5 / 8); print m < 4 ? 4 : (m > 512 ? 512 : m)}') # ~5 s at the cap
start_relay "$plain" --delay-ms "$delay" --rate-mbit "$rate"
# The transfer alone: curl's time from its first response byte to its last.
read -r first total < <(curl -sS --fail -o /dev/null -r "0-$((mib * 1048576 - 1))" \
    -w '%{time_starttransfer} %{time_total}\n' "http://127.0.0.1:$relay_port/half")
s=$(awk -v a="$first" -v b="$total" 'BEGIN {print b - a}')
printf '    1 curl:  %d MiB in %.3f s from the first byte = %.1f Mbit/s (whole run %.3f s)\n' "$mib" "$s" \
    "$(awk -v s="$s" -v m="$mib" 'BEGIN {print m * 8.388608 / s}')" "$total"
part=$((mib / 4))
t0=${EPOCHREALTIME/./}
curls=()
for _ in 1 2 3 4; do
    curl -sS --fail -o /dev/null -r "0-$((part * 1048576 - 1))" "http://127.0.0.1:$relay_port/half" &
    curls+=($!)
done
for c in "${curls[@]}"; do wait "$c" || die "a capped curl failed"; done
t1=${EPOCHREALTIME/./}
s=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", (b - a) / 1e6}')
# Whole runs here, so 2 round trips of connection and request are in the time.
printf '    4 curls: %d MiB in %.3f s = %.1f Mbit/s together (%.3f s at exactly the cap, plus %d ms of round trips)\n' \
    "$((part * 4))" "$s" "$(awk -v s="$s" -v m="$((part * 4))" 'BEGIN {print m * 8.388608 / s}')" \
    "$(awk -v r="$rate" -v m="$((part * 4))" 'BEGIN {print m * 8.388608 / r}')" "$((4 * delay))"
stop_relay
