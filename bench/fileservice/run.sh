#!/usr/bin/env bash
# File service benchmark (run by hand, not by ctest): wrk against the file service and,
# in the same run, against nginx-light on loopback:
#   DownloadFile of a 64 MiB file        beside nginx serving the same file
#   ToURL and GetFile (small operations) beside nginx answering a fixed small JSON body
# Prints both rates and the ratios, and the server's memory before and after.
# Usage: bench/fileservice/run.sh [build folder]   (DURATION=5 seconds per run)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD="${1:-build}"
DURATION="${DURATION:-5}"

source bench/lib.sh
bench_install_tools

cmake --build "$BUILD" --target bench_fileserver >/dev/null
WORK="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/root"
chmod 755 "$WORK" "$WORK/root"  # nginx's workers read the files as an unprivileged user
head -c $((64 << 20)) /dev/urandom > "$WORK/root/big.bin"
printf 'small file\n' > "$WORK/root/small.txt"
chmod 644 "$WORK/root/"*

# The file service, on a port it binds itself.
mkfifo "$WORK/in"
"$BUILD/bench/fileservice/bench_fileserver" "$WORK/root" < "$WORK/in" > "$WORK/server.out" 2>&1 &
SERVER_PID=$!
exec 7>"$WORK/in"
for _ in $(seq 100); do grep -q '^port ' "$WORK/server.out" 2>/dev/null && break; sleep 0.05; done
PORT="$(awk '/^port /{print $2}' "$WORK/server.out")"

# nginx on a free loopback port with a private configuration.
NPORT="$(bench_free_port)"
bench_start_nginx "$WORK/nginx" "$NPORT" "    root $WORK/root;
    location = /fixed { default_type application/json; return 200 '{\"value\":\"small\"}'; }"

post_script() {  # body -> lua file
  local f="$WORK/post$RANDOM.lua"
  bench_post_script "$f" "$1"
  echo "$f"
}
rss() { bench_rss_kb "$SERVER_PID"; }
# requests per second of one wrk run: threads connections url [script]
rate() {
  local out
  out="$(bench_wrk "$1" "$2" "$DURATION" "$3" "${4:-}")"
  echo "${out%% *}"
}

BASE="http://127.0.0.1:$PORT/bench/FileService"
NGX="http://127.0.0.1:$NPORT"
rss_before="$(rss)"

dl_ours="$(rate 2 4 "$BASE/DownloadFile" "$(post_script '{"aPath":"big.bin"}')")"
dl_ngx="$(rate 2 4 "$NGX/big.bin")"
tourl_ours="$(rate 4 64 "$BASE/ToURL" "$(post_script '{"aPath":"/srv/x/y.txt"}')")"
getfile_ours="$(rate 4 64 "$BASE/GetFile" "$(post_script '{"aPath":"small.txt"}')")"
fixed_ngx="$(rate 4 64 "$NGX/fixed" "$(post_script '{"aPath":"small.txt"}')")"

rss_after="$(rss)"
/usr/bin/python3 - "$dl_ours" "$dl_ngx" "$tourl_ours" "$getfile_ours" "$fixed_ngx" "$rss_before" "$rss_after" <<'PY'
import sys
dl_ours, dl_ngx, tourl, getfile, fixed = map(float, sys.argv[1:6])
before, after = int(sys.argv[6]), int(sys.argv[7])
mib = 64
print("file service benchmark (wrk, loopback)")
print(f"  DownloadFile 64 MiB : {dl_ours * mib:9.0f} MiB/s   nginx {dl_ngx * mib:9.0f} MiB/s   ratio {dl_ours / dl_ngx:.2f} (goal 0.9)")
print(f"  ToURL               : {tourl:9.0f} req/s   nginx fixed answer {fixed:9.0f} req/s   ratio {tourl / fixed:.2f} (goal 0.5)")
print(f"  GetFile             : {getfile:9.0f} req/s   nginx fixed answer {fixed:9.0f} req/s   ratio {getfile / fixed:.2f} (goal 0.5)")
print(f"  server memory (RSS) : {before} KiB before, {after} KiB after")
PY
