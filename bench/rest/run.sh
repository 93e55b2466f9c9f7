#!/usr/bin/env bash
# REST benchmark: wrk POSTs {"aPath": ...} to the small ToURL operation (routing, JSON
# binding, the operation, the JSON answer) of
#   ours      the REST server (tXDServer) with no log connection
#   ours+log  the same with its logger connected to a local log server, as in the
#             program: a "ManagerCreate" object dump and a "GUID from xd server" record
#             for every request
#   peer      cpp-httplib with nlohmann::json doing the same parse/replace/answer
#             (bench/rest/peer_httplib.cpp, built here from Debian's packages; not a
#             dependency of the project)
#   nginx     nginx-light answering the same body fixed (the ceiling)
# each on a loopback port of its own, in interleaved rounds (the order rotates each
# round); prints the median requests/s of each, the ratios (for the logger also the
# median of each round's own ratio, the two runs having met like load), the machine's
# load, and
# the REST server's memory before and after a million requests.
#   BENCH_SECONDS  length of each run (default 5)    BENCH_ROUNDS  rounds (default 5)
#   BENCH_CONNS    connections (default 64)          BENCH_THREADS wrk threads (default 4)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
SECS="${BENCH_SECONDS:-5}"
ROUNDS="${BENCH_ROUNDS:-5}"
CONNS="${BENCH_CONNS:-64}"
THREADS="${BENCH_THREADS:-4}"
source "$ROOT/bench/lib.sh"

bench_install_tools
bench_install_packages libcpp-httplib-dev nlohmann-json3-dev
cmake --build "$BUILD" --target rest_bench_server rest_log_sink >/dev/null
PEER="$BUILD/bench/rest/peer_httplib"
if [ ! -x "$PEER" ] || [ "$ROOT/bench/rest/peer_httplib.cpp" -nt "$PEER" ]; then
  # shellcheck disable=SC2046
  g++ -std=c++17 -O2 -o "$PEER" "$ROOT/bench/rest/peer_httplib.cpp" $(pkg-config --cflags --libs cpp-httplib) -pthread
fi

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for fd in 3 4 5 6; do eval "exec $fd>&-" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Each server's standard input is a pipe that ends it when closed; it prints its port,
# which lands in PORT (and its process id in PID).
start() {  # name fd command...
  local name="$1" fd="$2"; shift 2
  mkfifo "$WORK/$name.in"
  # The other servers' pipes stay closed in it: a pipe ends its server only once no
  # process holds it open any more.
  "$@" <"$WORK/$name.in" >"$WORK/$name.port" 2>"$WORK/$name.log" 3>&- 4>&- 5>&- 6>&- &
  PIDS+=($!)
  eval "exec $fd>\"$WORK/$name.in\""
  PID=$!
  for _ in $(seq 100); do [ -s "$WORK/$name.port" ] && break; sleep 0.1; done
  PORT="$(head -1 "$WORK/$name.port")"
}
start sink 3 "$BUILD/bench/rest/rest_log_sink"; SINK_PORT="$PORT"; SINK_PID="$PID"
start ours 4 "$BUILD/bench/rest/rest_bench_server" 0; OURS_PORT="$PORT"; OURS_PID="$PID"
start ourslog 5 "$BUILD/bench/rest/rest_bench_server" 0 "$SINK_PORT"; LOG_PORT="$PORT"; LOG_PID="$PID"
start peer 6 "$PEER" "$CONNS"; PEER_PORT="$PORT"

BODY='{"value":"C:/dir/f.txt"}'
NGINX_PORT="$(bench_free_port)"
bench_start_nginx "$WORK/nginx" "$NGINX_PORT" 3>&- 4>&- 5>&- 6>&- "    location / {
      default_type application/json;
      add_header Access-Control-Allow-Origin *;
      return 200 '$BODY';
    }"

REQUEST='{"aPath":"C:\\dir\\f.txt"}'
bench_post_script "$WORK/post.lua" "$REQUEST"
declare -A URL=(
  [ours]="http://127.0.0.1:$OURS_PORT/bench/Bench/ToURL"
  [ours+log]="http://127.0.0.1:$LOG_PORT/bench/Bench/ToURL"
  [peer]="http://127.0.0.1:$PEER_PORT/bench/Bench/ToURL"
  [nginx]="http://127.0.0.1:$NGINX_PORT/bench/Bench/ToURL"
)
NAMES=(ours ours+log peer nginx)
for n in "${NAMES[@]}"; do
  a="$(curl -s -X POST -H 'Content-Type: application/json' --data "$REQUEST" "${URL[$n]}")"
  printf '%-9s answer: %s\n' "$n" "$a"
  [ "$a" = "$BODY" ] || { echo "bench: $n answers otherwise" >&2; exit 1; }
