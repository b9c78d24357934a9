#!/usr/bin/env bash
# Times the real updater fetching one signed release from several file hosts (UPDATER_FILE_HOSTS),
# the way a player meets it: its window under Xvfb, a click on "Full Check", the clock stopped when
# the closing rescan logs its last line. Three nginx hosts on 127.0.0.1 serve the same release,
# each behind its own bench/delay_relay (RTT_MS round trip, RATE_MBIT in each direction, one link
# per host). The client folder starts empty: a BIG_MIB quorvel.kzr and SMALL_COUNT files of
# 1-64 KiB to fetch.
#
# Cases (the updater is built three times, for one, two and three hosts):
#   one      one host
#   two      hosts 1 and 2
#   three    hosts 1, 2 and 3
#   stop     three hosts; a third of the three-host run's median into the run, the relay of the host
#            sending the most then (STOP_HOST=busiest; or 1, 2, 3) killed (STOP_SIGNAL=KILL; STOP
#            freezes it instead, a host that stalls)
#   changed  three hosts; host 3 serves other bytes for CHANGED small files (the same ones in
#            every run), with the signed manifest and statement of the real release
#   slow     three hosts; host 3's relay capped at SLOW_MBIT (1)
#   dead     three hosts; nothing listens on host 1's port (connections refused)
#   silent   three hosts; host 1's port takes connections and never answers
# Goals: three ≥ 2.5× the throughput of one; stop ≤ 1.2× two (the hosts that stay, or as many
# as fast); changed
# ≤ 1.2× three, every file right, host 3 left after its first wrong file and asked nothing after;
# slow ≤ 1.2× two (the two fast hosts alone); dead and silent: the window ≤ 2 s later than with
# host 1 alive (start to window, three).
#
# Every run must end with every listed file byte-identical to the release; the script stops
# otherwise. Each repetition runs the cases in turn, odd ones forward and even ones backward, after
# one untimed three-host run. Prints per case the median [min-max] of click to closing rescan, the
# throughput, start to window and start to manifest, what the busiest host sent, the hosts the
# updater left and why, and the ratios against the goals.
#
#   bash bench/mirrors_bench.sh                 (REPS=3: about 15 minutes, plus the builds)
#     env: REPS=3, CASES="one two three stop changed slow dead silent", RTT_MS=50, RATE_MBIT=50,
#          SLOW_MBIT=1, BIG_MIB=256, SMALL_COUNT=800, CHANGED=16, STOP_HOST=busiest, STOP_SIGNAL=KILL, PROTO=h2 (h1:
#          the hosts speak HTTP/1.1 only), PORT=24461 (hosts PORT..PORT+2; their nginx PORT+10..+13),
#          BUILD_DIR (build-mirrors-bench), RUN_TIMEOUT=600, KEEP=1 (keep the work folder)
#
# Needs: bash tools/deps.sh build bench (nginx, openssl, perl, Xvfb, xdotool), minisign.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=${BUILD_DIR:-$repo/build-mirrors-bench}
host_tools=$repo/tools/loopback_https
reps=${REPS:-3}
read -r -a cases <<<"${CASES:-one two three stop changed slow dead silent}"
rtt_ms=${RTT_MS:-50}
rate_mbit=${RATE_MBIT:-50}
slow_mbit=${SLOW_MBIT:-1}
big_mib=${BIG_MIB:-256}
small_count=${SMALL_COUNT:-800}
changed_count=${CHANGED:-16}
stop_signal=${STOP_SIGNAL:-KILL}
stop_host=${STOP_HOST:-busiest}
proto=${PROTO:-h2}
port=${PORT:-24461}
run_timeout=${RUN_TIMEOUT:-600}
relay_nice=-10
[[ $(id -u) -eq 0 ]] || relay_nice=0
# Lets the window finish showing before the click, so start-up work stays out of the timing.
settle=$(awk -v r="$rtt_ms" 'BEGIN {print 0.5 + 4 * r / 1000}')

die() {
    echo "mirrors_bench: $*" >&2
    exit 1
}

for c in openssl perl nginx Xvfb xdotool cmake minisign; do
    command -v $c >/dev/null || [[ -x /usr/sbin/$c ]] || die "$c not found: bash tools/deps.sh build bench"
