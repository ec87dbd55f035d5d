# Sourced by the bench scripts: the machine's load average beside every figure, and the rule
# that a ratio of two runs is only reported when the machine was about as busy during both.
#   bench_load              the 1-minute load average now
#   bench_load_line WHAT    prints "== load average at WHAT: <1-min> <5-min> <15-min>"
#   bench_loads_agree L...  true when the given loads lie within BENCH_LOAD_SPREAD (2) of each other
BENCH_LOAD_SPREAD=${BENCH_LOAD_SPREAD:-2}
bench_load() {
  cut -d' ' -f1 /proc/loadavg
}
bench_load_line() {
  echo "== load average at $1: $(cut -d' ' -f1-3 /proc/loadavg)"
}
bench_loads_agree() {
  printf '%s\n' "$@" | awk -v spread="$BENCH_LOAD_SPREAD" '
    NR == 1 { lo = $1; hi = $1 } { if ($1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { exit !(hi - lo <= spread) }'
}
