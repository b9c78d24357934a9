#!/usr/bin/env bash
# Times full update runs against the curl command fetching the same files over one connection,
# both from the same nginx on 127.0.0.1 in the same run, and prints medians and ratios, the
# receiving thread's longest stall and the peak resident memory.
#
#   bash bench/download_bench.sh     (env: BUILD_DIR, REPS=3, BIG_MIB=1024, SMALL_COUNT=5000, PORT, KEEP=1)
#
# The driver receives progress the way the window does (through a ProgressRelay) and, like the
# updater, runs Qt's own Unix event dispatcher rather than the GLib one.
#
# Needs: the build's bench/scan_driver and bench/download_driver, nginx, openssl, curl.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build-bench}
scan_driver=$build/bench/scan_driver
driver=$build/bench/download_driver
host=$repo/tools/loopback_https
reps=${REPS:-3}
big_mib=${BIG_MIB:-1024}
small_count=${SMALL_COUNT:-5000}
port=${PORT:-$((20000 + RANDOM % 20000))}

for b in "$scan_driver" "$driver"; do
    [[ -x $b ]] || { echo "missing $b: build with ninja -C $build scan_driver download_driver" >&2; exit 1; }
done
for c in curl openssl; do
    command -v $c >/dev/null || { echo "$c not found: apt-get install -y $c" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/download_bench.XXXXXX")
state=$work/host
www=$work/www
cleanup() {
    bash "$host/nginx_host.sh" stop "$state" || true
    [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

echo "== files: ${big_mib} MiB archive + $small_count files of 1-64 KiB; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
df -h "$work" | tail -n 1
"$scan_driver" make-tree "$www/client/quorvel" "$big_mib" "$small_count"
manifest=$www/client/hashes.txt
head -n 1 "$manifest" >"$work/big.txt"
tail -n +2 "$manifest" >"$work/small.txt"
sed -n 2p "$manifest" >"$work/one.txt"

bash "$host/make_ca.sh" "$state" >/dev/null
bash "$host/nginx_host.sh" start "$state" "$port" "$www"
base=https://127.0.0.1:$port/client/quorvel/
ca=$state/ca.pem

curl_config() {
    local list=$1 dest=$2 rel
    echo "create-dirs"
    while IFS='|' read -r rel _; do
        printf 'url = "%s%s"\noutput = "%s/%s"\n' "$base" "$rel" "$dest" "$rel"
    done <"$list"
}
for set in big small one; do
    curl_config "$work/$set.txt" "$work/dest" >"$work/$set.curl"
done

now() { echo "${EPOCHREALTIME/./}"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
field() { sed -n "s/^$1=//p" "$2"; }

# Page cache of the served files warm, the destination gone and its dirty pages written.
fresh_dest() {
    rm -rf "$work/dest"
    sync
    mkdir -p "$work/dest"
}

time_curl() {
    local set=$1 t0 t1
    fresh_dest
    t0=$(now)
    curl -sS --fail --cacert "$ca" -K "$work/$set.curl"
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", (b - a) / 1e6}'
}

# One full run; its key=value report goes to $work/run.out, its log to $work/run.log.
run_driver() {
    local set=$1
    fresh_dest
    if ! timeout 600 "$driver" "$work/dest" "$work/$set.txt" "$base" "$ca" >"$work/run.out" 2>"$work/run.log"; then
        echo "update run failed ($set):" >&2
        cat "$work/run.out" >&2
        tail -n 20 "$work/run.log" >&2
        exit 1
    fi
}

echo "== warming the page cache and the host"
cat "$www/client/quorvel/quorvel.kzr" >/dev/null
find "$www/client/quorvel/data" -type f -exec cat {} + >/dev/null
time_curl small >/dev/null

declare -A med
for set in big small; do
    declare -a t_curl=() t_fetch=() t_whole=() stall=() latency=() backlog=() rss=()
    for i in $(seq "$reps"); do
        t_curl+=("$(time_curl "$set")")
        run_driver "$set"
        t_fetch+=("$(field fetch_seconds "$work/run.out")")
        t_whole+=("$(field whole_seconds "$work/run.out")")
        stall+=("$(field max_stall_ms "$work/run.out")")
        latency+=("$(field max_queue_latency_ms "$work/run.out")")
        backlog+=("$(field max_backlog_events "$work/run.out")")
        rss+=("$(field peak_rss_kib "$work/run.out")")
        printf '%-5s rep %d: curl %ss  update fetch %ss (seen %ss) whole %ss  events %s  stall %s ms  latency %s ms  backlog %s  rss %s KiB\n' \
            "$set" "$i" "${t_curl[-1]}" "${t_fetch[-1]}" "$(field fetch_seen_seconds "$work/run.out")" "${t_whole[-1]}" \
            "$(field events_received "$work/run.out")" "${stall[-1]}" "${latency[-1]}" "${backlog[-1]}" "${rss[-1]}"
    done
    med[$set.curl]=$(printf '%s\n' "${t_curl[@]}" | median)
    med[$set.fetch]=$(printf '%s\n' "${t_fetch[@]}" | median)
    med[$set.whole]=$(printf '%s\n' "${t_whole[@]}" | median)
    med[$set.stall]=$(printf '%s\n' "${stall[@]}" | sort -g | tail -n 1)
    med[$set.latency]=$(printf '%s\n' "${latency[@]}" | sort -g | tail -n 1)
    med[$set.backlog]=$(printf '%s\n' "${backlog[@]}" | sort -g | tail -n 1)
    med[$set.rss]=$(printf '%s\n' "${rss[@]}" | median)
done

# Baseline memory: a run that fetches one small file.
declare -a rss_one=()
for i in $(seq "$reps"); do
    run_driver one
    rss_one+=("$(field peak_rss_kib "$work/run.out")")
done
med[one.rss]=$(printf '%s\n' "${rss_one[@]}" | median)

echo
echo "== medians of $reps runs; stall, latency and backlog are the worst of the runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v bc="${med[big.curl]}" -v bf="${med[big.fetch]}" -v bw="${med[big.whole]}" \
    -v sc="${med[small.curl]}" -v sf="${med[small.fetch]}" -v sw="${med[small.whole]}" \
    -v mib="$big_mib" -v n="$small_count" \
    -v bst="${med[big.stall]}" -v sst="${med[small.stall]}" -v bl="${med[big.latency]}" -v sl="${med[small.latency]}" \
    -v bb="${med[big.backlog]}" -v sb="${med[small.backlog]}" \
    -v brss="${med[big.rss]}" -v srss="${med[small.rss]}" -v orss="${med[one.rss]}" 'BEGIN {
    printf "big file   curl            %8.3f s  %7.0f MiB/s\n", bc, mib / bc
    printf "big file   update fetch    %8.3f s  %7.0f MiB/s   whole run with rescan %.3f s\n", bf, mib / bf, bw
    printf "small files curl           %8.3f s  %7.0f files/s\n", sc, n / sc
    printf "small files update fetch   %8.3f s  %7.0f files/s   whole run with rescan %.3f s\n", sf, n / sf, sw
    printf "ratio big throughput   update/curl  %6.3f   (target >= 1.0)\n", bc / bf
    printf "ratio small files/s    update/curl  %6.3f   (target >= 1.1)\n", sc / sf
    printf "receiving thread: longest stall %s ms (big) / %s ms (small); queue latency %s / %s ms; backlog %s / %s events\n", bst, sst, bl, sl, bb, sb
    printf "peak RSS: big %d KiB, small files %d KiB, one small file %d KiB\n", brss, srss, orss
    printf "peak RSS raised by streaming %d MiB: %.1f MiB   (target <= 8 MiB)\n", mib, (brss - orss) / 1024
}'
