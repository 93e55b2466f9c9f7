#!/usr/bin/env bash
# File service benchmark (run by hand, not by ctest): wrk against the file service and,
# in the same run, against nginx-light on loopback, in interleaved rounds (the order
# rotates each round), medians printed with the ratios:
#   DownloadFile of a 64 MiB file at 16 and at 64 connections, beside nginx serving the
#   same file with sendfile
#   ToURL and GetFile (small operations) beside nginx answering a fixed small JSON body
# Then the server's memory over a 1 GiB upload and a 1 GiB download (curl), before,
# after and at its peak.
# Usage: bench/fileservice/run.sh [build folder]
#   DURATION seconds per run (default 5), ROUNDS rounds (default 5), GIB=0 skips the
#   gigabyte
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
BUILD="${1:-build}"
DURATION="${DURATION:-5}"
ROUNDS="${ROUNDS:-5}"
GIB="${GIB:-1}"

source bench/lib.sh
bench_install_tools

cmake --build "$BUILD" --target bench_fileserver >/dev/null
WORK="$(mktemp -d)"
SERVER_PID=""
NGINX_PID=""
cleanup() {
  exec 7>&- 2>/dev/null || true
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

post_script() {  # name body -> lua file
  bench_post_script "$WORK/$1.lua" "$2"
  echo "$WORK/$1.lua"
}
BASE="http://127.0.0.1:$PORT/bench/FileService"
NGX="http://127.0.0.1:$NPORT"
DL="$(post_script dl '{"aPath":"big.bin"}')"
TOURL="$(post_script tourl '{"aPath":"/srv/x/y.txt"}')"
GETFILE="$(post_script getfile '{"aPath":"small.txt"}')"

# The same bytes from both.
cmp <(curl -s -X POST -H 'Content-Type: application/json' --data '{"aPath":"big.bin"}' "$BASE/DownloadFile") \
    "$WORK/root/big.bin" || { echo "bench: DownloadFile answers other bytes" >&2; exit 1; }

# name -> "threads connections url [script]"
declare -A JOB=(
  [dl16]="4 16 $BASE/DownloadFile $DL"
  [dl16-nginx]="4 16 $NGX/big.bin"
  [dl64]="4 64 $BASE/DownloadFile $DL"
  [dl64-nginx]="4 64 $NGX/big.bin"
  [tourl]="4 64 $BASE/ToURL $TOURL"
  [getfile]="4 64 $BASE/GetFile $GETFILE"
  [fixed-nginx]="4 64 $NGX/fixed $GETFILE"
)
NAMES=(dl16 dl16-nginx dl64 dl64-nginx tourl getfile fixed-nginx)
export BENCH_WRK_TIMEOUT=20s  # 64 downloads of 64 MiB at once take more than 2 s each
rss_before="$(bench_rss_kb "$SERVER_PID")"
LOAD_START="$(bench_load)"
declare -A RATES
for ((r = 0; r < ROUNDS; r++)); do
  line="round $((r + 1)):"
  for ((k = 0; k < ${#NAMES[@]}; k++)); do
    n="${NAMES[$(((k + r) % ${#NAMES[@]}))]}"
    # shellcheck disable=SC2086
    read -r rps _ <<<"$(bench_wrk ${JOB[$n]%% *} $(cut -d' ' -f2 <<<"${JOB[$n]}") "$DURATION" $(cut -d' ' -f3- <<<"${JOB[$n]}"))"
    RATES[$n]="${RATES[$n]:-} $rps"
    line="$line $n $rps"
  done
  echo "$line  (load $(cut -d' ' -f1 /proc/loadavg))"
done
LOAD_END="$(bench_load)"
rss_after="$(bench_rss_kb "$SERVER_PID")"
declare -A MED
for n in "${NAMES[@]}"; do
  # shellcheck disable=SC2086
  MED[$n]="$(bench_median ${RATES[$n]})"
done

echo "file service benchmark (wrk, loopback), $ROUNDS interleaved rounds of ${DURATION}s, medians"
echo "machine: $LOAD_START at the start, $LOAD_END at the end"
mibs() { awk -v r="$1" 'BEGIN { printf "%9.0f", r * 64 }'; }
echo "  DownloadFile 64 MiB, 16 connections: $(mibs "${MED[dl16]}") MiB/s   nginx $(mibs "${MED[dl16-nginx]}") MiB/s   ratio $(bench_ratio "${MED[dl16]}" "${MED[dl16-nginx]}") (goal >= 0.9)"
echo "  DownloadFile 64 MiB, 64 connections: $(mibs "${MED[dl64]}") MiB/s   nginx $(mibs "${MED[dl64-nginx]}") MiB/s   ratio $(bench_ratio "${MED[dl64]}" "${MED[dl64-nginx]}") (goal >= 0.9)"
printf "  ToURL:   %9.0f req/s   nginx fixed answer %9.0f req/s   ratio %s\n" "${MED[tourl]}" "${MED[fixed-nginx]}" "$(bench_ratio "${MED[tourl]}" "${MED[fixed-nginx]}")"
printf "  GetFile: %9.0f req/s   nginx fixed answer %9.0f req/s   ratio %s\n" "${MED[getfile]}" "${MED[fixed-nginx]}" "$(bench_ratio "${MED[getfile]}" "${MED[fixed-nginx]}")"
echo "  server memory (RSS): ${rss_before} KiB before, ${rss_after} KiB after the rounds"

if [ "$GIB" != 0 ]; then
  # A gigabyte up and down through the service (curl), memory before, after, at peak.
  truncate -s 1G "$WORK/gig.src"
  before="$(bench_rss_kb "$SERVER_PID")"
  curl -s -f -o /dev/null -X POST -H "Content-Type: application/octet-stream" -T "$WORK/gig.src" \
    "$BASE/Uploadfile?afile=gig.bin"
  rm -f "$WORK/gig.src"
  [ "$(stat -c %s "$WORK/root/gig.bin")" = $((1 << 30)) ] || { echo "bench: the upload is not 1 GiB" >&2; exit 1; }
  up="$(bench_rss_kb "$SERVER_PID")"
  got="$(curl -s -f -X POST -H 'Content-Type: application/json' --data '{"aPath":"gig.bin"}' "$BASE/DownloadFile" | wc -c)"
  [ "$got" = $((1 << 30)) ] || { echo "bench: the download is $got bytes, not 1 GiB" >&2; exit 1; }
  down="$(bench_rss_kb "$SERVER_PID")"
  echo "  1 GiB upload and download: RSS ${before} KiB before, ${up} KiB after the upload, ${down} KiB after the download, peak $(bench_hwm_kb "$SERVER_PID") KiB over the whole run"
fi
