#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the updater need.
# Usage: tools/deps.sh [build|test|bench]...   (default: build test)
set -euo pipefail

want=("$@")
[[ ${#want[@]} -eq 0 ]] && want=(build test)

pkgs=()
for w in "${want[@]}"; do
    case "$w" in
    build) pkgs+=(cmake ninja-build g++ pkg-config ca-certificates
                  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins
                  libcurl4-openssl-dev zlib1g-dev libdeflate-dev libxxhash-dev libssl-dev libsodium-dev) ;;
    test) pkgs+=(libgtest-dev libnghttp2-dev openssl util-linux fonts-dejavu-core minisign nginx-light) ;;
    bench) pkgs+=(nginx-light openssl rhash curl perl xvfb xdotool x11-apps libxcb1-dev) ;;
    *) echo "unknown group: $w" >&2; exit 2 ;;
    esac
done

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
