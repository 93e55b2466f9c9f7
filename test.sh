#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
# With CI=true it also runs the AddressSanitizer/UBSan build, the ThreadSanitizer run of
# the threaded parts and the short fuzzing runs (TS_SANITIZE=1, TS_TSAN=1, TS_FUZZ=1 one each).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
JOBS="$(nproc)"

scripts/setup build

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$JOBS"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 300)

if [ "${CI:-}" = "true" ] || [ "${TS_SANITIZE:-}" = "1" ]; then
  echo "== sanitizer build (address, undefined)"
  scripts/setup build-asan
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_SANITIZE=ON -DTS_BENCH=OFF >/dev/null
  cmake --build build-asan -j "$JOBS"
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 600 -LE no-sanitize)
fi

if [ "${CI:-}" = "true" ] || [ "${TS_TSAN:-}" = "1" ]; then
  # ThreadSanitizer on the parts where threads meet: the log transport and its facade,
  # the logger registry, the main-thread hand-off, the message bus, the JSON front end,
  # the REST framework (I/O threads and workers), the file and database services over it,
  # the WebSocket server (the Qt main thread with its clients) and the window with the
  # REST and WebSocket servers behind it.
  echo "== thread sanitizer build"
  TSAN_TESTS=(
    b1/b1_test_transport
    b1/b1_test_cloudlog
    b1/b1_test_logtest
    b1/b1_test_logtest_wire
    b1/b1_test_startup
    b1/b1_test_xthread
    b1/b1_test_watch
    b1/b1_test_logcmd
    b1/b1_test_threadend
    b1/b1_test_flood
    b1/b1_test_readmostly
    platform/platform_test_mainthread
    platform/platform_test_messagebus
    xjson/xjson_test_xj
    server/server_test_db
    xjson/xjson_test_ao
    server/server_test_fileservicetypes
    server/server_test_fileservice_ops
    server/server_test_fileservice_http
    server/server_test_dbservice
    xjson/xjson_test_ajo
    rest/rest_test_rest_http
    rest/rest_test_rest_edges
    rest/rest_test_rest_openapi
    rest/rest_test_rest_client
    rest/rest_test_rest_sigpipe
    server/server_test_ws_server
    server/server_test_ws_rawpeer
    server/server_test_ws_tls
    server/server_test_ws_shared
    ui/ui_test_mainloop
    ui/ui_test_chat
    ui/ui_test_chatcrowd
    ui/ui_test_wsflood
    ui/ui_test_propertyview
    ui/ui_test_serverform
    ui/ui_test_trayitem
  )
  scripts/setup build-tsan
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTS_TSAN=ON -DTS_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$JOBS" --target "${TSAN_TESTS[@]##*/}"
  for t in "${TSAN_TESTS[@]}"; do
    if [[ "$t" == server/server_test_ws_* ]]; then
      # The WebSocket server runs Qt threads of its own: Qt's suppressions, as for the
      # window tests.
      TSAN_OPTIONS="suppressions=$PWD/tests/ui/tsan.supp halt_on_error=1" build-tsan/tests/"$t" --gtest_brief=1
    elif [[ "$t" == ui/* ]]; then
      # The window tests: Qt's suppressions (tests/ui/tsan.supp), screenshots into their
      # build folder, as under ctest.
      supp="$PWD/tests/ui/tsan.supp"
      (cd build-tsan/tests/ui && TSAN_OPTIONS="suppressions=$supp halt_on_error=1" ./"${t##*/}" --gtest_brief=1)
    else
      TSAN_OPTIONS="suppressions=$PWD/tests/b1/tsan.supp halt_on_error=1" build-tsan/tests/"$t" --gtest_brief=1
    fi
  done
fi

if [ "${CI:-}" = "true" ] || [ "${TS_FUZZ:-}" = "1" ]; then
  if [ -x scripts/fuzz ]; then
    echo "== fuzzing"
    scripts/fuzz
  fi
fi
echo "test.sh: all tests passed"
