#!/usr/bin/env bash
# The end-to-end run of a large flat design, each step a process of its own, timed and measured
# by /usr/bin/time (wall time, peak resident set):
#
#   generate   bench/gen_flat_netlist.py writes the netlist (kept in WORKDIR for the next run)
#   parse      the baseline: a plain nlohmann-json parse of the netlist into a document
#   import     chd-import of the netlist into a new SQLite store file
#   reopen     a new process opens the stored viewpoint, walks the tree, makes one edit through
#              a change operation, builds and resolves the passive ids of a sample of instances
#              (chd_bench_scale open; its own steps are printed beneath)
#   check      chd-store check of the store file
#
# Usage: bench/scale_chain.sh CELLS [WORKDIR]   (WORKDIR defaults to build/scale)
# Needs the release build of chd-import, chd-store and chd_bench_scale (cmake --preset release;
# cmake --build --preset release --target chd-import chd-store chd_bench_scale). Exits non-zero
# when a step fails or does not do its work.
set -euo pipefail
cd "$(dirname "$0")/.."

cells=${1:?usage: bench/scale_chain.sh CELLS [WORKDIR]}
work=${2:-build/scale}
bin=build/release
mkdir -p "$work"
netlist="$work/flat$cells.json"
store="$work/flat$cells.db"
rm -f "$store" "$store-wal" "$store-shm"

# One line a step: name, seconds, peak MB; the step's own output goes to WORKDIR/NAME.out.
step() {
  local name=$1
  shift
  if ! /usr/bin/time -f "%e %M" -o "$work/$name.time" "$@" >"$work/$name.out" 2>&1; then
    echo "$name: FAILED" >&2
    cat "$work/$name.out" >&2
    exit 1
  fi
  local seconds kb
  read -r seconds kb <"$work/$name.time"
  awk -v n="$name" -v s="$seconds" -v kb="$kb" 'BEGIN { printf "%-9s %8.2f s %9.0f MB peak\n", n, s, kb / 1000 }'
}

echo "flat design of $cells cells in $work"
if [ ! -s "$netlist" ]; then
  step generate python3 bench/gen_flat_netlist.py "$cells" "$netlist"
fi
step parse "$bin/bench/chd_bench_scale" parse "$netlist"
step import "$bin/tools/chd-import" "$netlist" --store "$store"
step reopen "$bin/bench/chd_bench_scale" open "$store" /design/chip "$cells"
sed 's/^/          /' "$work/reopen.out"
step check "$bin/tools/chd-store" "$store" check
sed 's/^/          /' "$work/check.out"

netlist_bytes=$(stat -c %s "$netlist")
store_bytes=$(stat -c %s "$store")
awk -v n="$netlist_bytes" -v s="$store_bytes" -v c="$cells" \
  'BEGIN { printf "netlist %.0f bytes per cell, store file %.0f bytes per cell\n", n / c, s / c }'
