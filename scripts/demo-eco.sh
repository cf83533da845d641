#!/usr/bin/env bash
# The engineering-change loop on the public DES design, from the repository root: synthesis of
# the sources the real-design demo uses, an import into a store file with a manager, two tools
# (two processes, examples/eco/) annotating deep instances and building passive ids, a one-line
# change of one module in a copy of the Verilog, re-synthesis, chd-import --update while the
# tools run, their watches and one reload, the annotations the reload moved or left on nothing,
# the ids, and a next-day session. Each check prints one line, "ok: ..." or "FAILED: ...".
# Exit code 0 when every step behaved; 0 with a note when the design's packages are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
echo "building chd_eco_demo ..." >&2
cmake --build --preset default --target chd_eco_demo chd-import chd-store >/dev/null
bin=$PWD/build/default
work=$(mktemp -d)
tools_pid=
cleanup() {
  if [ -n "$tools_pid" ]; then kill "$tools_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failed=0
check() {  # condition text, what
  if eval "$1"; then echo "ok: $2"; else echo "FAILED: $2"; failed=1; fi
}

# Both netlists come from the same path, a copy of des.v in the temporary directory: Yosys
# writes it into every cell's src attribute.
synth() {  # netlist
  local rc=0
  rm -f "$work/rd/des.json"
  CHD_REAL_DESIGN_KEEP_SOURCE=1 bash scripts/real-design.sh "$work/rd" >/dev/null 2>&1 || rc=$?
  [ $rc = 0 ] && mv "$work/rd/des.json" "$1"
  return $rc
}
module=s3
store=$work/des.store
vpt=/design/des
rc=0
synth "$work/before.json" || rc=$?
if [ $rc = 3 ]; then
  echo "eco demo skipped: needs the packages iverilog, qflow-tech-osu035 and yosys" >&2
  exit 0
fi
check '[ -s "$work/before.json" ]' "des.v synthesised onto the osu035 cells"
"$bin/tools/chd-import" "$work/before.json" --store "$store" --ba timing >"$work/import.out" || true
check 'grep -qx "depth: 3" "$work/import.out"' "imported into a store file with the manager timing"

# The tools, running while the design changes; they say "ready" on a FIFO once set.
mkfifo "$work/ready"
exec 3<>"$work/ready"
"$bin/examples/chd_eco_demo" tools "$store" "$vpt" "$module" "$work" >"$work/tools.out" 2>&1 &
tools_pid=$!
ready=
read -r -t 60 -u 3 ready || true
check '[ "$ready" = ready ]' "the two tools annotated, built their ids and saved"

# One line of one module changed: the first entry of the s3 table gets another value.
awk -v m="$module" '
  $0 ~ "^module " m "\\(" { inside = 1 }
  inside && !done && /so=4.ha;/ { sub(/so=4.ha;/, "so=4'"'"'h5;"); done = 1 }
  /^endmodule/ { inside = 0 }
  { print }' "$work/rd/des.v" >"$work/des.v.new"
check '[ "$(diff "$work/rd/des.v" "$work/des.v.new" | grep -c "^[<>]")" = 2 ]' \
  "one line of module $module changed in the copy of des.v"
mv "$work/des.v.new" "$work/rd/des.v"
synth "$work/after.json" || true
check '[ -s "$work/after.json" ]' "the changed copy re-synthesised from the same path"
rc=0
"$bin/tools/chd-import" "$work/after.json" --store "$store" --update >"$work/update.out" \
  2>"$work/update.err" || rc=$?
check '[ $rc = 0 ] && [ "$(grep -E "^(added|changed|removed):" "$work/update.out")" = "changed: $module" ]' \
  "chd-import --update wrote exactly: changed: $module"

rc=0
wait "$tools_pid" || rc=$?
tools_pid=
cat "$work/tools.out"
check '[ $rc = 0 ]' "the running tools saw the update, reloaded and checked the result"
line=$(grep -E '^annotations: [0-9]+ gone: [0-9]+$' "$work/tools.out" || true)
annotations=$(echo "$line" | awk '{ print $2 }')
gone=$(echo "$line" | awk '{ print $4 }')

# The next day: a new process opens the design; the store's check lists the annotations left
# on nothing.
if [ -n "$line" ]; then
  rc=0
  "$bin/examples/chd_eco_demo" reopen "$store" "$vpt" "$annotations" "$gone" || rc=$?
  check '[ $rc = 0 ]' "the next-day session found the annotations attached"
  rc=0
  "$bin/tools/chd-store" "$store" check >"$work/check.out" 2>&1 || rc=$?
  grep '^dangling annotation:' "$work/check.out" || true
  dangling=$(grep -c '^dangling annotation:' "$work/check.out" || true)
  expected_rc=$([ "$gone" = 0 ] && echo 0 || echo 1)
  check '[ "$dangling" = "$gone" ] && [ $rc = "$expected_rc" ]' \
    "chd-store check lists the $gone annotation(s) left on nothing, and no other fault"
else
  check false "the tools reported their annotations"
fi
[ $failed = 0 ] && echo "The engineering-change loop behaved as expected." && exit 0
echo "Some steps of the engineering-change loop did not behave as expected."
exit 1