done
for c in "${cases[@]}"; do
    [[ " one two three stop changed slow dead silent " == *" $c "* ]] || die "CASES: no case $c"
done
[[ $stop_signal == KILL || $stop_signal == STOP ]] || die "STOP_SIGNAL: KILL or STOP"
[[ $stop_host == [123] || $stop_host == busiest ]] || die "STOP_HOST: busiest, 1, 2 or 3"
[[ $proto == h1 || $proto == h2 ]] || die "PROTO: h1 or h2"
host_port() { echo $((port + $1 - 1)); }      # the port host N has in the updater's build
backend_port() { echo $((port + 9 + $1)); }   # its nginx behind the relay; 4: host 3 with changed files
web_port=$(backend_port 1)                     # the status feed, straight from host 1's nginx
for p in $(seq "$port" $((port + 2))) $(seq $((port + 10)) $((port + 13))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
        die "port $p is in use; PORT=<free port> (PORT..PORT+2 and PORT+10..PORT+13 must be free)"
    fi
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/mirrors_bench.XXXXXX")
bench_work=$work
mkdir -p "$work/logs" "$work/results" "$work/bin"
xvfb_pid="" silent_pid="" stopper_pid=""
declare -A relay_pids=()

stop_relays() {
    local h
    for h in "${!relay_pids[@]}"; do
        kill -CONT "${relay_pids[$h]}" 2>/dev/null || true
        kill -TERM "${relay_pids[$h]}" 2>/dev/null || true
        wait "${relay_pids[$h]}" 2>/dev/null || true
        unset "relay_pids[$h]"
    done
    if [[ -n $silent_pid ]]; then
        kill -TERM "$silent_pid" 2>/dev/null || true
        wait "$silent_pid" 2>/dev/null || true
        silent_pid=""
    fi
}
cleanup() {
    [[ -n $stopper_pid ]] && kill "$stopper_pid" 2>/dev/null
    bench_window_stop
    stop_relays
    for n in 1 2 3 4; do
        bash "$host_tools/nginx_host.sh" stop "$work/host$n" >/dev/null 2>&1 || true
    done
    if [[ -n $xvfb_pid ]]; then
        kill -TERM "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    if [[ -n ${KEEP:-} ]]; then
        echo "work folder kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the release key and the three builds -------------------------------------------------------
mkdir -p "$build"
ca=$build/bench-ca/ca.pem
[[ -s $ca && -s $build/bench-ca/server.pem ]] || bash "$host_tools/make_ca.sh" "$build/bench-ca" >/dev/null
# A release key of the bench's own, kept with the build that trusts it.
if [[ ! -s $build/release.pub || ! -s $build/release.key ]]; then
    rm -f "$build/release.pub" "$build/release.key"
    minisign -G -W -p "$build/release.pub" -s "$build/release.key" >/dev/null
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Builds BUILD_DIR for HOSTS ("host;host"), the tools with it, and keeps its updater as bin/NAME.
build_for() {
    local name=$1 hosts=$2 out
    cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF "${launcher[@]}" \
        -DUPDATER_FILE_HOST="${hosts%%;*}" -DUPDATER_FILE_HOSTS="$hosts" -DUPDATER_WEB_HOST="127.0.0.1:$web_port" \
        -DUPDATER_EXTRA_CA_FILE="$ca" -DUPDATER_RELEASE_KEYS="$(sed -n 2p "$build/release.pub")" >/dev/null 2>&1 ||
        die "cmake failed for $hosts"
    echo "== building the updater for $hosts"
    if ! out=$(cmake --build "$build" --target quorvel_updater scan_driver delay_relay quorvel_manifest -- -j2 2>&1); then
        tail -n 30 <<<"$out" >&2
        die "build failed"
    fi
    mkdir -p "$work/bin/$name"
    cp "$build/updater/startup/quorvel_updater" "$work/bin/$name/"
}
h1=127.0.0.1:$(host_port 1) h2=127.0.0.1:$(host_port 2) h3=127.0.0.1:$(host_port 3)
wants() { [[ " ${cases[*]} " =~ $1 ]]; }
wants " one " && build_for one "$h1"
wants " (two|stop|slow) " && build_for two "$h1;$h2"
build_for three "$h1;$h2;$h3" # the untimed first run's
scan_driver=$build/bench/scan_driver
relay_bin=$build/bench/delay_relay
manifest_tool=$build/updater/publish/quorvel_manifest

# --- the release, signed, and host 3's changed copy ----------------------------------------------
www=$work/www
served=$www/client/quorvel
"$scan_driver" make-tree "$served" "$big_mib" "$small_count" "$work/tree.txt" >/dev/null
"$manifest_tool" make "$served" -o "$www/client/hashes.txt" --serial 1 >/dev/null 2>"$work/make.err" ||
    die "make failed: $(cat "$work/make.err")"
"$manifest_tool" sign -s "$build/release.key" "$www/client/release.txt" </dev/null >/dev/null 2>&1 ||
    die "sign failed"
minisign -Vm "$www/client/release.txt" -p "$build/release.pub" >/dev/null || die "the release's signature does not verify"
list=$www/client/hashes.txt
total_bytes=$(find "$served" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
echo "== release: $(wc -l <"$list") files, $((total_bytes >> 20)) MiB; signed, serial 1"

# Host 3's other copy: the same files (hard links) but CHANGED small ones, same sizes, other bytes.
www_changed=$work/www-changed
cp -al "$www" "$www_changed"
# Spread through the list at fixed random places: an even step could fall in step with the hosts.
grep '^data/' "$list" | cut -d'|' -f1 | shuf -n "$changed_count" --random-source=<(yes) | sort >"$work/changed.txt"
while read -r rel; do
    size=$(stat -c %s "$served/$rel")
    rm "$www_changed/client/quorvel/$rel"
    head -c "$size" /dev/urandom >"$www_changed/client/quorvel/$rel"
done <"$work/changed.txt"
echo "== host 3's changed copy: $(wc -l <"$work/changed.txt") files with other bytes"

# --- hosts ----------------------------------------------------------------------------------------
h2flag=0
[[ $proto == h2 ]] && h2flag=1
for n in 1 2 3 4; do
    state=$work/host$n
    mkdir -p "$state/site.d"
    cp "$(dirname "$ca")/server.pem" "$(dirname "$ca")/server.key" "$state/"
    cp "$host_tools/origin_cache.conf" "$state/site.d/"
    root=$www
    ((n == 4)) && root=$www_changed
    if ((n == 1)); then
        cat >"$state/site.d/status.conf" <<'CONF'
location = / {
    default_type application/xml;
    return 200 '<?xml version="1.0" encoding="UTF-8"?>\n<status><Server name="Quorvel" loginServer="1" charServer="1" mapServer="1" playersOnline="7"/></status>\n';
}
CONF
    fi
    NGINX_HOST_TIMED_LOG=1 NGINX_HOST_HTTP2=$h2flag bash "$host_tools/nginx_host.sh" start "$state" \
        "$(backend_port $n)" "$root" >/dev/null
done

# Host N's relay in front of nginx BACKEND (1-4) at RATE Mbit/s.
start_relay() {
    local n=$1 backend=$2 rate=$3
    rm -f "$work/relay$n.port"
    nice -n "$relay_nice" "$relay_bin" --listen "$(host_port "$n")" --to "$(backend_port "$backend")" \
        --delay-ms "$(awk -v r="$rtt_ms" 'BEGIN {print r / 2}')" --rate-mbit "$rate" \
        --port-file "$work/relay$n.port" >/dev/null 2>"$work/relay$n.err" &
    relay_pids[$n]=$!
    for _ in $(seq 100); do
        [[ -s $work/relay$n.port ]] && return 0
        sleep 0.05
    done
    die "relay $n did not start: $(cat "$work/relay$n.err")"
}
# A port that completes TCP handshakes (the kernel does, up to the backlog) but never answers.
start_silent() {
    perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(LocalAddr => "127.0.0.1", LocalPort => $ARGV[0],
        Listen => 1024, ReuseAddr => 1) or die "listen: $!"; print "ok\n"; STDOUT->flush; sleep' \
        "$(host_port 1)" >"$work/silent.out" &
    silent_pid=$!
    for _ in $(seq 100); do
        [[ -s $work/silent.out ]] && return 0
        sleep 0.05
    done
    die "the silent host did not start"
}
# The hosts CASE meets; sets exe (the build it runs) and hosts (the nginx behind each of its hosts).
hosts_for() {
    stop_relays
    case $1 in
    one) exe=one; start_relay 1 1 "$rate_mbit" ;;
    two) exe=two; start_relay 1 1 "$rate_mbit"; start_relay 2 2 "$rate_mbit" ;;
    three | stop) exe=three; for n in 1 2 3; do start_relay $n $n "$rate_mbit"; done ;;
    changed) exe=three; start_relay 1 1 "$rate_mbit"; start_relay 2 2 "$rate_mbit"; start_relay 3 4 "$rate_mbit" ;;
    slow) exe=three; start_relay 1 1 "$rate_mbit"; start_relay 2 2 "$rate_mbit"; start_relay 3 3 "$slow_mbit" ;;
    dead) exe=three; start_relay 2 2 "$rate_mbit"; start_relay 3 3 "$rate_mbit" ;;
    silent) exe=three; start_silent; start_relay 2 2 "$rate_mbit"; start_relay 3 3 "$rate_mbit" ;;
    esac
    case $1 in
    one) hosts="1" ;;
    two) hosts="1 2" ;;
    changed) hosts="1 2 4" ;;
    dead | silent) hosts="2 3" ;;
    *) hosts="1 2 3" ;;
    esac
}

