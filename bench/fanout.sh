#!/usr/bin/env bash
# Fan-out load: castellan with AGENTS agents (one loopback address each, seeded as known
# machines) and CONSOLES logged-in consoles, each agent sending one one-record CMD_PROCESS_STATUS
# per second for RUN_SECONDS seconds; then the same load against the two floors of castellan's
# design, zir_floor_relay woken per message and zir_floor_relay --collect, which takes every
# readable agent once per 200 ms pulse (see bench/floor). With ROUNDS > 1 the three run
# interleaved, round after round, and each figure is the median of the rounds with its range.
# Prints the ratios of castellan's CPU per delivery to each floor's, the p99 latency and the
# lost relays. The load average is printed before and after every run; a ratio is only reported
# when all loads lay within 2 of each other. Loopback only; stops by itself.
#   bench/fanout.sh            (AGENTS=1000 CONSOLES=50 RUN_SECONDS=30 ROUNDS=1 by default)
#   BUILD_DIR=build-x AGENTS=200 RUN_SECONDS=5 ROUNDS=3 bench/fanout.sh
#   REDIS=1 bench/fanout.sh    also a local Redis pub/sub with the same load (1 channel,
#                              AGENTS publishers, CONSOLES subscribers)
#   TLS=1 bench/fanout.sh      also castellan with every agent and console over TLS, and the
#                              ratio of its CPU per delivery to the plain wire's
#   AUDIT_OFF=1 bench/fanout.sh  also castellan with its audit trail off (ZIR_BENCH_AUDIT_OFF=1)
#                              right after each castellan run, and the ratio on/off of each round
#   IDLE_SECONDS=10 PERIOD_MS=100000000 bench/fanout.sh
#                              first IDLE_SECONDS with every peer connected and silent: the
#                              server's idle CPU (a PERIOD_MS beyond the run sends nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/load-average.sh
BUILD_DIR=${BUILD_DIR:-build}
AGENTS=${AGENTS:-1000}
CONSOLES=${CONSOLES:-50}
SECONDS_RUN=${RUN_SECONDS:-30}
ROUNDS=${ROUNDS:-1}
PERIOD_MS=${PERIOD_MS:-1000}
IDLE_SECONDS=${IDLE_SECONDS:-0}
BIN=$PWD/$BUILD_DIR/bin
for p in castellan castellan_demo_setup zir_fanout zir_floor_relay registrar; do
  [ -x "$BIN/$p" ] || { echo "fanout: $BIN/$p is not built" >&2; exit 2; }
done
if [ "${REDIS:-0}" = "1" ]; then
  command -v redis-server >/dev/null || { echo "fanout: redis-server is not installed" >&2; exit 2; }
fi

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zir-fanout-XXXXXX")
SERVER_PID=
HOLDER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [ -n "$HOLDER_PID" ] && kill "$HOLDER_PID" 2>/dev/null && wait "$HOLDER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

bench_load_line start
# Two loopback ports held bound (not listening) for the whole run, so no other program takes them:
# the StatServer port castellan's connects are refused on, and the port Redis then listens on
# (both sides use SO_REUSEADDR, which lets a listener join a port held that way).
python3 -u -c '
import socket, sys, time
held = []
for _ in range(2):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    held.append(s)
print(" ".join(str(s.getsockname()[1]) for s in held))
while True:
    time.sleep(3600)
' >"$WORK/held-ports" &
HOLDER_PID=$!
for ((i = 0; i < 100; i++)); do [ -s "$WORK/held-ports" ] && break; sleep 0.1; done
read -r SPORT RPORT <"$WORK/held-ports" || { echo "fanout: no ports to hold" >&2; exit 1; }

