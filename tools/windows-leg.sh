#!/usr/bin/env bash
# The Windows leg: cross-compiles the portable engine core, the HTTPS client (libcurl with Windows'
# own TLS, Schannel) and their tests with mingw-w64 and runs them under Wine; the network tests
# talk to a Linux HTTPS host on 127.0.0.1. The window needs Qt for Windows, which this machine
# does not have, so it stays out.
#
#   bash tools/windows-leg.sh            build folder: build-win
#   WINDOWS_LEG_BUILD=/tmp/w bash tools/windows-leg.sh
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${WINDOWS_LEG_BUILD:-$repo/build-win}
case $build in /*) ;; *) build=$repo/$build ;; esac
toolchain=$repo/cmake/mingw-w64.cmake
jobs=${WINDOWS_LEG_JOBS:-2}

log() { printf '[windows-leg] %s\n' "$*"; }

# --- packages --------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev libxxhash-dev wine wine64 googletest cmake ninja-build make dpkg-dev
    g++ libssl-dev libgtest-dev libnghttp2-dev pkg-config autoconf automake libtool)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    timeout 600 apt-get update -qq
    timeout 1200 apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Unpacks Debian's source package PKG into the emptied folder ROOT. A source list of our own: the
# machine's apt configuration stays as it is, and List-Cleanup=0 keeps apt from dropping the binary
# package lists it does not see here.
fetch_debian_source() {
    local pkg=$1 root=$2 apt_src
    rm -rf "$root"
    mkdir -p "$root/sources.list.d"
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm' 'Components: main' \
        'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$root/bookworm-src.sources"
    apt_src=(-o Dir::Etc::SourceList="$root/bookworm-src.sources" -o Dir::Etc::SourceParts="$root/sources.list.d"
        -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
    timeout 600 apt-get "${apt_src[@]}" update -qq
    (cd "$root" && timeout 600 apt-get "${apt_src[@]}" source -qq "$pkg" >/dev/null 2>&1)
}

# --- GoogleTest, built with the cross compiler -------------------------------------------------
gtest_prefix=$build/googletest-install
if [[ ! -f $gtest_prefix/lib/cmake/GTest/GTestConfig.cmake ]]; then
    log "building GoogleTest for Windows"
    timeout 600 cmake -S /usr/src/googletest -B "$build/googletest" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -DCMAKE_INSTALL_PREFIX="$gtest_prefix" >/dev/null
    timeout 900 cmake --build "$build/googletest" -j "$jobs" --target install >/dev/null
fi

# --- libdeflate, built with the cross compiler from Debian's source package -------------------------
# Kept in the build folder, so a second run skips it. Debian's 1.14 builds with its Makefile.
deflate_prefix=$build/libdeflate-install
if [[ ! -f $deflate_prefix/lib/libdeflate.a || ! -f $deflate_prefix/include/libdeflate.h ]]; then
    log "building libdeflate for Windows"
    started=$SECONDS
    src_root=$build/libdeflate-src
    fetch_debian_source libdeflate "$src_root"
    src=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'libdeflate-*' | head -n 1)
    [[ -n $src && -f $src/libdeflate.h ]] || { log "libdeflate source not found in $src_root"; exit 1; }
    timeout 600 make -C "$src" -j "$jobs" CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar \
        libdeflatestatic.lib >/dev/null
    install -D -m 644 "$src/libdeflatestatic.lib" "$deflate_prefix/lib/libdeflate.a"
    install -D -m 644 "$src/libdeflate.h" "$deflate_prefix/include/libdeflate.h"
    log "libdeflate ready in $((SECONDS - started)) s"
fi

# --- libsodium, built with the cross compiler from Debian's source package --------------------------
# Ed25519, BLAKE2b and scrypt for the release signatures. Static, kept in the build folder, so a
# second run skips it. Debian's source is the project's git tree: autogen.sh makes its configure
# script, which knows the mingw target.
sodium_prefix=$build/libsodium-install
if [[ ! -f $sodium_prefix/lib/libsodium.a || ! -f $sodium_prefix/include/sodium.h ]]; then
    log "building libsodium for Windows"
    started=$SECONDS
    src_root=$build/libsodium-src
    fetch_debian_source libsodium "$src_root"
    src=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'libsodium-*' | head -n 1)
    [[ -n $src && -f $src/configure.ac ]] || { log "libsodium source not found in $src_root"; exit 1; }
    # autoconf's own config.guess and config.sub, not fresh ones from the network.
    (cd "$src" && DO_NOT_UPDATE_CONFIG_SCRIPTS=1 timeout 600 ./autogen.sh >"$src_root/autogen.log" 2>&1 &&
        timeout 600 ./configure --host=x86_64-w64-mingw32 CC=x86_64-w64-mingw32-gcc-posix --prefix="$sodium_prefix" \
            --disable-shared --enable-static --disable-dependency-tracking >/dev/null) ||
        { tail -n 20 "$src_root/autogen.log"; log "libsodium did not configure"; exit 1; }
    timeout 1200 make -C "$src" -j "$jobs" install >/dev/null
    log "libsodium ready in $((SECONDS - started)) s"
fi

# --- xxHash: header-only, the one header from Debian's package, kept apart from the system's others
xxhash_include=$build/xxhash-include
install -D -m 644 /usr/include/xxhash.h "$xxhash_include/xxhash.h"

# --- nghttp2, built with the cross compiler from Debian's source package ---------------------------
# libcurl's HTTP/2. The library alone, static; kept in the build folder, so a second run skips it.
# 1.52 with both clock_gettime (winpthreads has one) and GetTickCount64 calls a function it then
# leaves out; without clock_gettime it takes Windows' own clock.
nghttp2_prefix=$build/nghttp2-install
if [[ ! -f $nghttp2_prefix/lib/libnghttp2.a || ! -f $nghttp2_prefix/include/nghttp2/nghttp2.h ]]; then
    log "building nghttp2 for Windows"
    started=$SECONDS
    src_root=$build/nghttp2-src
    rm -rf "$build/nghttp2-build"
    fetch_debian_source nghttp2 "$src_root"
    src=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'nghttp2-*' | head -n 1)
    [[ -n $src && -f $src/lib/includes/nghttp2/nghttp2.h ]] || { log "nghttp2 source not found in $src_root"; exit 1; }
    timeout 600 cmake -S "$src" -B "$build/nghttp2-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$nghttp2_prefix" \
        -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF -DENABLE_DOC=OFF \
        -DENABLE_FAILMALLOC=OFF -DHAVE_CLOCK_GETTIME=0 >/dev/null
    timeout 900 cmake --build "$build/nghttp2-build" -j "$jobs" --target install >/dev/null
    rm -rf "$build/nghttp2-build"
    log "nghttp2 ready in $((SECONDS - started)) s"
fi

# --- libcurl with Schannel, built with the cross compiler from Debian's source package ------------
# Windows' own TLS, so no OpenSSL for Windows is needed; HTTP(S) only, static, zlib from Debian's
# mingw package, HTTP/2 with the nghttp2 above and nothing else optional. Kept in the build folder,
# so a second run skips it; a libcurl built by another recipe is built again.
#
# ALPN, without which no HTTP/2 over TLS: libcurl 7.88 turns it on for Schannel only under MSVC,
# although mingw-w64's headers have what it needs, so HAS_ALPN is defined here. It also turns it off
# whenever it finds itself under Wine (curl issue 983, from Wine 1.x days); Wine 8.0's Schannel
# negotiates ALPN, and on Windows that test is never true, so it is taken out.
curl_prefix=$build/curl-install
curl_recipe="schannel nghttp2 alpn 1"
if [[ ! -f $curl_prefix/lib/libcurl.a || ! -f $curl_prefix/lib/cmake/CURL/CURLConfig.cmake ||
    $(cat "$curl_prefix/recipe" 2>/dev/null) != "$curl_recipe" ]]; then
    log "building libcurl (Schannel, HTTP/2) for Windows"
    started=$SECONDS
    src_root=$build/curl-src
    rm -rf "$build/curl-build" "$curl_prefix"
    fetch_debian_source curl "$src_root"
    src=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)
    [[ -n $src && -f $src/include/curl/curl.h ]] || { log "curl source not found in $src_root"; exit 1; }
    schannel_c=$src/lib/vtls/schannel.c
    perl -0pi -e 's/!GetProcAddress\(GetModuleHandle\(TEXT\("ntdll"\)\),\s*"wine_get_version"\) &&\s*//' "$schannel_c"
    ! grep -q wine_get_version "$schannel_c" ||
        { log "libcurl's Wine test for ALPN is not where it was; look at $schannel_c"; exit 1; }
    timeout 600 cmake -S "$src" -B "$build/curl-build" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$curl_prefix" \
        -DCMAKE_C_FLAGS="-DHAS_ALPN=1 -DNGHTTP2_STATICLIB" \
        -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
        -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
        -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
        -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2_prefix/include" \
        -DNGHTTP2_LIBRARY="$nghttp2_prefix/lib/libnghttp2.a" \
        -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON -DENABLE_UNIX_SOCKETS=OFF >/dev/null
    log "libcurl configured in $((SECONDS - started)) s"
    timeout 1200 cmake --build "$build/curl-build" -j "$jobs" --target install >/dev/null
    rm -rf "$build/curl-build"
    printf '%s\n' "$curl_recipe" >"$curl_prefix/recipe"
    log "libcurl ready in $((SECONDS - started)) s"
