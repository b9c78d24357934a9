#!/usr/bin/env bash
# Times the start-up's manifest path as whole commands: bench/manifest_driver fetches a generated
# manifest from nginx on 127.0.0.1 over HTTPS, parses it, scans a client folder that holds only
# System/updater.conf and the updater, and plans a full run (every listed file missing).
#
# Cases (CASES):
#   typical  LINES lines (1,000,000) of client-like paths, sorted as the release tool writes them;
#            the goal is a median of at most 1 s and 300 MiB;
#   short    37-byte lines filling the 256 MiB byte bound (7.26 million lines): past the entry bound;
#   invalid  the same size of lines whose paths are bytes that are no UTF-8: past the text bound.
# The last two must fail, fast and within little memory; each run prints its outcome. Beside the
# typical case, `wc -l` and `sort` of the same file are timed as floors for the same machine.
#
# With BEFORE=<git revision> the same driver is also built against that revision (in
# BUILD_DIR/bench-before-<rev>) and the two builds alternate within each round. Prints per build
# and case the median [min-max] of the wall seconds, the CPU seconds (user + system; less swayed
# by other load on the machine) and the peak resident memory.
#
#   bash bench/manifest_parse_bench.sh
#   BEFORE=HEAD~4 REPS=7 bash bench/manifest_parse_bench.sh
#     env: BUILD_DIR (build), LINES=1000000, REPS=5, CASES="typical short invalid", BEFORE,
#          PORT=24471, KEEP=1 (keep the work folder)
#
# Needs: nginx, openssl, GNU time (bash tools/deps.sh build bench; apt-get install -y time).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(dirname "$here")
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
build=${BUILD_DIR:-$repo/build}
host_tools=$repo/tools/loopback_https
lines=${LINES:-1000000}
reps=${REPS:-5}
read -r -a cases <<<"${CASES:-typical short invalid}"
port=${PORT:-24471}
before=${BEFORE:-}
bound=$((256 << 20)) # MANIFEST_MAX_BYTES

die() {
    echo "manifest_parse_bench: $*" >&2
    exit 1
}
for c in nginx openssl; do
    command -v "$c" >/dev/null || [[ -x /usr/sbin/$c ]] || die "$c not found: bash tools/deps.sh bench"
done
[[ -x /usr/bin/time ]] || die "GNU time not found: apt-get install -y time"

# --- drivers ------------------------------------------------------------------------------------
build_driver() { # SOURCE BUILD
    if [[ ! -f $2/CMakeCache.txt ]]; then
        cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_BUILD_TESTS=OFF >/dev/null
    fi
    local out
    out=$(cmake --build "$2" --target manifest_driver -- -j2 2>&1) || {
        tail -n 30 <<<"$out" >&2
        die "build failed: $2"
    }
}
echo "== building manifest_driver in $build"
build_driver "$repo" "$build"
drivers=("$build/bench/manifest_driver")
names=(after)
if [[ -n $before ]]; then
    rev=$(git -C "$repo" rev-parse --short "$before")
    src=$build/bench-before-$rev/src
    if [[ ! -d $src ]]; then
        mkdir -p "$src"
        git -C "$repo" archive "$rev" | tar -x -C "$src"
    fi
    # This driver, against that revision's code.
    cp "$here/manifest_driver.cpp" "$src/bench/"
    if ! grep -q manifest_driver "$src/bench/CMakeLists.txt"; then
        printf '%s\n' 'add_executable(manifest_driver manifest_driver.cpp)' \
            'target_link_libraries(manifest_driver PRIVATE updater_net)' >>"$src/bench/CMakeLists.txt"
    fi
    echo "== building manifest_driver against $rev in $build/bench-before-$rev"
    build_driver "$src" "$build/bench-before-$rev/build"
    drivers=("$build/bench-before-$rev/build/bench/manifest_driver" "${drivers[@]}")
    names=("before ($rev)" "${names[@]}")
fi

# --- host and files -------------------------------------------------------------------------------
work=$(mktemp -d "${TMPDIR:-/var/tmp}/manifest_parse_bench.XXXXXX")
state=$work/host
cleanup() {
    bash "$host_tools/nginx_host.sh" stop "$state" >/dev/null 2>&1 || true
    if [[ -n ${KEEP:-} ]]; then
        echo "work folder kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
bash "$host_tools/make_ca.sh" "$work/ca" >/dev/null
mkdir -p "$state" "$work/www/client" "$work/client/System"
cp "$work/ca/server.pem" "$work/ca/server.key" "$state/"
: >"$work/client/System/updater.conf"
head -c 1048576 /dev/zero >"$work/client/quorvel_updater"
driver=${drivers[-1]}
for c in "${cases[@]}"; do
    case $c in
    typical) "$driver" make "$work/www/client/typical.txt" "$lines" ;;
    short | invalid) "$driver" fill "$work/www/client/$c.txt" "$bound" "$c" ;;
    *) die "unknown case $c" ;;
    esac
