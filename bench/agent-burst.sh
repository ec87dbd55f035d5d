#!/usr/bin/env bash
# Connect burst: AGENTS agents (one loopback address each, seeded as known machines) connect to
# castellan in one burst, as a farm does when castellan restarts; prints how long until the last
# one was registered (castellan logs "CCastellanDispatch Connected" for each; the script asks for
# the logs with "flush" on castellan's console every 100 ms and counts them). Loopback only;
# stops by itself.
#   bench/agent-burst.sh          (AGENTS=3000 by default; goal: all registered within 3 s)
#   TLS=1 bench/agent-burst.sh    the agents connect over TLS (castellan requires it); the
#                                 handshakes of this one client process count in the time
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/load-average.sh
BUILD_DIR=${BUILD_DIR:-build}
AGENTS=${AGENTS:-3000}
BIN=$PWD/$BUILD_DIR/bin
for p in castellan castellan_demo_setup registrar; do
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
python3 - "$APORT" "$AGENTS" "$WORK" "${TLS:-0}" <<'PY'
import errno, glob, os, select, socket, ssl, sys, time
port, count, work, tls = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] == "1"
context = None
if tls:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(os.path.join(work, "tls", "farm-ca.pem"))
console = os.fdopen(3, "w")

def address(i):
    host = i + 2  # 127.0.0.2 upwards, as the seeded machines
    return "127.%d.%d.%d" % ((host >> 16) & 255, (host >> 8) & 255, host & 255)

def registered():
    console.write("flush\n")
    console.flush()
    time.sleep(0.1)
    n = 0
    for name in glob.glob(os.path.join(work, "castellan", "castellan*.log")):
        with open(name, errors="replace") as f:
            n += f.read().count("CCastellanDispatch Connected")
    return n

socks = []
start = time.monotonic()
for i in range(count):
    s = socket.socket()
    s.bind((address(i), 0))
    s.setblocking(False)
    err = s.connect_ex(("127.0.0.1", port))
    if err not in (0, errno.EINPROGRESS):
        print("agent-burst: connect %d failed: %s" % (i, errno.errorcode.get(err, err)))
        sys.exit(1)
    if context is not None:
        s = context.wrap_socket(s, server_hostname="127.0.0.1", do_handshake_on_connect=False)
        try:  # the hello at once, as an agent sends it when its connect completes
            s.do_handshake()
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError, OSError):
            pass
    socks.append(s)
issued = time.monotonic() - start
if context is not None:
    # Every handshake advances as its socket is ready; none waits for another.
    pending = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN | select.POLLOUT)
    while pending and time.monotonic() < start + 30:
        for fd, _ in poller.poll(100):
            s = pending.get(fd)
            if s is None:
                continue
            try:
                s.do_handshake()
            except ssl.SSLWantReadError:
                poller.modify(fd, select.POLLIN)
                continue
            except ssl.SSLWantWriteError:
                poller.modify(fd, select.POLLOUT)
                continue
            except OSError as e:
                if e.errno in (errno.EAGAIN, errno.ENOTCONN, errno.EINPROGRESS):
                    continue
                print("agent-burst: TLS handshake failed: %s" % e)
                sys.exit(1)
            poller.unregister(fd)
            del pending[fd]
    print("agent-burst: %d TLS handshakes done by %.2f s" % (count - len(pending), time.monotonic() - start))
done, last = 0, 0.0
while time.monotonic() < start + 30:
    done = registered()
    last = time.monotonic() - start
    if done >= count:
        break
print("agent-burst: %d agents connecting in one burst%s: connects issued in %.2f s, %d registered, all by %.2f s"
      % (count, " over TLS" if tls else "", issued, done, last))
print("RESULT agents=%d registered=%d last_s=%.2f" % (count, done, last))
for s in socks:
    s.close()
sys.exit(0 if done >= count and last <= 3.0 else 1)
PY
STATUS=$?
set -e
bench_load_line end
exit $STATUS