bench_start_xvfb "$work" || die "Xvfb did not start"

log_len() { wc -l <"$work/host$1/access.log"; }
# Body bytes nginx N sent after line FROM of its log, and the requests that failed (not 200/206).
host_sent() {
    tail -n +"$(($2 + 1))" "$work/host$1/access.log" |
        awk '{sent += $5; if ($4 != 200 && $4 != 206 && $4 != 416) bad++} END {printf "%d %d\n", sent, bad}'
}
# Of hosts 1-3, the one whose nginx has sent the most on its open connections.
busiest_host() {
    local n best=1 most=-1 sent
    for n in 1 2 3; do
        sent=$(ss -tinH state established "( sport = :$(backend_port $n) )" |
            grep -o 'bytes_sent:[0-9]*' | awk -F: '{s += $2} END {print s + 0}')
        if ((sent > most)); then
            most=$sent
            best=$n
        fi
    done
    echo "$best"
}
# Median of a case's metric so far, or nothing.
so_far() { if [[ -s $work/results/$1.$2 ]]; then bench_stats <"$work/results/$1.$2" | cut -d' ' -f1; fi; }
record() { echo "$3" >>"$work/results/$1.$2"; } # CASE METRIC VALUE

run_failed() {
    cp "$work/window.log" "$work/logs/failed.log" 2>/dev/null || true
    tail -n 30 "$work/window.log" >&2
    KEEP=1
    die "$1: $2"
}

