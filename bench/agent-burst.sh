#!/usr/bin/env bash
# Connect burst: AGENTS agents (one loopback address each, seeded as known machines) connect to
# castellan in one burst, as a farm does when castellan restarts; prints how long until the last
# one was registered (castellan logs "CCastellanDispatch Connected" for each; the script asks for
# the logs with "flush" on castellan's console every 100 ms and counts them). The connections
# come from zir_agent_burst, THREADS threads each with its share (8 by default), so the client's
# side of the handshakes does not set the figure. Loopback only; stops by itself.
#   bench/agent-burst.sh          (AGENTS=3000 by default; goal: all registered within 3 s)
#   TLS=1 bench/agent-burst.sh    the agents connect over TLS (castellan requires it)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/load-average.sh
BUILD_DIR=${BUILD_DIR:-build}
AGENTS=${AGENTS:-3000}
BIN=$PWD/$BUILD_DIR/bin
THREADS=${THREADS:-8}
for p in castellan castellan_demo_setup registrar zir_agent_burst; do
  [ -x "$BIN/$p" ] || { echo "agent-burst: $BIN/$p is not built" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zir-burst-XXXXXX")
CASTELLAN_PID=
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$CASTELLAN_PID" ] && kill "$CASTELLAN_PID" 2>/dev/null && wait "$CASTELLAN_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
bench_load_line start

(cd "$WORK" && "$BIN/castellan_demo_setup" --dir "$WORK" --bench-machines "$AGENTS" --bench-accounts 1 \
   --password-file "$WORK/password") >/dev/null
mkdir -p "$WORK/rt"
mkfifo "$WORK/console"
TLS_OPTIONS=()
if [ "${TLS:-0}" = "1" ]; then
  (cd "$WORK" && "$BIN/registrar" tls init --dir "$WORK/tls" --san 127.0.0.1 >/dev/null)
  TLS_OPTIONS=(--tls-cert "$WORK/tls/castellan.pem" --tls-key "$WORK/tls/castellan.key" --require-tls)
fi
(cd "$WORK" && exec env ZIR_RUNTIME_DIR="$WORK/rt" "$BIN/castellan" --headless --console-port 0 --agent-port 0 \
   --stat-port 1 --port-file "$WORK/ports" "${TLS_OPTIONS[@]}" <"$WORK/console" >"$WORK/castellan.out" 2>&1) &
CASTELLAN_PID=$!
exec 3>"$WORK/console"
for ((i = 0; i < 150; i++)); do [ -s "$WORK/ports" ] && break; sleep 0.1; done
APORT=$(sed -n 's/^castellan ports: console=[0-9]* agent=\([0-9]*\)$/\1/p' "$WORK/ports")
[ -n "$APORT" ] || { echo "agent-burst: castellan did not start" >&2; cat "$WORK/castellan.out" >&2; exit 1; }

set +e
python3 - "$APORT" "$AGENTS" "$WORK" "${TLS:-0}" "$BIN/zir_agent_burst" "$THREADS" <<'PY'
import glob, os, subprocess, sys, time
port, count, work, tls, client, threads = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1", sys.argv[5], sys.argv[6]
console = os.fdopen(3, "w")

def registered():
    console.write("flush\n")
    console.flush()
    time.sleep(0.1)
    n = 0
    for name in glob.glob(os.path.join(work, "castellan", "castellan*.log")):
        with open(name, errors="replace") as f:
            n += f.read().count("CCastellanDispatch Connected")
    return n

command = [client, "--port", port, "--agents", str(count), "--threads", threads, "--hold-seconds", "60"]
if tls:
    command += ["--tls-ca", os.path.join(work, "tls", "farm-ca.pem")]
out = open(os.path.join(work, "client.out"), "w")
start = time.monotonic()
burst = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT)
done, last = 0, 0.0
while time.monotonic() < start + 30 and burst.poll() is None:
    done = registered()
    last = time.monotonic() - start
    if done >= count:
        break
burst.terminate()
burst.wait()
out.close()
with open(os.path.join(work, "client.out")) as f:
    sys.stdout.write(f.read())
print("agent-burst: %d agents connecting in one burst%s (%s client threads): %d registered, all by %.2f s"
      % (count, " over TLS" if tls else "", threads, done, last))
print("RESULT agents=%d registered=%d last_s=%.2f" % (count, done, last))
sys.exit(0 if done >= count and last <= 3.0 else 1)
PY
STATUS=$?
set -e
bench_load_line end
exit $STATUS
