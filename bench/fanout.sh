#!/usr/bin/env bash
# Fan-out load: castellan with AGENTS agents (one loopback address each, seeded as known
# machines) and CONSOLES logged-in consoles, each agent sending one one-record CMD_PROCESS_STATUS
# per second for SECONDS seconds; then the same load against a local Redis pub/sub (1 channel,
# AGENTS publishers, CONSOLES subscribers, same message size and rate), and against
# zir_floor_relay, the batched relay with nothing else (the floor of castellan's design). Prints
# the results, the ratios of CPU per delivery and the number of lost relays. Loopback only;
# stops by itself.
#   bench/fanout.sh            (AGENTS=1000 CONSOLES=50 RUN_SECONDS=30 by default)
#   BUILD_DIR=build-x AGENTS=200 RUN_SECONDS=5 bench/fanout.sh
#   TLS=1 bench/fanout.sh      also castellan with every agent and console over TLS, and the
#                              ratio of its CPU per delivery to the plain wire's
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build}
AGENTS=${AGENTS:-1000}
CONSOLES=${CONSOLES:-50}
SECONDS_RUN=${RUN_SECONDS:-30}
BIN=$PWD/$BUILD_DIR/bin
for p in castellan castellan_demo_setup zir_fanout zir_floor_relay registrar; do
  [ -x "$BIN/$p" ] || { echo "fanout: $BIN/$p is not built" >&2; exit 2; }
