#!/usr/bin/env bash
# Builds the updater against a local file host on 127.0.0.1 and starts it in a sample client
# folder with some files missing or changed. Everything lands in build-demo/ (or $DEMO_DIR).
#
#   bash tools/demo/run.sh
#
# Settings (environment): DEMO_PORT (8443), DEMO_DIR (build-demo), DEMO_TIMEOUT (seconds the
# updater may run, 0 = until its window is closed; 45 when headless), DEMO_NO_INSTALL=1 (skip apt-get).
# The host stops when the updater exits.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
port=${DEMO_PORT:-8443}
demo=${DEMO_DIR:-$repo/build-demo}
host_tools=$repo/tools/loopback_https

say() { printf '\033[1m== %s\033[0m\n' "$*"; }

# --- packages ----------------------------------------------------------------------------------
packages=(cmake g++ ninja-build qt6-base-dev qt6-svg-dev qt6-qpa-plugins libcurl4-openssl-dev zlib1g-dev libssl-dev
    libdeflate-dev libxxhash-dev libsodium-dev nginx openssl minisign)
headless=0
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} ]]; then
    headless=1
    packages+=(xvfb xauth)
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})) && [[ -z ${DEMO_NO_INSTALL:-} ]]; then
    say "installing: ${missing[*]}"
    sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- certificate and build ---------------------------------------------------------------------
state=$demo/host
www=$demo/www
client=$demo/client
mkdir -p "$state"
# The CA's path is compiled into the updater: keep it between runs.
if [[ ! -s $state/ca.pem || ! -s $state/server.pem ]]; then
    say "making a throwaway CA in $state"
    bash "$host_tools/make_ca.sh" "$state"
fi

# The demo's release key, made once with the stock tool; the updater is built to trust it. A real
# operator keeps the secret key off the file host, with a password.
if [[ ! -s $state/release.pub || ! -s $state/release.key ]]; then
    say "making the demo's release key in $state"
    rm -f "$state/release.pub" "$state/release.key"
    minisign -G -W -p "$state/release.pub" -s "$state/release.key" >/dev/null
fi
release_key=$(sed -n 2p "$state/release.pub")

say "building the updater in $demo"
cmake -S "$repo" -B "$demo" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATER_FILE_HOST="127.0.0.1:$port" -DUPDATER_WEB_HOST="127.0.0.1:$port" \
    -DUPDATER_EXTRA_CA_FILE="$state/ca.pem" -DUPDATER_RELEASE_KEYS="$release_key" \
    -DUPDATER_BUILD_TESTS=OFF -DUPDATER_BUILD_BENCH=OFF >/dev/null
cmake --build "$demo" --target quorvel_updater quorvel_manifest -- -j"$(nproc)"
# The banner, the icon and the screenshot come from a small Qt tool of the demo's own.
cmake -S "$here/art" -B "$demo/art" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$demo/art" -- -j"$(nproc)"
art=$demo/art/demo_art

# --- the served client -------------------------------------------------------------------------
say "generating the sample client in $www"
rm -rf "$www"
files=$www/client/quorvel
mkdir -p "$files"

# Deterministic pseudo-random bytes: AES-CTR over zeros with a fixed key.
pseudo_random() { # SIZE_BYTES SEED_HEX
    head -c "$1" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$2" -iv 00000000000000000000000000000000
}
put() { # RELATIVE_PATH then content on stdin
    mkdir -p "$(dirname "$files/$1")"
    cat >"$files/$1"
}

pseudo_random $((6 * 1024 * 1024)) 0123456789abcdef0123456789abcdef | put "quorvel.kzr"
cat <<'SH' | put "quorvel_start.exe"
#!/bin/sh
# Stand-in for the game's starter: notes the start beside itself.
dir=$(dirname "$0")
echo "$(date '+%H:%M:%S') game started" >>"$dir/game_started.log"
echo "game started" >&2
if [ -n "$DISPLAY" ] && command -v xmessage >/dev/null 2>&1; then
    xmessage -center "Quorvel: game started" &
fi
SH
chmod +x "$files/quorvel_start.exe"
printf 'Quorvel demo client\n' | put "readme.txt"
printf -- '-- item table\nreturn { [501] = "Red Potion" }\n' | put "System/iteminfo.lua"
pseudo_random 200000 11111111111111111111111111111111 | put "data/texture/Стена замка.bmp"
pseudo_random 150000 22222222222222222222222222222222 | put "data/texture/effect/огонь 01.tga"
pseudo_random 300000 33333333333333333333333333333333 | put "data/wav/bgm 01.wav"
pseudo_random 50000 44444444444444444444444444444444 | put "data/maps/prt fild 01/map.rsw"
printf 'Добро пожаловать в Quorvel!\n' | put "Руководство игрока.txt"
printf 'volume=80\n' | put "savedata/options.ini"
"$art" banner "$files/updated-banner.png"
"$art" icon "$files/updated-logo.ico"

# The manifest and its signed release statement, made the way an operator makes them. The lint
# warns about the banner and savedata/ (both on purpose here) and would refuse names that break on
# a player's disk. The serial grows with each run of the demo, as with each release.
serial=$(date -u +%Y%m%d%H%M%S)
"$demo/updater/publish/quorvel_manifest" make "$files" -o "$www/client/hashes.txt" --maps "$www/client/maps" \
    --serial "$serial"
