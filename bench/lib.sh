# Shared pieces of the HTTP benchmarks; source it from a benchmark script.
#   bench_install_tools              wrk and nginx-light, without starting a system nginx
#   bench_free_port                  a free loopback port
#   bench_rss_kb PID                 resident memory of a process in kB
#   bench_start_nginx DIR PORT BODY  nginx with a private config in DIR listening on PORT;
#                                    BODY is the inside of its http block's server { }; sets
#                                    NGINX_PID
#   bench_post_script FILE BODY      a wrk script that POSTs BODY as JSON
#   bench_wrk T C SECONDS URL [SCRIPT]
#                                    one wrk run; prints "requests/s requests"; ends the
#                                    benchmark when an answer is not 2xx (answers slower
#                                    than BENCH_WRK_TIMEOUT, default 2s, count as errors)
#   bench_install_packages PKG...    Debian packages a benchmark's peer is built from
#                                    (never a dependency of the project)
#   bench_median X...                the median of the numbers given
#   bench_ratio A B                  A / B with two decimals
#   bench_load                       the machine: cores and load averages
#   bench_hwm_kb PID                 peak resident memory of a process in kB

bench_install_packages() {
  local sudo="" need=()
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || need+=("$p"); done
  [ ${#need[@]} -eq 0 ] && return 0
  echo "bench: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}

bench_median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

bench_ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

bench_load() { echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"; }

bench_hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

bench_install_tools() {
  local sudo="" need=()
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  command -v wrk >/dev/null 2>&1 || need+=(wrk)
  [ -x /usr/sbin/nginx ] || need+=(nginx-light)
  [ ${#need[@]} -eq 0 ] && return 0
  echo "bench: installing ${need[*]}"
  # Keep the package from starting a system-wide nginx on port 80.
  local added_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    added_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  if [ "$added_policy" = 1 ]; then $sudo rm -f /usr/sbin/policy-rc.d; fi
}

bench_free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

bench_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

bench_start_nginx() {
  local dir="$1" port="$2" server="$3"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
$server
  }
}
CONF
  /usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" 2>"$dir/stderr" &
  NGINX_PID=$!
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nginx did not start:" >&2; cat "$dir/stderr" >&2
  return 1
}

bench_post_script() {
  local body="${2//\\/\\\\}"  # a Lua string literal: its backslashes doubled
  printf 'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' "'$body'" >"$1"
}

bench_wrk() {
  local t="$1" c="$2" secs="$3" url="$4" script="${5:-}"
  local args=(-t"$t" -c"$c" -d"${secs}s" --timeout "${BENCH_WRK_TIMEOUT:-2s}")
  [ -n "$script" ] && args+=(-s "$script")
  local out
  out="$(wrk "${args[@]}" "$url" 2>&1)"
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "bench: answers other than 2xx from $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  grep -E 'Socket errors' <<<"$out" >&2 || true
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '/requests in/ {print $1}' <<<"$out")"
}
