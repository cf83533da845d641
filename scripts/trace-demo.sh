#!/usr/bin/env bash
# Plays the two-process demo with a trace into one file (both processes trace into it through
# CHD_TRACE) and renders its first operations as the picture of docs/trace.md, from the
# repository root:
#
#   bash scripts/trace-demo.sh [TRACE.json [OUT.svg]]
#
# The trace stays in build/default/chd_demo_trace.json (open it in ui.perfetto.dev).
set -euo pipefail
cd "$(dirname "$0")/.."
trace="${1:-build/default/chd_demo_trace.json}"
svg="${2:-docs/trace_demo.svg}"
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target chd_demo_processes >/dev/null
rm -f "$trace"
CHD_TRACE="$trace" ./build/default/examples/chd_demo_processes examples/designs/cpu_board.dsn \
  >/dev/null
python3 scripts/trace_svg.py "$trace" "$svg" --operations 4
echo "trace: $trace; picture: $svg ($(wc -c <"$svg") bytes)"