done
bash "$host_tools/nginx_host.sh" start "$state" "$port" "$work/www" >/dev/null
echo "== $(nproc) cores; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for c in "${cases[@]}"; do
    printf '   %-8s %s bytes, %s lines\n' "$c" "$(stat -c %s "$work/www/client/$c.txt")" "$(wc -l <"$work/www/client/$c.txt")"
done

# --- runs -----------------------------------------------------------------------------------------
# One run: "wall cpu rss_mib" on the first line, the driver's own line (or failure) on the second.
run_once() { # DRIVER CASE
    /usr/bin/time -o "$work/time" -f '%e %U %S %M' "$1" start "https://127.0.0.1:$port/client/$2.txt" \
        "$work/ca/ca.pem" "$work/client" >"$work/out" 2>"$work/err" || true
    tail -n 1 "$work/time" | awk '{printf "%.3f %.3f %.1f\n", $1, $2 + $3, $4 / 1024}'
    { grep -v DEBUG "$work/out" "$work/err" 2>/dev/null || true; } | grep -v '^$' | head -n 1 | sed 's|^[^:]*:||'
}

# Floors on the same machine at the same moment: reading the typical file through (wc -l) and
# sorting its lines (sort), each as a whole command.
refs=("wc -l" "sort")
run_ref() { # COMMAND
    local -a cmd
    read -r -a cmd <<<"$1"
    LC_ALL=C /usr/bin/time -o "$work/time" -f '%e %U %S %M' "${cmd[@]}" "$work/www/client/typical.txt" >/dev/null
    tail -n 1 "$work/time" | awk '{printf "%.3f %.3f %.1f\n", $1, $2 + $3, $4 / 1024}'
}

declare -A wall cpu rss outcome
for round in $(seq "$reps"); do
    if [[ " ${cases[*]} " == *" typical "* ]]; then
        for r in "${!refs[@]}"; do
            read -r w u m < <(run_ref "${refs[$r]}")
            wall[ref$r,typical]+="$w "
            cpu[ref$r,typical]+="$u "
            rss[ref$r,typical]+="$m "
            printf 'round %d  %-16s %-8s %6.2f s  cpu %6.2f s  %7.1f MiB\n' "$round" "${refs[$r]}" typical "$w" "$u" "$m"
        done
    fi
    order=$(seq 0 $((${#drivers[@]} - 1)))
    ((round % 2 == 0)) && order=$(tac <<<"$order")
    for d in $order; do
        for c in "${cases[@]}"; do
            { read -r w u m; read -r o; } < <(run_once "${drivers[$d]}" "$c")
            wall[$d,$c]+="$w "
            cpu[$d,$c]+="$u "
            rss[$d,$c]+="$m "
            outcome[$d,$c]=$o
            printf 'round %d  %-16s %-8s %6.2f s  cpu %6.2f s  %7.1f MiB  %s\n' "$round" "${names[$d]}" "$c" "$w" "$u" "$m" "$o"
        done
    done
done

stats() { bench_stats | awk '{printf "%8.2f [%.2f-%.2f]", $1, $2, $3}'; }
echo
echo "== medians [min-max] of $reps runs; load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-16s %-8s %24s %24s %28s\n' build case "wall s" "cpu s" "peak RSS MiB"
for d in $(seq 0 $((${#drivers[@]} - 1))); do
    for c in "${cases[@]}"; do
        printf '%-16s %-8s %24s %24s %28s   %s\n' "${names[$d]}" "$c" "$(stats <<<"${wall[$d,$c]}")" \
            "$(stats <<<"${cpu[$d,$c]}")" "$(stats <<<"${rss[$d,$c]}")" "${outcome[$d,$c]}"
    done
done
if [[ " ${cases[*]} " == *" typical "* ]]; then
    for r in "${!refs[@]}"; do
        printf '%-16s %-8s %24s %24s %28s   reference\n' "${refs[$r]}" typical "$(stats <<<"${wall[ref$r,typical]}")" \
            "$(stats <<<"${cpu[ref$r,typical]}")" "$(stats <<<"${rss[ref$r,typical]}")"
    done
fi
