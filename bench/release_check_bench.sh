#!/usr/bin/env bash
# Times the start-up's check of a signed release of FILES files (100,000): the signature over the
# statement (BLAKE2b-512 of ~100,000 lines, then Ed25519), the SHA-256 of the manifest's bytes, the
# statement's parse and its file list held to the manifest's table. The driver verifies ROUNDS
# times per run and prints the median CPU milliseconds of the whole check and of each part alone;
# the script runs it REPS times and prints the medians and spreads of those. As a floor on the same
# machine, coreutils' `b2sum` of the statement and `sha256sum` of the manifest, whole commands.
#
#   bash bench/release_check_bench.sh     (env: BUILD_DIR (build-bench), FILES=100000, REPS=5, ROUNDS=21, KEEP=1)
#
# Needs: the build's release_check_driver (ninja -C BUILD_DIR release_check_driver), coreutils.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build-bench}
driver=$build/bench/release_check_driver
files=${FILES:-100000}
reps=${REPS:-5}
rounds=${ROUNDS:-21}

[[ -x $driver ]] || { echo "missing $driver: build with ninja -C $build release_check_driver" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/var/tmp}/release_check_bench.XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT

echo "== $("$driver" make "$work" "$files")"
echo "== $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# CPU seconds (user + system) of one whole command.
cpu_of() {
    local TIMEFORMAT='%3U %3S' t
    t=$({ time "$@" >/dev/null 2>&1; } 2>&1)
    awk '{printf "%.2f\n", ($1 + $2) * 1000}' <<<"$t"
}

declare -a verify sig man parse b2 sha
for i in $(seq "$reps"); do
    line=$("$driver" check "$work" "$rounds")
    eval "$(tr ' ' '\n' <<<"$line" | sed 's/^/r_/')"
    verify+=("$r_verify_ms") sig+=("$r_signature_ms") man+=("$r_manifest_sha256_ms") parse+=("$r_parse_ms")
    b2+=("$(cpu_of b2sum "$work/release.txt")") sha+=("$(cpu_of sha256sum "$work/hashes.txt")")
    printf 'run %d: check %s ms (signature %s, manifest SHA-256 %s, parse %s); b2sum %s ms, sha256sum %s ms\n' \
        "$i" "$r_verify_ms" "$r_signature_ms" "$r_manifest_sha256_ms" "$r_parse_ms" "${b2[-1]}" "${sha[-1]}"
done

stats() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%7.2f ms [%.2f-%.2f]", m, a[1], a[NR]}'; }
echo
echo "== medians [spread] of $reps runs, CPU time; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "start-up check, whole        $(stats "${verify[@]}")   (goal: about 10 ms)"
echo "  signature (BLAKE2b, Ed25519) $(stats "${sig[@]}")"
echo "  SHA-256 of the manifest      $(stats "${man[@]}")"
echo "  statement parse              $(stats "${parse[@]}")"
echo "b2sum of the statement       $(stats "${b2[@]}")   (whole command)"
echo "sha256sum of the manifest    $(stats "${sha[@]}")   (whole command)"
