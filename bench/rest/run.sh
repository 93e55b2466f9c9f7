#!/usr/bin/env bash
# REST benchmark: wrk against the REST server (tXDServer, a small operation through
# routing, JSON binding, a worker and the JSON answer) and, in the same run, against
# nginx-light answering the same small JSON body; both on loopback ports of their own.
# Prints requests/s of both, the ratio, and the server's memory before and after about
# a million requests. Installs wrk and nginx-light itself (nginx is never started as a
# system service: it runs here with a private config).
#   BENCH_SECONDS  length of each measured run (default 10)
#   BENCH_CONNS    connections (default 64), BENCH_THREADS wrk threads (default 4)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
SECS="${BENCH_SECONDS:-10}"
CONNS="${BENCH_CONNS:-64}"
THREADS="${BENCH_THREADS:-4}"
source "$ROOT/bench/lib.sh"

bench_install_tools
cmake --build "$BUILD" --target rest_bench_server >/dev/null

WORK="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  exec 3>&- 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The REST server: its standard input is a pipe that ends it when closed.
mkfifo "$WORK/in"
"$BUILD/bench/rest/rest_bench_server" 0 <"$WORK/in" >"$WORK/port" 2>"$WORK/server.log" &
SERVER_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
REST_PORT="$(head -1 "$WORK/port")"

BODY='{"value":"C:/dir/f.txt"}'
NGINX_PORT="$(bench_free_port)"
bench_start_nginx "$WORK/nginx" "$NGINX_PORT" "    location / {
      default_type application/json;
      add_header Access-Control-Allow-Origin *;
      return 200 '$BODY';
    }"

REQUEST='{"aPath":"C:\\dir\\f.txt"}'
bench_post_script "$WORK/post.lua" "$REQUEST"
echo "REST answer:  $(curl -s -X POST -H 'Content-Type: application/json' --data "$REQUEST" "http://127.0.0.1:$REST_PORT/bench/Bench/ToURL")"
echo "nginx answer: $(curl -s -X POST --data x "http://127.0.0.1:$NGINX_PORT/bench/Bench/ToURL")"

run_wrk() { bench_wrk "$THREADS" "$CONNS" "${2:-$SECS}" "$1" "$WORK/post.lua"; }

REST_URL="http://127.0.0.1:$REST_PORT/bench/Bench/ToURL"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/bench/Bench/ToURL"
RSS0="$(bench_rss_kb "$SERVER_PID")"
run_wrk "$REST_URL" 2 >/dev/null            # warm-up
RSS1="$(bench_rss_kb "$SERVER_PID")"
out="$(run_wrk "$NGINX_URL")"; read -r NGINX_RPS _ <<<"$out"
out="$(run_wrk "$REST_URL")"; read -r REST_RPS REST_TOTAL <<<"$out"
# Memory over a million requests: keep going until a million have been served.
served="$REST_TOTAL"
while [ "$served" -lt 1000000 ]; do
  out="$(run_wrk "$REST_URL")"; read -r _ more <<<"$out"
  served=$((served + more))
done
RSS2="$(bench_rss_kb "$SERVER_PID")"

ratio="$(awk -v a="$REST_RPS" -v b="$NGINX_RPS" 'BEGIN { printf "%.2f", a / b }')"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$THREADS -c$CONNS -d${SECS}s, POST JSON"
printf "REST server (ToURL):  %12.0f requests/s\n" "$REST_RPS"
printf "nginx-light (fixed):  %12.0f requests/s\n" "$NGINX_RPS"
echo   "ratio REST/nginx:     $ratio (goal >= 0.5)"
echo   "REST server memory:   ${RSS0} kB at start, ${RSS1} kB after warm-up, ${RSS2} kB after ${served} more requests"
