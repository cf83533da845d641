#!/usr/bin/env bash
# Two tools on one store, from the repository root: first on a store file (SQLite, polled),
# then on a team's store server: starts a throwaway
# PostgreSQL server (data directory and Unix socket in a temporary directory, no TCP; run as
# the "postgres" user when this runs as root, since initdb refuses root), runs the demo on it,
# and stops the server. One tool saves a model, the other is told by the server, reloads the
# model and its client is told. Skipped with one line when the server binaries are missing.
# The exit code is the demo's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target chd_store_watch_demo >/dev/null 2>&1 || true
demo=./build/default/examples/chd_store_watch_demo
if [ ! -x "$demo" ]; then
  echo "demo-store-watch: the demo did not build" >&2
  exit 1
fi
# A store file on this machine first: no server, the same loop polls it.
file_store=$(mktemp -d /tmp/chd-store-watch-file.XXXXXX)
"$demo" "$file_store/lib.store" || { rm -rf "$file_store"; exit 1; }
rm -rf "$file_store"
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "demo-store-watch: the server part skipped (no PostgreSQL server binaries)"
  exit 0
fi
# Under /tmp whatever TMPDIR says: the server's user must reach it, and the socket's path must
# stay short.
work=$(mktemp -d /tmp/chd-store-watch.XXXXXX)
as=()
if [ "$(id -u)" = 0 ]; then
  chown postgres "$work"
  as=(runuser -u postgres --)
fi
stop() {
  "${as[@]}" "$bin/pg_ctl" -D "$work/data" -m fast -w -s stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
"${as[@]}" "$bin/initdb" -D "$work/data" -A trust -U chd --no-sync -E UTF8 --locale=C >/dev/null
"${as[@]}" "$bin/pg_ctl" -D "$work/data" -l "$work/server.log" -w -s \
  -o "-c listen_addresses='' -k $work" start >/dev/null
"$demo" "postgresql:///postgres?host=$work&user=chd&schema=team"
