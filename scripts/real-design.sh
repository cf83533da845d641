#!/usr/bin/env bash
# Builds the public DES design as a synthesised netlist, for the real-design demo and the
# benchmarks. The design and the cell library are others' files, shipped by Debian packages:
# des.v among the examples of iverilog, the OSU 0.35 um standard cells of qflow-tech-osu035.
# Yosys maps the design onto those cells and writes JSON into the build tree (never committed).
#
# Usage: scripts/real-design.sh [OUTPUT_DIR]   (default: build/real-design)
# With CHD_REAL_DESIGN_KEEP_SOURCE=1 a des.v already in OUTPUT_DIR is synthesised as it is (an
# edited copy: Yosys names the same source path in the netlist).
# Prints the path of the netlist on its last line. Exit code 0 when the netlist is there, 3 when
# a package it needs is not installed, 1 when synthesis failed.
set -euo pipefail
cd "$(dirname "$0")/.."
out_dir="${1:-${CHD_REAL_DESIGN_DIR:-build/real-design}}"
mkdir -p "$out_dir"
json="$out_dir/des.json"

find_in_package() {  # package, file name
  dpkg -L "$1" 2>/dev/null | grep -E "/$2(\.gz)?\$" | head -n 1 || true
}
des=$(find_in_package iverilog des.v)
lib=$(find_in_package qflow-tech-osu035 osu035_stdcells.lib)
if [ -z "$des" ] || [ -z "$lib" ] || ! command -v yosys >/dev/null 2>&1; then
  echo "real-design: needs the packages iverilog, qflow-tech-osu035 and yosys" >&2
  exit 3
fi

# Built once; a newer script or source rebuilds it.
src="$out_dir/des.v"
if [ -s "$json" ] && [ "$json" -nt "$0" ] && [ "$json" -nt "$des" ] && [ "$json" -nt "$src" ]; then
  echo "$json"
  exit 0
fi

if [ "${CHD_REAL_DESIGN_KEEP_SOURCE:-0}" != 1 ] || [ ! -s "$src" ]; then
  case "$des" in
    *.gz) zcat "$des" >"$src" ;;
    *) cp "$des" "$src" ;;
  esac
fi
# The library's cells are read as blackboxes so that the netlist carries their port directions.
cat >"$out_dir/des.ys" <<YS
read_liberty -lib $lib
read_verilog $src
hierarchy -check -top des
synth -top des
dfflibmap -liberty $lib
abc -liberty $lib
opt_clean
stat
write_json $json.tmp
YS
start=$(date +%s)
if ! yosys -q -l "$out_dir/yosys.log" "$out_dir/des.ys" >/dev/null 2>&1; then
  echo "real-design: synthesis failed, see $out_dir/yosys.log" >&2
  exit 1
fi
mv "$json.tmp" "$json"
echo "real-design: synthesised des.v onto osu035 cells in $(( $(date +%s) - start )) s" >&2
echo "$json"