# One Full Check of CASE (REP; 0: untimed) through the window, from an empty client folder.
run_case() {
    local case=$1 rep=$2 client=$work/client t_start t_window t_manifest t_click t_click_wall t_done
    local n from_lines=() line leaves stop_after top sent bad
    hosts_for "$case"
    for n in 1 2 3 4; do from_lines[n]=$(log_len $n); done
    bench_client_folder "$client" "$work/bin/$exe/quorvel_updater"
    bench_window_start "$client"
    bench_window_find 120 || run_failed "$case" "no window within 120 s"
    sleep "$settle"
    kill -0 "$bench_updater_pid" 2>/dev/null || run_failed "$case" "the updater exited before the click"
    bench_free_previous
    if [[ $case == stop ]]; then
        stop_after=$(awk -v t="$(so_far three whole)" -v w="$three_warm" 'BEGIN {printf "%.3f", (t == "" ? w : t) / 3}')
        (
            sleep "$stop_after"
            n=$stop_host
            [[ $n != busiest ]] || n=$(busiest_host)
            kill -"$stop_signal" "${relay_pids[$n]}"
            echo "== stopped host $n" >&9
        ) &
        stopper_pid=$!
    fi
    bench_window_click
    bench_window_wait_done "$run_timeout" "$client" || run_failed "$case" "$bench_window_error"
    if [[ -n $stopper_pid ]]; then
        wait "$stopper_pid" 2>/dev/null || true
        stopper_pid=""
    fi
    bench_window_stop
    cp "$work/window.log" "$work/logs/$case.$rep.log"
    bench_same_files "$list" "$served" "$client" || run_failed "$case" "the files in the client folder are not the release's"
    read -r t_click t_click_wall < <(bench_marker_times click)
    t_done=$(bench_after_click "$BENCH_RESCAN_DONE")
    last_whole=$(awk -v a="$t_click" -v b="$t_done" 'BEGIN {printf "%.3f", b - a}')
    ((rep > 0)) || return 0

    read -r t_start _ < <(bench_marker_times start)
    read -r t_window _ < <(bench_marker_times window)
    t_manifest=$(awk '/ INFO Got [0-9]+ remote hashes/ {print $1; exit}' "$work/window.log")
    record "$case" whole "$last_whole"
    record "$case" window "$(awk -v a="$t_start" -v b="$t_window" 'BEGIN {printf "%.3f", b - a}')"
    record "$case" manifest "$(awk -v a="$t_start" -v b="$t_manifest" 'BEGIN {printf "%.3f", b - a}')"
    line=$(printf '%-8s rep %d: %7.3f s, window %.3f s, manifest %.3f s |' "$case" "$rep" \
        "$(tail -n 1 "$work/results/$case.whole")" "$(tail -n 1 "$work/results/$case.window")" \
        "$(tail -n 1 "$work/results/$case.manifest")")
    top=0
    for n in $hosts; do
        read -r sent bad < <(host_sent "$n" "${from_lines[n]}")
        ((sent < top)) || top=$sent
        line+=$(printf ' nginx %d %.1f MiB%s' "$n" "$(awk -v b="$sent" 'BEGIN {print b / 1048576}')" \
            "$( ((bad == 0)) || echo " ($bad failed)")")
    done
    record "$case" top "$top"
    leaves=$(awk -v c="$t_click" '$2 == "==" {next} $1 >= c && / INFO Leaving / {t = $1; sub(/^[^ ]+ [^ ]+ INFO /, ""); printf "%.3f s: %s\n", t - c, $0}' \
        "$work/window.log")
    [[ -z $leaves ]] || line+=$'\n'"$(awk '{print "           " $0}' <<<"$leaves")"
    echo "$line"
    if [[ $case == changed ]]; then
        changed_verdict "$t_click" "$t_click_wall" "${from_lines[4]}"
    fi
}

