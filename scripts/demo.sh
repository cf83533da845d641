#!/usr/bin/env bash
# Builds the demo and plays its session on the shipped example design, from the repository root.
# The session works in a store file (build/default/chd_demo.store), which chd-store then lists.
# The exit code is the demo's: 0 when the session behaved as expected.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target chd_demo chd-store >/dev/null
store=build/default/chd_demo.store
./build/default/examples/chd_demo examples/designs/cpu_board.dsn --store "$store"
echo
echo "== The store file the session saved into: chd-store $store ls"
./build/default/tools/chd-store "$store" ls