wait_file() { # file seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -s "$1" ] && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
wait_port() { # port seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
stop_server() {
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}
LOAD_OPTIONS=(--agents "$AGENTS" --consoles "$CONSOLES" --seconds "$SECONDS_RUN" --period-ms "$PERIOD_MS"
              --idle-seconds "$IDLE_SECONDS")

echo "== fan-out load: $AGENTS agents, $CONSOLES consoles, $SECONDS_RUN s, $ROUNDS round(s)," \
     "one 124-byte status per agent per $PERIOD_MS ms"
(cd "$WORK" && "$BIN/castellan_demo_setup" --dir "$WORK" --bench-machines "$AGENTS" --bench-accounts "$CONSOLES" \
   --password-file "$WORK/password")
mkdir -p "$WORK/rt"
if [ "${TLS:-0}" = "1" ]; then
  (cd "$WORK" && "$BIN/registrar" tls init --dir "$WORK/tls" --san 127.0.0.1 >/dev/null)
fi

# One run of castellan: plain, or with "tls" every connection inside TLS on the farm CA's
# certificates. Appends its result to $WORK/<label>.results.
run_castellan() { # label [tls|audit-off]
  local label=$1 server_options=() load_options=() audit_off=0
  if [ "${2:-}" = "tls" ]; then
    server_options=(--tls-cert "$WORK/tls/castellan.pem" --tls-key "$WORK/tls/castellan.key" --require-tls)
    load_options=(--tls-ca "$WORK/tls/farm-ca.pem")
  fi
  [ "${2:-}" = "audit-off" ] && audit_off=1
  rm -f "$WORK/ports"
  (cd "$WORK" && exec env ZIR_RUNTIME_DIR="$WORK/rt" ZIR_BENCH_AUDIT_OFF=$audit_off "$BIN/castellan" --headless --console-port 0 --agent-port 0 \
     --stat-port "$SPORT" --port-file "$WORK/ports" "${server_options[@]}" </dev/null >"$WORK/$label.out" 2>&1) &
  SERVER_PID=$!
  wait_file "$WORK/ports" 15 || { echo "fanout: castellan did not start" >&2; cat "$WORK/$label.out" >&2; exit 1; }
  local cport aport
  cport=$(sed -n 's/^castellan ports: console=\([0-9]*\) agent=[0-9]*$/\1/p' "$WORK/ports")
  aport=$(sed -n 's/^castellan ports: console=[0-9]* agent=\([0-9]*\)$/\1/p' "$WORK/ports")
  run_load "$label" --target castellan --agent-port "$aport" --console-port "$cport" --account-prefix fan \
    --password-file "$WORK/password" "${load_options[@]}"
  stop_server
}

# One run of the floor relay, woken per message or (--collect) collecting once per pulse.
run_floor() { # label [--collect]
  local label=$1
  rm -f "$WORK/$label.ports"
  "$BIN/zir_floor_relay" ${2:-} --seconds $((SECONDS_RUN + IDLE_SECONDS + 60)) >"$WORK/$label.ports" \
    2>"$WORK/$label.err" &
  SERVER_PID=$!
  wait_file "$WORK/$label.ports" 10 || { echo "fanout: zir_floor_relay did not start" >&2; cat "$WORK/$label.err" >&2; exit 1; }
  local cport aport
  cport=$(sed -n 's/^floor ports: console=\([0-9]*\) agent=[0-9]*$/\1/p' "$WORK/$label.ports")
  aport=$(sed -n 's/^floor ports: console=[0-9]* agent=\([0-9]*\)$/\1/p' "$WORK/$label.ports")
  run_load "$label" --target floor --agent-port "$aport" --console-port "$cport"
  stop_server
}

run_redis() {
  redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" --maxclients 10000 \
    --loglevel warning >"$WORK/redis.out" 2>&1 &
  SERVER_PID=$!
  wait_port "$RPORT" 10 || { echo "fanout: redis-server did not start" >&2; cat "$WORK/redis.out" >&2; exit 1; }
  run_load redis --target redis --port "$RPORT"
  stop_server
}

# zir_fanout against the server just started; its lines are printed with the label, and its
# RESULT line with the loads before and after goes to $WORK/<label>.results.
run_load() { # label zir_fanout-options...
  local label=$1 before after
  shift
  before=$(bench_load)
  set +e
  "$BIN/zir_fanout" "$@" --server-pid "$SERVER_PID" "${LOAD_OPTIONS[@]}" | sed "s/^\[[a-z]*\]/[$label]/" \
    >"$WORK/$label.run"
  set -e
  after=$(bench_load)
  cat "$WORK/$label.run"
  echo "[$label] load average $before before, $after after"
  grep -h "RESULT cpu_us" "$WORK/$label.run" | sed "s/\$/ load_before=$before load_after=$after/" \
    >>"$WORK/$label.results" || true
  grep -h "RESULT idle" "$WORK/$label.run" >>"$WORK/$label.idle" || true
}

LABELS=(castellan floor-woken floor-collect)
[ "${TLS:-0}" = "1" ] && LABELS+=(castellan-tls)
[ "${REDIS:-0}" = "1" ] && LABELS+=(redis)
[ "${AUDIT_OFF:-0}" = "1" ] && LABELS+=(castellan-audit-off)
for ((round = 1; round <= ROUNDS; round++)); do
  [ "$ROUNDS" -gt 1 ] && echo "== round $round of $ROUNDS"
  run_castellan castellan
  # Right after the plain run, so each round's pair saw about the same machine.
  [ "${TLS:-0}" = "1" ] && run_castellan castellan-tls tls
  [ "${AUDIT_OFF:-0}" = "1" ] && run_castellan castellan-audit-off audit-off
  run_floor floor-woken
  run_floor floor-collect --collect
  [ "${REDIS:-0}" = "1" ] && run_redis
done
bench_load_line end

# Per label: median, lowest and highest of a RESULT field over the rounds.
stat() { # label field -> "median min max" (empty when no run finished)
  [ -s "$WORK/$1.results" ] || return 0
  sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "$WORK/$1.results" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%s %s %s\n", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), v[1], v[NR] }'
}
LOADS=()
echo "== summary ($ROUNDS round(s); CPU per delivery in us: median [lowest-highest])"
for label in "${LABELS[@]}"; do
  read -r cpu cpu_lo cpu_hi <<<"$(stat "$label" cpu_us_per_delivery)" || true
  [ -n "${cpu:-}" ] || { echo "fanout: the $label runs did not finish" >&2; exit 1; }
  read -r p99 _ p99_hi <<<"$(stat "$label" p99_ms)"
  lost=$(sed -n 's/.* lost=\([0-9]*\).*/\1/p' "$WORK/$label.results" | awk '{ s += $1 } END { print s + 0 }')
  printf '%-14s cpu/delivery %s [%s-%s]  p99 %s ms (worst %s)  lost %s\n' "$label" "$cpu" "$cpu_lo" "$cpu_hi" \
    "$p99" "$p99_hi" "$lost"
  [ -s "$WORK/$label.idle" ] && echo "$label idle CPU % of a core: $(sed -n 's/.*idle_cpu_pct=\([0-9.]*\).*/\1/p' "$WORK/$label.idle" | tr '\n' ' ')"
  eval "CPU_${label//-/_}=$cpu"
  eval "LOST_${label//-/_}=$lost"
  LOADS+=($(sed -n 's/.* load_before=\([0-9.]*\) load_after=\([0-9.]*\).*/\1 \2/p' "$WORK/$label.results"))
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "inf" }'; }
if bench_loads_agree "${LOADS[@]}"; then
  echo "castellan/floor-woken CPU per delivery ratio: $(ratio "$CPU_castellan" "$CPU_floor_woken")"
  echo "castellan/floor-collect CPU per delivery ratio: $(ratio "$CPU_castellan" "$CPU_floor_collect")"
  [ "${REDIS:-0}" = "1" ] && echo "castellan/redis CPU per delivery ratio: $(ratio "$CPU_castellan" "$CPU_redis")"
  [ "${TLS:-0}" = "1" ] && echo "castellan TLS/plain CPU per delivery ratio: $(ratio "$CPU_castellan_tls" "$CPU_castellan")"
else
  echo "fanout: no ratio reported: the load average went from $(printf '%s\n' "${LOADS[@]}" | sort -g | head -n1)" \
       "to $(printf '%s\n' "${LOADS[@]}" | sort -g | tail -n1) between the runs (more than $BENCH_LOAD_SPREAD)"
fi
# Per round, the ratio of two runs that came one right after the other (it holds under a load
# that changes from round to round), then their median.
round_ratios() { # title label-a name-a label-b name-b
  echo "$1 CPU per delivery ratio per round (loads before each run):"
  paste -d' ' <(sed -n 's/.* cpu_us_per_delivery=\([0-9.]*\).* load_before=\([0-9.]*\).*/\1 \2/p' "$WORK/$2.results") \
              <(sed -n 's/.* cpu_us_per_delivery=\([0-9.]*\).* load_before=\([0-9.]*\).*/\1 \2/p' "$WORK/$4.results") |
    awk -v a="$3" -v b="$5" '{ r = ($3 > 0 ? $1 / $3 : 0); printf "  %s %s us (load %s), %s %s us (load %s): %.3f\n", a, $1, $2, b, $3, $4, r
           print r >"/dev/stderr" }' 2>"$WORK/$2.ratios"
  echo "$1 CPU per delivery ratio: median $(sort -g "$WORK/$2.ratios" |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f of %d rounds", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), NR }')"
}
[ "${AUDIT_OFF:-0}" = "1" ] && round_ratios "castellan audit on/off" castellan on castellan-audit-off off
if [ "${TLS:-0}" = "1" ]; then
  round_ratios "castellan TLS/plain" castellan-tls TLS castellan plain
  echo "lost relays over TLS: $LOST_castellan_tls"
fi
echo "lost relays: $LOST_castellan"
[ "$LOST_castellan" = "0" ]
