#!/usr/bin/env bash
# Echo load: zir_netbench's engine echo and its plain one-thread Asio echo (one write per
# packet), interleaved for ROUNDS rounds; prints the server CPU per echoed packet of each
# (median and range), their ratio and the load average before and after every run. The ratio
# is only reported when all loads lay within 2 of each other. Loopback only; stops by itself.
#   bench/netbench.sh                 (ROUNDS=3; NETBENCH_OPTIONS are passed to both runs)
#   BUILD_DIR=build-x ROUNDS=5 NETBENCH_OPTIONS="--connections 500" bench/netbench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/load-average.sh
BUILD_DIR=${BUILD_DIR:-build}
ROUNDS=${ROUNDS:-3}
BIN=$PWD/$BUILD_DIR/bin
[ -x "$BIN/zir_netbench" ] || { echo "netbench: $BIN/zir_netbench is not built" >&2; exit 2; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zir-netbench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
read -r -a OPTIONS <<<"${NETBENCH_OPTIONS:-}"

bench_load_line start
LOADS=()
STATUS=0
run() { # label zir_netbench-options...
  local label=$1 before after
  shift
  before=$(bench_load)
  "$BIN/zir_netbench" --cycles 0 "${OPTIONS[@]}" "$@" >"$WORK/out" 2>&1 || STATUS=1
  after=$(bench_load)
  LOADS+=("$before" "$after")
  local server
  server=$(sed -n 's/^cpu: .*(server \([0-9.]*\) us.*/\1/p' "$WORK/out")
  echo "[$label] $(grep -E '^(echo: [0-9]* packets|cpu:|loss:)' "$WORK/out" | tr '\n' ' ')load $before before, $after after"
  [ -n "$server" ] && echo "$server" >>"$WORK/$label" || { cat "$WORK/out" >&2; STATUS=1; }
}
for ((round = 1; round <= ROUNDS; round++)); do
  run engine
  run plain-asio --plain-asio
done
bench_load_line end
median() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%s [%s-%s]", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'; }
echo "engine server CPU per packet: $(median "$WORK/engine") us"
echo "plain Asio server CPU per packet: $(median "$WORK/plain-asio") us"
if bench_loads_agree "${LOADS[@]}"; then
  echo "engine/plain Asio CPU per packet ratio: $(awk -v a="$(median "$WORK/engine" | cut -d' ' -f1)" \
       -v b="$(median "$WORK/plain-asio" | cut -d' ' -f1)" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')"
else
  echo "netbench: no ratio reported: the load average went from $(printf '%s\n' "${LOADS[@]}" | sort -g | head -n1)" \
       "to $(printf '%s\n' "${LOADS[@]}" | sort -g | tail -n1) between the runs (more than $BENCH_LOAD_SPREAD)"
fi
exit $STATUS