"$demo/updater/publish/quorvel_manifest" sign -s "$state/release.key" "$www/client/release.txt"
minisign -Vm "$www/client/release.txt" -p "$state/release.pub" >/dev/null

# Web site: the status feed and the registration page.
mkdir -p "$www/account/create"
printf '<!doctype html><meta charset="utf-8"><title>Quorvel</title><h1>Account registration (demo)</h1>\n' \
    >"$www/account/create/index.html"
# A fresh site.d: snippets an earlier demo left there would clash with these.
rm -rf "$state/site.d"
mkdir -p "$state/site.d"
# The README's cache headers: caches ask the host before they hand out a copy.
cp "$repo/tools/loopback_https/origin_cache.conf" "$state/site.d/"
cat >"$state/site.d/status.conf" <<'CONF'
location = / {
    default_type application/xml;
    if ($arg_module != "server") {
        return 404;
    }
    return 200 '<?xml version="1.0" encoding="UTF-8"?>\n<status><Server name="Quorvel" loginServer="1" charServer="1" mapServer="1" playersOnline="42"/></status>\n';
}
CONF

# --- the local client folder: the updater's own folder -----------------------------------------
say "preparing the client folder $client"
rm -rf "$client"
mkdir -p "$client/System"
: >"$client/System/updater.conf"
cp "$demo/updater/startup/quorvel_updater" "$client/"
# Present and current: everything except the files below.
(cd "$files" && find . -type f -printf '%P\0' | xargs -0 cp --parents -t "$client")
# Missing: the archive (so Start Game waits for a Full Check), one nested file, one Cyrillic name.
rm -f "$client/quorvel.kzr" "$client/data/wav/bgm 01.wav" "$client/Руководство игрока.txt"
# Changed: a texture and the item table.
printf 'stale' >>"$client/data/texture/Стена замка.bmp"
printf -- '-- old item table\n' >"$client/System/iteminfo.lua"

listed=$(wc -l <"$www/client/hashes.txt")
shopt -s extglob
# The scan never reads the banner, nor anything in the top-level chat, emblem, savedata and
# ScreenShot folders or below a venv folder.
scanned() {
    [[ ${1##*/} != updated-banner.png && ${1%%/*} != @(chat|emblem|savedata|ScreenShot) && /$1/ != */venv/* ]]
}
present=0
while IFS='|' read -r rel _; do
    if scanned "$rel" && [[ -f $client/$rel ]]; then
        present=$((present + 1))
    fi
done <"$www/client/hashes.txt"
echo "manifest lists $listed files; $present of them are present locally and scanned"

# --- host and updater --------------------------------------------------------------------------
cleanup() { bash "$host_tools/nginx_host.sh" stop "$state" || true; }
trap cleanup EXIT
bash "$host_tools/nginx_host.sh" start "$state" "$port" "$www"
curl -sS --cacert "$state/ca.pem" -o /dev/null "https://127.0.0.1:$port/client/hashes.txt" ||
    { echo "the host does not answer over HTTPS" >&2; exit 1; }

log=$demo/updater.log
timeout_s=${DEMO_TIMEOUT:-}
[[ -n $timeout_s ]] || { ((headless)) && timeout_s=45 || timeout_s=0; }
run=("$client/quorvel_updater")
if ((timeout_s > 0)); then
    run=(timeout --signal=TERM --kill-after=5 "$timeout_s" "${run[@]}")
fi

say "starting the updater (log: $log)"
set +e
if ((headless)); then
    echo "DISPLAY is not set: running under xvfb-run; a screenshot goes to $demo/screenshot.png" \
        "and the updater is stopped after ${timeout_s}s."
    if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
        export XDG_RUNTIME_DIR=$demo/runtime
        mkdir -p "$XDG_RUNTIME_DIR"
        chmod 700 "$XDG_RUNTIME_DIR"
    fi
    # The started directory is deliberately not the client folder: the updater finds it by itself.
    # shellcheck disable=SC2016 # expanded by the inner shell
    (cd / && xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
        art=$1 shot=$2
        shift 2
        "$@" &
        pid=$!
        sleep 10
        if kill -0 "$pid" 2>/dev/null; then
            "$art" screenshot "$shot" || echo "no screenshot" >&2
        fi
        wait "$pid"' _ "$art" "$demo/screenshot.png" "${run[@]}") 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
else
    (cd / && "${run[@]}") 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
fi
set -e

if grep -q "Release $serial, signed" "$log"; then
    echo "signed release $serial: checked before any file was fetched"
else
    echo "signed release: expected \"Release $serial, signed\"; see $log" >&2
fi
if grep -q "Collected local hashes: $present\$" "$log"; then
    echo "start-up scan: $present local files, as expected"
else
    echo "start-up scan: expected \"Collected local hashes: $present\"; see $log" >&2
fi
# 124: stopped by the demo's own time limit.
if ((status == 124)); then
    echo "the updater was stopped after ${timeout_s}s"
    status=0
fi
echo "updater exited with status $status"
exit "$status"
