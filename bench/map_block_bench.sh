#!/usr/bin/env bash
# The block size of large files' maps: for each size, the bytes an updater holding the old copy
# fetches (changed blocks as merged byte ranges, plus the map) for one change to a 1 GiB archive,
# the map's size, and what a 4 GiB archive's map would be. Counts bytes, not time: the numbers
# are the same on every run. Also checks that quorvel_manifest writes the same map as the driver.
#
#   bash bench/map_block_bench.sh      (env: BUILD_DIR, BLOCKS="8 16 32 64 128" (KiB), KEEP=1)
#
# Needs: the build's map_block_driver and quorvel_manifest
# (ninja -C BUILD_DIR map_block_driver quorvel_manifest); 2.1 GB free below TMPDIR (/var/tmp).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
build=${BUILD_DIR:-$repo/build-bench}
driver=$build/bench/map_block_driver
tool=$build/updater/publish/quorvel_manifest
for exe in "$driver" "$tool"; do
    [[ -x $exe ]] || { echo "missing $exe: ninja -C $build map_block_driver quorvel_manifest" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/var/tmp}/map_block_bench.XXXXXX")
cleanup() { [[ -n ${KEEP:-} ]] || rm -rf "$work"; }
trap cleanup EXIT

# shellcheck disable=SC2086 # the block sizes are words
"$driver" "$work" ${BLOCKS:-8 16 32 64 128}

echo
"$tool" make "$work/new" -o "$work/hashes.txt" --maps "$work/maps"
cmp "$work/expected.map" "$work/maps/archive.pak.map" &&
    echo "quorvel_manifest make --maps wrote the same map as the driver ($(stat -c %s "$work/expected.map") bytes)"
