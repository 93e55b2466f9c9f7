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

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
need=()
command -v wrk >/dev/null 2>&1 || need+=(wrk)
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  echo "bench: installing ${need[*]}"
  # Keep the package from starting a system-wide nginx on port 80.
  added_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    added_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  [ "$added_policy" = 1 ] && $SUDO rm -f /usr/sbin/policy-rc.d
fi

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

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# The REST server: its standard input is a pipe that ends it when closed.
mkfifo "$WORK/in"
"$BUILD/bench/rest/rest_bench_server" 0 <"$WORK/in" >"$WORK/port" 2>"$WORK/server.log" &
SERVER_PID=$!
exec 3>"$WORK/in"
for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.1; done
REST_PORT="$(head -1 "$WORK/port")"

BODY='{"value":"C:/dir/f.txt"}'
NGINX_PORT="$(free_port)"
mkdir -p "$WORK/nginx"
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type application/json;
      add_header Access-Control-Allow-Origin *;
      return 200 '$BODY';
    }
  }
}
CONF
/usr/sbin/nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx/stderr" &
NGINX_PID=$!
sleep 0.5

cat >"$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body   = '{"aPath":"C:\\\\dir\\\\f.txt"}'
wrk.headers["Content-Type"] = "application/json"
LUA

check="$(curl -s -X POST -H 'Content-Type: application/json' --data '{"aPath":"C:\\dir\\f.txt"}' "http://127.0.0.1:$REST_PORT/bench/Bench/ToURL")"
echo "REST answer:  $check"
echo "nginx answer: $(curl -s -X POST --data x "http://127.0.0.1:$NGINX_PORT/bench/Bench/ToURL")"

run_wrk() {  # url -> "requests/s total"
  wrk -t"$THREADS" -c"$CONNS" -d"${2:-$SECS}s" -s "$WORK/post.lua" "$1" >"$WORK/wrk.out" 2>&1
  local rps total
  rps="$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.out")"
  total="$(awk '/requests in/ {print $1}' "$WORK/wrk.out")"
  local errs; errs="$(grep -E 'Non-2xx|Socket errors' "$WORK/wrk.out" || true)"
  [ -n "$errs" ] && echo "  wrk: $errs" >&2
  echo "$rps $total"
}

REST_URL="http://127.0.0.1:$REST_PORT/bench/Bench/ToURL"
NGINX_URL="http://127.0.0.1:$NGINX_PORT/bench/Bench/ToURL"
RSS0="$(rss_kb "$SERVER_PID")"
run_wrk "$REST_URL" 2 >/dev/null            # warm-up
RSS1="$(rss_kb "$SERVER_PID")"
read -r NGINX_RPS _ < <(run_wrk "$NGINX_URL")
read -r REST_RPS REST_TOTAL < <(run_wrk "$REST_URL")
# Memory over a million requests: keep going until a million have been served.
served="$REST_TOTAL"
while [ "$served" -lt 1000000 ]; do
  read -r _ more < <(run_wrk "$REST_URL")
  served=$((served + more))
done
RSS2="$(rss_kb "$SERVER_PID")"

ratio="$(awk -v a="$REST_RPS" -v b="$NGINX_RPS" 'BEGIN { printf "%.2f", a / b }')"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$THREADS -c$CONNS -d${SECS}s, POST JSON"
printf "REST server (ToURL):  %12.0f requests/s\n" "$REST_RPS"
printf "nginx-light (fixed):  %12.0f requests/s\n" "$NGINX_RPS"
echo   "ratio REST/nginx:     $ratio (goal >= 0.5)"
echo   "REST server memory:   ${RSS0} kB at start, ${RSS1} kB after warm-up, ${RSS2} kB after ${served} more requests"