# Host 3 serving changed files: how many it sent, and whether it was asked anything once left.
changed_verdict() {
    local t_click=$1 t_click_wall=$2 from=$3 t_leave leave_wall wrong after
    t_leave=$(awk -v h="$h3" '$2 != "==" && index($0, " INFO Leaving " h " ") {print $1; exit}' "$work/window.log")
    wrong=$(tail -n +"$((from + 1))" "$work/host4/access.log" | grep -c -F -f <(sed 's|^|/client/quorvel/|; s|$| |' "$work/changed.txt") || true)
    if [[ -z $t_leave ]]; then
        record changed left 0
        echo "           host 3 not left; it sent $wrong requests for changed files"
        return 0
    fi
    leave_wall=$(awk -v c="$t_click" -v cw="$t_click_wall" -v l="$t_leave" 'BEGIN {printf "%.6f", cw + l - c}')
    # Requests that began at host 3 after the updater left it (its log: end time, duration). A
    # request reaches nginx half a round trip after it was sent: the margin is that and 10 ms.
    after=$(tail -n +"$((from + 1))" "$work/host4/access.log" |
        awk -v t="$leave_wall" -v m="$rtt_ms" '$1 - $2 > t + m / 2000 + 0.010 {n++} END {print n + 0}')
    record changed left 1
    record changed wrong "$wrong"
    record changed after "$after"
    echo "           host 3 left; requests for changed files it answered: $wrong; requests begun there after: $after"
}

