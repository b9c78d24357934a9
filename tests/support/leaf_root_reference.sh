#!/bin/sh
# Prints the sha256-leaves-32k root of FILE in base64, made without the updater's code: the file
# split into 32 KiB leaves by coreutils, each leaf's SHA-256 by the openssl tool, then the SHA-256
# of those digests one after another. An empty file has no leaves.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
split -b 32768 -a 6 -d "$1" "$work/leaf."
for leaf in "$work"/leaf.*; do
    [ -e "$leaf" ] || continue
    openssl dgst -sha256 -binary "$leaf"
done | openssl dgst -sha256 -binary | base64