done
command -v redis-server >/dev/null || { echo "fanout: redis-server is not installed" >&2; exit 2; }

ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zir-fanout-XXXXXX")
CASTELLAN_PID=
REDIS_PID=
FLOOR_PID=
HOLDER_PID=
cleanup() {
  [ -n "$CASTELLAN_PID" ] && kill "$CASTELLAN_PID" 2>/dev/null && wait "$CASTELLAN_PID" 2>/dev/null || true
  [ -n "$FLOOR_PID" ] && kill "$FLOOR_PID" 2>/dev/null && wait "$FLOOR_PID" 2>/dev/null || true
  [ -n "$REDIS_PID" ] && kill "$REDIS_PID" 2>/dev/null && wait "$REDIS_PID" 2>/dev/null || true
  [ -n "$HOLDER_PID" ] && kill "$HOLDER_PID" 2>/dev/null && wait "$HOLDER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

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

# castellan's ports line, written by castellan once both listeners are open.
wait_port_file() { # file seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    [ -s "$1" ] && return 0
    kill -0 "$CASTELLAN_PID" 2>/dev/null || return 1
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

echo "== fan-out load: $AGENTS agents, $CONSOLES consoles, $SECONDS_RUN s, one 124-byte status per agent per second"
(cd "$WORK" && "$BIN/castellan_demo_setup" --dir "$WORK" --bench-machines "$AGENTS" --bench-accounts "$CONSOLES" \
   --password-file "$WORK/password")

mkdir -p "$WORK/rt"
(cd "$WORK" && exec env ZIR_RUNTIME_DIR="$WORK/rt" "$BIN/castellan" --headless --console-port 0 --agent-port 0 \
   --stat-port "$SPORT" --port-file "$WORK/ports" </dev/null >"$WORK/castellan.out" 2>&1) &
CASTELLAN_PID=$!
wait_port_file "$WORK/ports" 15 || { echo "fanout: castellan did not start" >&2; cat "$WORK/castellan.out" >&2; exit 1; }
CPORT=$(sed -n 's/^castellan ports: console=\([0-9]*\) agent=[0-9]*$/\1/p' "$WORK/ports")
APORT=$(sed -n 's/^castellan ports: console=[0-9]* agent=\([0-9]*\)$/\1/p' "$WORK/ports")

set +e
"$BIN/zir_fanout" --target castellan --agent-port "$APORT" --console-port "$CPORT" --server-pid "$CASTELLAN_PID" \
  --account-prefix fan --password-file "$WORK/password" --agents "$AGENTS" --consoles "$CONSOLES" \
  --seconds "$SECONDS_RUN" | tee "$WORK/castellan.result"
set -e
kill -TERM "$CASTELLAN_PID"; wait "$CASTELLAN_PID" 2>/dev/null || true; CASTELLAN_PID=

if [ "${TLS:-0}" = "1" ]; then
  # The same load with every connection inside TLS, on the farm CA's certificates.
  (cd "$WORK" && "$BIN/registrar" tls init --dir "$WORK/tls" --san 127.0.0.1 >/dev/null)
  rm -f "$WORK/ports"
  (cd "$WORK" && exec env ZIR_RUNTIME_DIR="$WORK/rt" "$BIN/castellan" --headless --console-port 0 --agent-port 0 \
     --stat-port "$SPORT" --port-file "$WORK/ports" --tls-cert "$WORK/tls/castellan.pem" \
     --tls-key "$WORK/tls/castellan.key" --require-tls </dev/null >"$WORK/castellan-tls.out" 2>&1) &
  CASTELLAN_PID=$!
  wait_port_file "$WORK/ports" 15 || { echo "fanout: castellan (TLS) did not start" >&2; cat "$WORK/castellan-tls.out" >&2; exit 1; }
  CPORT=$(sed -n 's/^castellan ports: console=\([0-9]*\) agent=[0-9]*$/\1/p' "$WORK/ports")
  APORT=$(sed -n 's/^castellan ports: console=[0-9]* agent=\([0-9]*\)$/\1/p' "$WORK/ports")
  set +e
  "$BIN/zir_fanout" --target castellan --agent-port "$APORT" --console-port "$CPORT" --server-pid "$CASTELLAN_PID" \
    --account-prefix fan --password-file "$WORK/password" --agents "$AGENTS" --consoles "$CONSOLES" \
    --seconds "$SECONDS_RUN" --tls-ca "$WORK/tls/farm-ca.pem" | sed 's/^\[castellan\]/[castellan-tls]/' \
    | tee "$WORK/castellan-tls.result"
  set -e
  kill -TERM "$CASTELLAN_PID"; wait "$CASTELLAN_PID" 2>/dev/null || true; CASTELLAN_PID=
fi

# The floor: the same packets and rate through a relay that only batches them per 200 ms pulse.
"$BIN/zir_floor_relay" --seconds $((SECONDS_RUN + 60)) >"$WORK/floor.ports" 2>"$WORK/floor.err" &
FLOOR_PID=$!
for ((i = 0; i < 100; i++)); do [ -s "$WORK/floor.ports" ] && break; sleep 0.1; done
FCPORT=$(sed -n 's/^floor ports: console=\([0-9]*\) agent=[0-9]*$/\1/p' "$WORK/floor.ports")
FAPORT=$(sed -n 's/^floor ports: console=[0-9]* agent=\([0-9]*\)$/\1/p' "$WORK/floor.ports")
[ -n "$FCPORT" ] && [ -n "$FAPORT" ] || { echo "fanout: zir_floor_relay did not start" >&2; cat "$WORK/floor.err" >&2; exit 1; }
set +e
"$BIN/zir_fanout" --target floor --agent-port "$FAPORT" --console-port "$FCPORT" --server-pid "$FLOOR_PID" \
  --agents "$AGENTS" --consoles "$CONSOLES" --seconds "$SECONDS_RUN" | tee "$WORK/floor.result"
set -e
kill -TERM "$FLOOR_PID"; wait "$FLOOR_PID" 2>/dev/null || true; FLOOR_PID=

redis-server --port "$RPORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$WORK" --maxclients 10000 \
  --loglevel warning >"$WORK/redis.out" 2>&1 &
REDIS_PID=$!
wait_port "$RPORT" 10 || { echo "fanout: redis-server did not start" >&2; cat "$WORK/redis.out" >&2; exit 1; }
set +e
"$BIN/zir_fanout" --target redis --port "$RPORT" --server-pid "$REDIS_PID" --agents "$AGENTS" --consoles "$CONSOLES" \
  --seconds "$SECONDS_RUN" | tee "$WORK/redis.result"
set -e
kill -TERM "$REDIS_PID"; wait "$REDIS_PID" 2>/dev/null || true; REDIS_PID=

value() { # file key
  sed -n "s/.*RESULT.* $2=\([0-9.]*\).*/\1/p" "$1" | head -n1
}
C_CPU=$(value "$WORK/castellan.result" cpu_us_per_delivery)
R_CPU=$(value "$WORK/redis.result" cpu_us_per_delivery)
F_CPU=$(value "$WORK/floor.result" cpu_us_per_delivery)
C_LOST=$(value "$WORK/castellan.result" lost)
if [ -z "$C_CPU" ] || [ -z "$R_CPU" ] || [ -z "$F_CPU" ] || [ -z "$C_LOST" ]; then
  echo "fanout: a run did not finish" >&2
  exit 1
fi
RATIO=$(awk -v c="$C_CPU" -v r="$R_CPU" 'BEGIN { if (r > 0) printf "%.3f", c / r; else print "inf" }')
FLOOR_RATIO=$(awk -v c="$C_CPU" -v f="$F_CPU" 'BEGIN { if (f > 0) printf "%.3f", c / f; else print "inf" }')
echo "castellan/redis CPU per delivery ratio: $RATIO"
echo "castellan/floor CPU per delivery ratio: $FLOOR_RATIO"
if [ "${TLS:-0}" = "1" ]; then
  T_CPU=$(value "$WORK/castellan-tls.result" cpu_us_per_delivery)
  T_LOST=$(value "$WORK/castellan-tls.result" lost)
  [ -n "$T_CPU" ] || { echo "fanout: the TLS run did not finish" >&2; exit 1; }
  echo "castellan TLS/plain CPU per delivery ratio: $(awk -v t="$T_CPU" -v c="$C_CPU" 'BEGIN { if (c > 0) printf "%.3f", t / c; else print "inf" }')"
  echo "lost relays over TLS: $T_LOST"
fi
echo "lost relays: $C_LOST"
[ "$C_LOST" = "0" ]
