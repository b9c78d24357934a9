#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate for 127.0.0.1 / localhost, for loopback HTTPS hosts.
#   make_ca.sh OUTDIR   ->  OUTDIR/{ca.pem,ca.key,server.pem,server.key}
# Existing files are replaced. Needs only the openssl command (OpenSSL 3).
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
command -v openssl >/dev/null || { echo "openssl not found (apt-get install -y openssl)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# P-256 keys: quick to make and accepted by every TLS stack in use.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/ca.key" 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/server.key" 2>/dev/null

cat >"$work/ca.ext" <<'CONF'
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
CONF

cat >"$work/server.ext" <<'CONF'
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
CONF

openssl req -new -key "$work/ca.key" -subj "/CN=Loopback Test CA $$-$RANDOM" -out "$work/ca.csr"
openssl x509 -req -in "$work/ca.csr" -signkey "$work/ca.key" -days 3650 \
    -extfile "$work/ca.ext" -sha256 -out "$work/ca.pem" 2>/dev/null

openssl req -new -key "$work/server.key" -subj "/CN=localhost" -out "$work/server.csr"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 16)" \
    -days 825 -extfile "$work/server.ext" -sha256 -out "$work/server.pem" 2>/dev/null

openssl verify -CAfile "$work/ca.pem" -purpose sslserver "$work/server.pem" >/dev/null

chmod 600 "$work/ca.key" "$work/server.key"
for f in ca.pem ca.key server.pem server.key; do
    mv -f "$work/$f" "$out/$f"
done
echo "CA and server certificate written to $out"