# --- the runs -------------------------------------------------------------------------------------
echo "== ${proto} hosts, ${rtt_ms} ms round trip, ${rate_mbit} Mbit/s each; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# One untimed run first; it also times the stop case's delay until three-host runs are timed.
run_case three 0
three_warm=$last_whole
for rep in $(seq "$reps"); do
    order=("${cases[@]}")
    if ((rep % 2 == 0)); then
        order=()
        for ((k = ${#cases[@]} - 1; k >= 0; k--)); do order+=("${cases[k]}"); done
    fi
    for case in "${order[@]}"; do
        run_case "$case" "$rep"
    done
done
stop_relays

# --- summary --------------------------------------------------------------------------------------
stats() { if [[ -s $work/results/$1.$2 ]]; then bench_stats <"$work/results/$1.$2"; fi; }
med() { stats "$1" "$2" | cut -d' ' -f1; }
echo
echo "== medians of $reps [min-max]; $((total_bytes >> 20)) MiB in $(wc -l <"$list") files; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-26s %-10s %-24s %-24s %s\n' case "click to rescan end, s" "MiB/s" "start to window, s" "start to manifest, s" "busiest host, MiB"
for case in "${cases[@]}"; do
    [[ -s $work/results/$case.whole ]] || continue
    read -r m lo hi < <(stats "$case" whole)
    read -r wm wlo whi < <(stats "$case" window)
    read -r mm mlo mhi < <(stats "$case" manifest)
    read -r tm tlo thi < <(stats "$case" top)
    printf '%-8s %-26s %-10s %-24s %-24s %s\n' "$case" "$(printf '%.3f [%.3f-%.3f]' "$m" "$lo" "$hi")" \
        "$(awk -v b="$total_bytes" -v t="$m" 'BEGIN {printf "%.1f", b / 1048576 / t}')" \
        "$(printf '%.3f [%.3f-%.3f]' "$wm" "$wlo" "$whi")" "$(printf '%.3f [%.3f-%.3f]' "$mm" "$mlo" "$mhi")" \
        "$(awk -v m="$tm" -v l="$tlo" -v h="$thi" 'BEGIN {printf "%.0f [%.0f-%.0f]", m / 1048576, l / 1048576, h / 1048576}')"
done
echo
echo "goals (ratios of medians):"
goal() { # LABEL A B OP BOUND: the medians' ratio A/B against BOUND
    local a b
    a=$(med "$2" whole)
    b=$(med "$3" whole)
    [[ -n $a && -n $b ]] || return 0
    awk -v l="$1" -v a="$a" -v b="$b" -v op="$4" -v bound="$5" 'BEGIN {
        r = a / b; ok = (op == ">=") ? r >= bound : r <= bound
        printf "  %-46s %6.2f  (%s %s) %s\n", l, r, op, bound, ok ? "met" : "MISSED" }'
}
goal "three hosts: throughput of one ÷ three" one three ">=" 2.5
goal "a host stopped mid-run ÷ two hosts" stop two "<=" 1.2
goal "changed files on host 3 ÷ clean three" changed three "<=" 1.2
goal "1 Mbit/s host among two ÷ the two alone" slow two "<=" 1.2
for dead in dead silent; do
    a=$(med "$dead" window)
    b=$(med three window)
    [[ -n $a && -n $b ]] &&
        awk -v l="first host $dead: window later than alive by" -v a="$a" -v b="$b" \
            'BEGIN { d = a - b; printf "  %-46s %6.3f s (<= 2 s) %s\n", l, d, d <= 2 ? "met" : "MISSED" }'
done
if [[ -s $work/results/changed.left ]]; then
    echo "  changed: host 3 left in $(grep -c 1 "$work/results/changed.left") of $(wc -l <"$work/results/changed.left") runs;" \
        "changed files it answered per run: $(tr '\n' ' ' <"$work/results/changed.wrong" 2>/dev/null);" \
        "requests begun there after it was left: $(tr '\n' ' ' <"$work/results/changed.after" 2>/dev/null)"
fi
echo "every run ended with every file byte-identical to the release"