fi

# --- the core and its tests --------------------------------------------------------------------
log "configuring and building in $build"
timeout 600 cmake -S "$repo" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Debug \
    -DUPDATER_CORE_ONLY=ON -DUPDATER_WERROR=ON \
    -DGTest_DIR="$gtest_prefix/lib/cmake/GTest" \
    -DLIBDEFLATE_INCLUDE_DIR="$deflate_prefix/include" -DLIBDEFLATE_LIBRARY="$deflate_prefix/lib/libdeflate.a" \
    -DXXHASH_INCLUDE_DIR="$xxhash_include" \
    -DSODIUM_INCLUDE_DIR="$sodium_prefix/include" -DSODIUM_LIBRARY="$sodium_prefix/lib/libsodium.a" \
    -DUPDATER_WITH_NET=ON -DCURL_DIR="$curl_prefix/lib/cmake/CURL" >/dev/null
timeout 1800 cmake --build "$build" -j "$jobs"

# --- the HTTPS scenario host, a Linux program the network tests talk to on 127.0.0.1 ------------
log "building the scenario host"
timeout 600 cmake -S "$repo/tests/support/scenario_host" -B "$build/scenario-host" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
timeout 900 cmake --build "$build/scenario-host" -j "$jobs" >/dev/null

# --- Wine ----------------------------------------------------------------------------------------
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# No desktop menu entries, no prompts to fetch Mono or Gecko, and a crash ends the test at once
# instead of waiting in the debugger.
export WINEDLLOVERRIDES="winemenubuilder.exe=d;winedbg.exe=d;mscoree=d;mshtml=d"
export WINEARCH=win64
stop_wine() { timeout 60 wineserver -k >/dev/null 2>&1 || true; }
host_pid=
stop_all() {
    [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
    stop_wine
}
trap stop_all EXIT

# A persistent wineserver and a finished prefix before ctest starts; with their output on
# ctest's pipes, ctest would wait for them forever.
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
log "preparing the Wine prefix"
timeout 300 wineboot -i </dev/null >/dev/null 2>&1
# Windows 10, as players run: libcurl offers ALPN, and so HTTP/2, over Schannel only from Windows
# 8.1 on, and a new 64-bit prefix of Wine 8.0 says Windows 7.
timeout 120 winecfg /v win10 </dev/null >/dev/null 2>&1
# The proxy tests set the user's Internet settings and put them back; one killed halfway would
# leave its proxy to every later run in this prefix, so each run starts with none set.
printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings]' \
    '"ProxyEnable"=-' '"ProxyServer"=-' '"ProxyOverride"=-' '"AutoConfigURL"=-' '' \
    '[-HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections]' \
    >"$build/no-proxy.reg"
timeout 120 wine regedit /S "Z:${build//\//\\}\\no-proxy.reg" </dev/null >/dev/null 2>&1

# Serves until killed; the tests read its ports and CA file from the state file.
export UPDATER_NET_SCENARIO_STATE=$build/scenario-host/state
rm -f "$UPDATER_NET_SCENARIO_STATE"
"$build/scenario-host/net_scenario_host" "$UPDATER_NET_SCENARIO_STATE" </dev/null >"$build/scenario-host/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 100); do
    [[ -f $UPDATER_NET_SCENARIO_STATE ]] && break
    kill -0 "$host_pid" 2>/dev/null || { cat "$build/scenario-host/host.log"; exit 1; }
    sleep 0.1
done
[[ -f $UPDATER_NET_SCENARIO_STATE ]] || { log "the scenario host did not start"; exit 1; }

log "running the tests under Wine"
# One retry: now and then a test process under Wine ends before the program prints a single line
# (seen once in about 2,000 launches; the same test then passed 10 times of 10). A test that fails
# for a reason of its own fails twice.
timeout 1800 ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 120 --repeat until-pass:2 </dev/null