done

run_wrk() { bench_wrk "$THREADS" "$CONNS" "${2:-$SECS}" "$1" "$WORK/post.lua"; }
RSS0="$(bench_rss_kb "$OURS_PID")"
for n in "${NAMES[@]}"; do run_wrk "${URL[$n]}" 1 >/dev/null; done  # warm-up
RSS1="$(bench_rss_kb "$OURS_PID")"
LOAD_START="$(bench_load)"

declare -A RATES
PAIRED=""  # each round's own ours+log / ours
served=0
for ((r = 0; r < ROUNDS; r++)); do
  line="round $((r + 1)):"
  declare -A THIS=()
  for ((k = 0; k < ${#NAMES[@]}; k++)); do
    n="${NAMES[$(((k + r) % ${#NAMES[@]}))]}"
    read -r rps total <<<"$(run_wrk "${URL[$n]}")"
    RATES[$n]="${RATES[$n]:-} $rps"
    THIS[$n]="$rps"
    [ "$n" = ours ] && served=$((served + total))
    line="$line $n $rps"
  done
  PAIRED="$PAIRED $(bench_ratio "${THIS[ours+log]}" "${THIS[ours]}")"
  echo "$line  log/no log $(bench_ratio "${THIS[ours+log]}" "${THIS[ours]}")  (load $(cut -d' ' -f1 /proc/loadavg))"
done
LOAD_END="$(bench_load)"

# Memory over a million requests: keep going until a million have been served.
while [ "$served" -lt 1000000 ]; do
  read -r _ more <<<"$(run_wrk "${URL[ours]}" 10)"
  served=$((served + more))
done
RSS2="$(bench_rss_kb "$OURS_PID")"
HWM="$(bench_hwm_kb "$OURS_PID")"

# Every record of the logged server accounted for: it ends first (its queue sent), then
# the log server, which prints what it received.
exec 5>&-
wait "$LOG_PID" 2>/dev/null || true
read -r _ DROPPED _ LOG_REQUESTS <<<"$(grep "^dropped " "$WORK/ourslog.log" || echo "dropped ? requests 0")"
exec 3>&-
wait "$SINK_PID" 2>/dev/null || true
RECEIVED="$(sed -n 2p "$WORK/sink.port")"

declare -A MED
for n in "${NAMES[@]}"; do
  # shellcheck disable=SC2086
  MED[$n]="$(bench_median ${RATES[$n]})"
done
echo "machine: $LOAD_START at the start, $LOAD_END at the end"
echo "wrk -t$THREADS -c$CONNS, $ROUNDS interleaved rounds of ${SECS}s, medians:"
printf "  ours (ToURL, no log connection): %10.0f requests/s\n" "${MED[ours]}"
printf "  ours, logger connected:          %10.0f requests/s\n" "${MED[ours+log]}"
printf "  peer (cpp-httplib + nlohmann):   %10.0f requests/s\n" "${MED[peer]}"
printf "  nginx-light (fixed body):        %10.0f requests/s\n" "${MED[nginx]}"
echo   "  ratio ours/peer:       $(bench_ratio "${MED[ours]}" "${MED[peer]}") (goal >= 1.0)"
echo   "  ratio ours/nginx:      $(bench_ratio "${MED[ours]}" "${MED[nginx]}") (stretch >= 0.35)"
echo   "  ratio log/no log:      $(bench_ratio "${MED[ours+log]}" "${MED[ours]}") (goal >= 0.9)"
# shellcheck disable=SC2086
echo   "  the rounds' own log/no log, median: $(bench_median $PAIRED) (of:$PAIRED)"
# Two records per operation; the log server also has the few of the logged server's
# start and end.
echo   "  log records: $((2 * LOG_REQUESTS)) sent by ${LOG_REQUESTS} operations, ${RECEIVED} received by the log server (other records $((RECEIVED - 2 * LOG_REQUESTS + DROPPED))), ${DROPPED} dropped at the queue limit"
[ "$DROPPED" = 0 ] || echo "  (records were dropped: the logger side sent more than its connection carried)"
echo   "  REST server memory:    ${RSS0} kB at start, ${RSS1} kB after warm-up, ${RSS2} kB after ${served} requests (peak ${HWM} kB)"
