#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# With CI=true it also runs the sanitizer build and the short fuzzing runs.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
JOBS="$(nproc)"

scripts/setup build

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)

if [ "${CI:-}" = "true" ] || [ "${TS_SANITIZE:-}" = "1" ]; then
  echo "== sanitizer build (address, undefined)"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=ON -DTS_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$JOBS"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -LE no-sanitize)
fi

if [ "${CI:-}" = "true" ] || [ "${TS_FUZZ:-}" = "1" ]; then
  if [ -x scripts/fuzz ]; then
    echo "== fuzzing"
    scripts/fuzz
  fi
fi
echo "test.sh: all tests passed"
