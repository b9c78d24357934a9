#!/usr/bin/env bash
# Times the local scan against rhash, single-thread read+CRC loops (libdeflate with 1 MiB reads,
# zlib with 128 KiB reads) and, with every file's pages dropped first, against the earlier zlib
# hashing; all in one run over the same client tree. Prints medians, spread and ratios.
#
#   bash bench/scan_bench.sh            (env: BUILD_DIR, REPS=5, BIG_MIB=1024, SMALL_COUNT=3000, KEEP=1, COLD=0 to skip)
#
# Needs: the build's bench/scan_driver (cmake -DUPDATER_BUILD_BENCH=ON), rhash (apt-get install rhash).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=${BUILD_DIR:-$repo/build-bench}
driver=$build/bench/scan_driver
reps=${REPS:-5}
big_mib=${BIG_MIB:-1024}
small_count=${SMALL_COUNT:-3000}

[[ -x $driver ]] || { echo "missing $driver: build with ninja -C $build scan_driver" >&2; exit 1; }
command -v rhash >/dev/null || { echo "rhash not found: apt-get install -y rhash" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/scan_bench.XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT
root=$work/client
list=$work/hashes.txt

echo "== tree: ${big_mib} MiB archive + $small_count files of 1-64 KiB in $root; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
df -h "$work" | tail -n 1
"$driver" make-tree "$root" "$big_mib" "$small_count" "$list"
head -n 1 "$list" >"$work/largest.txt"

# The same files as the scan sees them, for rhash.
cut -d'|' -f1 "$list" | sed "s|^|$root/|" >"$work/paths.txt"

# Whole-command seconds, "wall cpu".
timed() { bench_time "$work/out" "$@"; }
# Times one command: its wall seconds go to array T, its CPU seconds to array C.
into() {
    local -n wall_to=$1 cpu_to=$2
    local w c
    shift 2
    read -r w c < <(timed "$@")
    wall_to+=("$w")
    cpu_to+=("$c")
}

echo "== warming the page cache"
xargs -d '\n' cat <"$work/paths.txt" >/dev/null
"$driver" ref-deflate "$root" "$list" >/dev/null

# Two reference loops at once over the largest file: about as long as one when two cores are free.
pair() {
    "$driver" ref-deflate "$root" "$work/largest.txt" >/dev/null &
    "$driver" ref-deflate "$root" "$work/largest.txt" >/dev/null
    wait
}
# Cold cache: every listed file's pages dropped right before the command.
cold() {
    "$driver" evict "$root" "$list" >/dev/null
    timed "$@" | cut -d' ' -f1
}

cold_rows=${COLD:-1}
declare -a t_scan t_rhash t_big t_all t_zall t_pair t_cscan t_czlib c_scan c_rhash c_big c_all c_zall c_pair
for i in $(seq "$reps"); do
    into t_scan c_scan "$driver" scan "$root" "$list"
    grep -q "files=$((small_count + 1)) " "$work/out" || { echo "scan missed files: $(cat "$work/out")" >&2; exit 1; }
    into t_rhash c_rhash rhash --crc32 --simple --file-list="$work/paths.txt"
    [[ $(wc -l <"$work/out") -eq $((small_count + 1)) ]] || { echo "rhash missed files" >&2; exit 1; }
    into t_big c_big "$driver" ref-deflate "$root" "$work/largest.txt"
    into t_all c_all "$driver" ref-deflate "$root" "$list"
    into t_zall c_zall "$driver" ref "$root" "$list"
    into t_pair c_pair pair
    line=$(printf 'rep %d: scan %ss  rhash %ss  deflate-largest %ss  deflate-all %ss  zlib-all %ss  2x deflate-largest at once %ss' \
        "$i" "${t_scan[-1]}" "${t_rhash[-1]}" "${t_big[-1]}" "${t_all[-1]}" "${t_zall[-1]}" "${t_pair[-1]}")
    if [[ $cold_rows != 0 ]]; then
        # Alternate which goes first, so neither always meets the disk after the other's writes.
        if ((i % 2)); then
            t_czlib+=("$(cold "$driver" zlib-pair "$root" "$list")")
            t_cscan+=("$(cold "$driver" scan "$root" "$list")")
        else
            t_cscan+=("$(cold "$driver" scan "$root" "$list")")
            t_czlib+=("$(cold "$driver" zlib-pair "$root" "$list")")
        fi
        line+=$(printf '  cold: scan %ss  earlier zlib hashing %ss' "${t_cscan[-1]}" "${t_czlib[-1]}")
    fi
    echo "$line  (load $(cut -d' ' -f1 /proc/loadavg))"
done

# Cross-check: rhash and the scan agree on the archive's checksum.
kzr_crc=$(rhash --crc32 --simple "$root/quorvel.kzr" | cut -c1-8 | tr 'A-F' 'a-f')
grep -q "^quorvel.kzr|$kzr_crc\$" "$list" || { echo "checksum mismatch between rhash and zlib" >&2; exit 1; }

total_mib=$(du -sm --apparent-size "$root" | cut -f1)

echo
echo "== medians of $reps runs [min-max] (whole commands, $total_mib MiB in $((small_count + 1)) files);" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
{
    echo "scan $(bench_stats_of "${t_scan[@]}") $(bench_median_of "${c_scan[@]}")"
    echo "rhash $(bench_stats_of "${t_rhash[@]}") $(bench_median_of "${c_rhash[@]}")"
    echo "big $(bench_stats_of "${t_big[@]}") $(bench_median_of "${c_big[@]}")"
    echo "all $(bench_stats_of "${t_all[@]}") $(bench_median_of "${c_all[@]}")"
    echo "zall $(bench_stats_of "${t_zall[@]}") $(bench_median_of "${c_zall[@]}")"
    echo "pair $(bench_stats_of "${t_pair[@]}") $(bench_median_of "${c_pair[@]}")"
    if [[ $cold_rows != 0 ]]; then
        echo "cscan $(bench_stats_of "${t_cscan[@]}")"
        echo "czlib $(bench_stats_of "${t_czlib[@]}")"
    fi
} | awk -v mib="$total_mib" '
    { m[$1] = $2; lo[$1] = $3; hi[$1] = $4; cpu[$1] = $5 }
    function row(label, k) {
        printf "%-38s %7.3f s [%.3f-%.3f]  %6.0f MiB/s", label, m[k], lo[k], hi[k], mib / m[k]
        if (k in cpu && cpu[k] != "")
            printf "  cpu %.3f s", cpu[k]
        printf "\n"
    }
    END {
        row("(a) build_local_hashes, warm", "scan")
        row("(b) rhash --crc32, warm", "rhash")
        row("(c) libdeflate loop, largest file", "big")
        row("(c) libdeflate loop, all files", "all")
        row("(d) zlib loop, all files", "zall")
        ideal = (m["big"] > m["all"] / 2) ? m["big"] : m["all"] / 2
        printf "ratio (a)/(b)                          %6.3f   (goal <= 0.2)\n", m["scan"] / m["rhash"]
        printf "ratio (a)/max(largest, all/2) of (c)   %6.3f   (goal <= 1.15)\n", m["scan"] / ideal
        printf "cpu (a)/(c) all files                  %6.3f   (the work the scan adds to the plain loop)\n", cpu["scan"] / cpu["all"]
        cores = 2 * m["big"] / m["pair"]
        printf "free cores seen by two loops at once: %.2f (two (c)-largest together %.3f s)\n", cores, m["pair"]
        if (cores < 1.7)
            printf "warning: other load leaves under two free cores; the two-worker scan cannot reach its ideal here\n"
        if ("cscan" in m) {
            row("(e) build_local_hashes, cold", "cscan")
            row("(f) earlier zlib hashing, cold", "czlib")
            printf "ratio (e)/(f)                          %6.3f   (goal <= 1)\n", m["cscan"] / m["czlib"]
        }
    }'
