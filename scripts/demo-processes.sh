#!/usr/bin/env bash
# Builds the two-process demo and plays its session on the shipped example design, from the
# repository root: two tools in two processes linked over a Unix socket, or with --tls over TLS
# on loopback, with certificates made for the run in a temporary directory (the commands of
# docs/processes.md). The exit code is the demo's: 0 when the session behaved as expected.
#
#   bash scripts/demo-processes.sh [--tls]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target chd_demo_processes >/dev/null
tls=()
if [ "${1:-}" = "--tls" ]; then
  certs="$(mktemp -d)"
  trap 'rm -rf "$certs"' EXIT
  # A CA for the demo, and a certificate of it for each side, naming loopback.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=chd demo CA" -keyout "$certs/ca.key" -out "$certs/ca.crt" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  for side in editor viewer; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$side" \
      -keyout "$certs/$side.key" -out "$certs/$side.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n' \
      >"$certs/$side.ext"
    openssl x509 -req -in "$certs/$side.csr" -CA "$certs/ca.crt" -CAkey "$certs/ca.key" \
      -CAcreateserial -days 1 -extfile "$certs/$side.ext" -out "$certs/$side.crt" 2>/dev/null
    chmod 600 "$certs/$side.key"
  done
  tls=(--tls "$certs")
fi
./build/default/examples/chd_demo_processes "${tls[@]}" examples/designs/cpu_board.dsn
