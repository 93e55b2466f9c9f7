#!/usr/bin/env bash
# Installs what is missing, builds in Release and starts the server.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/setup build-release
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTS_BENCH=OFF >/dev/null
cmake --build build-release -j "$(nproc)"
EXE=build-release/server/TestServer
ARGS=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then ARGS+=(-platform offscreen); fi
exec "$EXE" "${ARGS[@]}" "$@"
