#!/usr/bin/env bash
# Times `quorvel_manifest make` against `rhash --crc32 -r`, and `make --maps` (the archive's block
# map from the same reads) and `make --serial` (every file's strong hash from the same reads, and
# the release statement) against `make`, over the same page-cached release folder (one large
# archive and many small files), alternating within each round, and prints the medians, their
# spread and the ratios.
#
#   bash bench/manifest_bench.sh      (env: BUILD_DIR or TOOL, REPS=5, BIG_MIB=1024, SMALL_COUNT=3000, KEEP=1)
#
# Needs: the build's quorvel_manifest and scan_driver, which writes the release folder
# (ninja -C BUILD_DIR quorvel_manifest scan_driver), rhash.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=${BUILD_DIR:-$repo/build-bench}
tool=${TOOL:-$build/updater/publish/quorvel_manifest}
driver=${DRIVER:-$build/bench/scan_driver}
reps=${REPS:-5}
big_mib=${BIG_MIB:-1024}
small_count=${SMALL_COUNT:-3000}

[[ -x $tool ]] || { echo "missing $tool: build with ninja -C $build quorvel_manifest" >&2; exit 1; }
[[ -x $driver ]] || { echo "missing $driver: build with ninja -C $build scan_driver" >&2; exit 1; }
command -v rhash >/dev/null || { echo "rhash not found: apt-get install -y rhash" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/manifest_bench.XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT
root=$work/release

echo "== release: ${big_mib} MiB archive + $small_count files of 1-64 KiB in $root"
# The scan benchmark's fixed-seed tree; its manifest checks make's below.
"$driver" make-tree "$root" "$big_mib" "$small_count" "$work/tree_hashes.txt" >/dev/null
total_mib=$(du -sm --apparent-size "$root" | cut -f1)
echo "== $total_mib MiB in $((small_count + 1)) files; $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

timed() { bench_time "$work/out" "$@"; }

echo "== warming the page cache"
find "$root" -type f -print0 | xargs -0 cat >/dev/null

declare -a t_make t_rhash c_make c_rhash t_maps c_maps r_maps t_serial c_serial r_serial
for i in $(seq "$reps"); do
    read -r wall cpu < <(timed "$tool" make "$root" -o "$work/hashes.txt")
    t_make+=("$wall") c_make+=("$cpu")
    # Into an emptied folder, so every round writes the map rather than finding it unchanged.
    rm -rf "$work/maps"
    read -r wall cpu < <(timed "$tool" make "$root" -o "$work/hashes_maps.txt" --maps "$work/maps")
    t_maps+=("$wall") c_maps+=("$cpu")
    r_maps+=("$(awk -v a="${t_maps[-1]}" -v b="${t_make[-1]}" 'BEGIN {printf "%.3f", a / b}')")
    mkdir -p "$work/signed"
    read -r wall cpu < <(timed "$tool" make "$root" -o "$work/signed/hashes.txt" --serial "$i")
    t_serial+=("$wall") c_serial+=("$cpu")
    r_serial+=("$(awk -v a="${t_serial[-1]}" -v b="${t_make[-1]}" 'BEGIN {printf "%.3f", a / b}')")
    read -r wall cpu < <(timed rhash --crc32 --simple -r "$root")
    t_rhash+=("$wall") c_rhash+=("$cpu")
    cp "$work/out" "$work/rhash.txt"
    printf 'round %d: make %ss (cpu %ss)  make --maps %ss (cpu %ss)  make --serial %ss (cpu %ss)  rhash --crc32 -r %ss (cpu %ss)\n' \
        "$i" "${t_make[-1]}" "${c_make[-1]}" "${t_maps[-1]}" "${c_maps[-1]}" "${t_serial[-1]}" "${c_serial[-1]}" \
        "${t_rhash[-1]}" "${c_rhash[-1]}"
done

# Both tools agree on every file.
sed "s|^\([0-9a-f]\{8\}\)  $root/\(.*\)$|\2\|\1|" "$work/rhash.txt" | LC_ALL=C sort >"$work/rhash_manifest.txt"
[[ $(wc -l <"$work/hashes.txt") -eq $((small_count + 1)) ]] || { echo "manifest misses files" >&2; exit 1; }
cmp -s "$work/rhash_manifest.txt" "$work/hashes.txt" || { echo "checksums differ from rhash's" >&2; exit 1; }
cmp -s "$work/hashes.txt" "$work/hashes_maps.txt" || { echo "--maps changed the manifest" >&2; exit 1; }
LC_ALL=C sort "$work/tree_hashes.txt" | cmp -s - "$work/hashes.txt" || { echo "checksums differ from the tree's" >&2; exit 1; }
[[ $(find "$work/maps" -type f | wc -l) -eq 1 && -s $work/maps/quorvel.kzr.map ]] ||
    { echo "--maps did not write the archive's map alone" >&2; exit 1; }
cmp -s "$work/hashes.txt" "$work/signed/hashes.txt" || { echo "--serial changed the manifest" >&2; exit 1; }
[[ $(grep -c . "$work/signed/release.txt") -eq $((small_count + 8)) ]] ||
    { echo "--serial did not list every file in release.txt" >&2; exit 1; }

spread() { bench_stats_of "$@" | awk '{printf "%.3f-%.3f", $2, $3}'; }
m() { bench_median_of "$@"; }
echo
echo "== medians of $reps rounds (whole commands, page cache warm); load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v m="$(m "${t_make[@]}")" -v r="$(m "${t_rhash[@]}")" -v cm="$(m "${c_make[@]}")" -v cr="$(m "${c_rhash[@]}")" \
    -v mib="$total_mib" -v sm="$(spread "${t_make[@]}")" -v sr="$(spread "${t_rhash[@]}")" \
    -v p="$(m "${t_maps[@]}")" -v cp="$(m "${c_maps[@]}")" -v sp="$(spread "${t_maps[@]}")" \
    -v rp="$(m "${r_maps[@]}")" -v srp="$(spread "${r_maps[@]}")" \
    -v q="$(m "${t_serial[@]}")" -v cq="$(m "${c_serial[@]}")" -v sq="$(spread "${t_serial[@]}")" \
    -v rq="$(m "${r_serial[@]}")" -v srq="$(spread "${r_serial[@]}")" 'BEGIN {
    printf "quorvel_manifest make   %8.3f s  %7.0f MiB/s  (spread %s s; cpu %.3f s)\n", m, mib / m, sm, cm
    printf "make --maps             %8.3f s  %7.0f MiB/s  (spread %s s; cpu %.3f s)\n", p, mib / p, sp, cp
    printf "make --serial           %8.3f s  %7.0f MiB/s  (spread %s s; cpu %.3f s)\n", q, mib / q, sq, cq
    printf "rhash --crc32 -r        %8.3f s  %7.0f MiB/s  (spread %s s; cpu %.3f s)\n", r, mib / r, sr, cr
    printf "speed-up (rhash / make)   %6.2fx   (goal >= 3x)\n", r / m
    printf "cpu-time ratio (rhash / make) %6.2fx\n", cr / cm
    printf "make --maps / make        %6.3fx   median of the rounds (spread %s; goal <= 1.3); cpu %.3fx\n", rp, srp, cp / cm
    printf "make --serial / make      %6.3fx   median of the rounds (spread %s; goal <= 1.3); cpu %.3fx\n", rq, srq, cq / cm
}'
