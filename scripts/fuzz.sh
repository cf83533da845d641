#!/usr/bin/env bash
# Builds the libFuzzer harnesses (preset "fuzz": clang, ASan + UBSan) and runs
# each of them for SECONDS (default 600), JOBS at a time (default 2), each on
# a working corpus under build/fuzz/corpus/ seeded from fuzz/corpus/.
# Findings go to build/fuzz/artifacts/<harness>/; the exit status is non-zero
# when any harness found one. CI runs it briefly: FUZZ_SEED=1 scripts/fuzz.sh 15 2.
# FUZZ_SEED fixes libFuzzer's seed (default: a new one each run), so that a run
# is repeatable: a slower machine runs a prefix of the same inputs.
#   scripts/fuzz.sh [SECONDS] [JOBS] [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
seed="${FUZZ_SEED:-0}"
jobs="${2:-2}"
shift $(( $# > 2 ? 2 : $# ))
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target chd_fuzz
bin=build/fuzz/fuzz
harnesses=("$@")
if [ "${#harnesses[@]}" -eq 0 ]; then
  # Every harness this tree builds (the importer's and the SQLite store's come with them).
  for f in fuzz/fuzz_*.cpp; do
    h="$(basename "$f" .cpp)"
    [ -x "$bin/$h" ] && harnesses+=("$h")
  done
fi

run_one() {
  local h="$1" corpus="build/fuzz/corpus/$1" artifacts="build/fuzz/artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  [ -d "fuzz/corpus/$h" ] && cp -n "fuzz/corpus/$h"/* "$corpus"/ 2>/dev/null || true
  local max_len=4096
  case "$h" in  # inputs that need more room: a netlist, a database file of a few pages
    fuzz_netlist_import) max_len=16384 ;;
    fuzz_sqlite_store) max_len=65536 ;;
  esac
  if "$bin/$h" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 -rss_limit_mb=2048 \
       -print_final_stats=1 -seed="$seed" -artifact_prefix="$artifacts/" "$corpus" \
       >"build/fuzz/$h.log" 2>&1; then
    echo "$h: $(grep -o 'stat::number_of_executed_units: [0-9]*' "build/fuzz/$h.log" | cut -d' ' -f2) runs, nothing found"
  else
    echo "$h: FOUND SOMETHING (build/fuzz/$h.log, $artifacts)"
    grep -m3 -E 'check failed|ERROR|SUMMARY' "build/fuzz/$h.log" || true
    return 1
  fi
}

status=0
pids=()
for h in "${harnesses[@]}"; do
  run_one "$h" & pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit "$status"
