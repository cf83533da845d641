#!/usr/bin/env bash
# Builds the two-process demo and plays its session on the shipped example design, from the
# repository root: two tools in two processes linked over a Unix socket. The exit code is the
# demo's: 0 when the session behaved as expected.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target chd_demo_processes >/dev/null
./build/default/examples/chd_demo_processes examples/designs/cpu_board.dsn
