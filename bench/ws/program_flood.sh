#!/usr/bin/env bash
# The flood against the program itself: build/server/TestServer (offscreen) in a network
# namespace of its own (its ports are fixed; there they are free and only loopback
# exists), 200 clients each writing a 2,000-byte one-word text every 0.5 s, a new client
# every 0.25 s; then SIGTERM during the flood. Prints the greeting times, the main
# thread's share of a core and how the program ended.
#
#   bench/ws/program_flood.sh [seconds=20] [build folder=build]
set -euo pipefail
seconds="${1:-20}"
build="${2:-build}"
here="$(cd "$(dirname "$0")/../.." && pwd)"
exe="${TESTSERVER:-$here/$build/server/TestServer}"  # TESTSERVER: another build of the program
client="$here/$build/bench/ws/ws_flood"
[ -x "$exe" ] && [ -x "$client" ] || { echo "build TestServer and ws_flood first" >&2; exit 2; }

exec unshare -rn bash -s "$exe" "$client" "$seconds" <<'INNER'
set -uo pipefail
exe="$1"; client="$2"; seconds="$3"
ip link set lo up
log="$(mktemp)"
"$exe" -platform offscreen >"$log" 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  grep -q "WebSocket ws://" "$log" && break
  sleep 0.05
done
grep "WebSocket ws://" "$log" || { echo "the program did not start:"; cat "$log"; kill "$pid"; exit 1; }
"$client" --port 5420 --clients 200 --bytes 2000 --period 500 --seconds "$seconds" --pid "$pid" --term
wait "$pid"
rc=$?
echo "exit code $rc"
if grep -q "did not end within" "$log"; then
  echo "ended by the watchdog:"; grep "did not end within" "$log"
else
  echo "ended on the normal path"
fi
rm -f "$log"
INNER
