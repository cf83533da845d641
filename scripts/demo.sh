#!/usr/bin/env bash
# Builds the demo and plays its session on the shipped example design, from the repository root.
# The session works in a store file (build/default/chd_demo.store), which chd-store then lists.
# The exit code is the demo's: 0 when the session behaved as expected. Build progress goes to
# standard error, so standard output holds the session alone.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "== configuring (build/default)" >&2
cmake --preset default >/dev/null
echo "== building chd_demo and chd-store (the first build compiles the library: about half a minute)" >&2
cmake --build --preset default --target chd_demo chd-store >&2
echo "== playing the session" >&2
store=build/default/chd_demo.store
./build/default/examples/chd_demo examples/designs/cpu_board.dsn --store "$store"
echo
echo "== The store file the session saved into: chd-store $store ls"
./build/default/tools/chd-store "$store" ls
