#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the server (REST on port 2002,
# WebSocket on 127.0.0.1:5420, the main window; offscreen without a display). Arguments
# are passed on to the program (see TestServer --help); Ctrl+C ends it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/setup build-release
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target TestServer  # the program and its Swagger UI files
EXE=build-release/server/TestServer
ARGS=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then ARGS+=(-platform offscreen); fi
exec "$EXE" "${ARGS[@]}" "$@"
