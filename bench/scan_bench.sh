#!/usr/bin/env bash
# Times the local scan against rhash and a plain single-thread read+crc32 loop, all in one run
# over the same page-cached client tree, and prints the medians and their ratios.
#
#   bash bench/scan_bench.sh            (env: BUILD_DIR, REPS=5, BIG_MIB=1024, SMALL_COUNT=5000, KEEP=1)
#
# Needs: the build's bench/scan_driver (cmake -DUPDATER_BUILD_BENCH=ON), rhash (apt-get install rhash).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build-bench}
driver=$build/bench/scan_driver
reps=${REPS:-5}
big_mib=${BIG_MIB:-1024}
small_count=${SMALL_COUNT:-5000}

[[ -x $driver ]] || { echo "missing $driver: build with ninja -C $build scan_driver" >&2; exit 1; }
command -v rhash >/dev/null || { echo "rhash not found: apt-get install -y rhash" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/scan_bench.XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT
root=$work/client
list=$work/hashes.txt

echo "== tree: ${big_mib} MiB archive + $small_count files of 1-64 KiB in $root; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
df -h "$work" | tail -n 1
"$driver" make-tree "$root" "$big_mib" "$small_count"
head -n 1 "$list" >"$work/largest.txt"

# The same files as the scan sees them, for rhash.
cut -d'|' -f1 "$list" | sed "s|^|$root/|" >"$work/paths.txt"

now() { echo "${EPOCHREALTIME/./}"; } # microseconds
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }

# Whole-command time in seconds.
timed() {
    local t0 t1
    t0=$(now)
    "$@" >"$work/out" 2>/dev/null
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", (b - a) / 1e6}'
}

echo "== warming the page cache"
xargs -d '\n' cat <"$work/paths.txt" >/dev/null
"$driver" ref "$root" "$list" >/dev/null

# Two reference loops at once over the largest file: about as long as one when two cores are free.
pair() {
    "$driver" ref "$root" "$work/largest.txt" >/dev/null &
    "$driver" ref "$root" "$work/largest.txt" >/dev/null
    wait
}

declare -a t_scan t_rhash t_big t_all t_pair
for i in $(seq "$reps"); do
    t_scan+=("$(timed "$driver" scan "$root" "$list")")
    grep -q "files=$((small_count + 1)) " "$work/out" || { echo "scan missed files: $(cat "$work/out")" >&2; exit 1; }
    t_rhash+=("$(timed rhash --crc32 --simple --file-list="$work/paths.txt")")
    [[ $(wc -l <"$work/out") -eq $((small_count + 1)) ]] || { echo "rhash missed files" >&2; exit 1; }
    t_big+=("$(timed "$driver" ref "$root" "$work/largest.txt")")
    t_all+=("$(timed "$driver" ref "$root" "$list")")
    t_pair+=("$(timed pair)")
    printf 'rep %d: scan %ss  rhash %ss  ref-largest %ss  ref-all %ss  2x ref-largest at once %ss\n' "$i" \
        "${t_scan[-1]}" "${t_rhash[-1]}" "${t_big[-1]}" "${t_all[-1]}" "${t_pair[-1]}"
done

# Cross-check: rhash and the scan agree on the archive's checksum.
kzr_crc=$(rhash --crc32 --simple "$root/quorvel.kzr" | cut -c1-8 | tr 'A-F' 'a-f')
grep -q "^quorvel.kzr|$kzr_crc\$" "$list" || { echo "checksum mismatch between rhash and zlib" >&2; exit 1; }

m_scan=$(printf '%s\n' "${t_scan[@]}" | median)
m_rhash=$(printf '%s\n' "${t_rhash[@]}" | median)
m_big=$(printf '%s\n' "${t_big[@]}" | median)
m_all=$(printf '%s\n' "${t_all[@]}" | median)
m_pair=$(printf '%s\n' "${t_pair[@]}" | median)
total_mib=$(du -sm --apparent-size "$root" | cut -f1)

echo
echo "== medians of $reps runs (whole commands, $total_mib MiB in $((small_count + 1)) files, page cache warm);" \
    "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v s="$m_scan" -v r="$m_rhash" -v b="$m_big" -v a="$m_all" -v p="$m_pair" -v mib="$total_mib" 'BEGIN {
    printf "(a) build_local_hashes         %8.3f s  %7.0f MiB/s\n", s, mib / s
    printf "(b) rhash --crc32              %8.3f s  %7.0f MiB/s\n", r, mib / r
    printf "(c) ref loop, largest file     %8.3f s\n", b
    printf "(c) ref loop, all files        %8.3f s  %7.0f MiB/s\n", a, mib / a
    ideal = (b > a / 2) ? b : a / 2
    printf "ratio (a)/(b)                    %6.3f   (target <= 0.5)\n", s / r
    printf "ratio (a)/max(largest, all/2)    %6.3f   (target <= 1.15)\n", s / ideal
    cores = 2 * b / p
    printf "free cores seen by two loops at once: %.2f (two ref-largest together %.3f s)\n", cores, p
    if (cores < 1.7)
        printf "warning: other load leaves under two free cores; the two-worker scan cannot reach its ideal here\n"
}'
