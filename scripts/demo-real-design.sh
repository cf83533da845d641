#!/usr/bin/env bash
# Builds the real public design (scripts/real-design.sh) and plays the real-design demo on it,
# from the repository root. Exit code: the demo's (0 when the session behaved); 0 with a note
# when the design's packages are not installed and the demo is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
echo "building chd_real_design_demo ..." >&2
cmake --build --preset default --target chd_real_design_demo chd-import >/dev/null
rc=0
netlist=$(bash scripts/real-design.sh | tail -n 1) || rc=$?
if [ "$rc" -eq 3 ]; then
  echo "real-design demo skipped: its packages are not installed" >&2
  exit 0
fi
[ "$rc" -eq 0 ] || exit "$rc"
./build/default/tools/chd-import "$netlist"
./build/default/examples/chd_real_design_demo "$netlist"
