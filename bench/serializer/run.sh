#!/usr/bin/env bash
# RTTI JSON serializer benchmark: GSZ().GetJSRaw of a TObjectList of 10k, 100k and 1M
# items against nlohmann::json dumping a DOM of the same items, side by side in one
# run: interleaved rounds, the median time and peak memory of each side, the median of
# each round's own ratio (the goal: at most 1.0), the output's hash and the growth per
# size. Installs the nlohmann-json3-dev header package itself: it is the benchmark's
# peer only, never a dependency of the system. Arguments go to bench_serializer (item
# counts, --repeat R rounds, --only ours|nlohmann for one side alone under a profiler).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"

if [ ! -e /usr/include/nlohmann/json.hpp ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "bench: installing nlohmann-json3-dev"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nlohmann-json3-dev >/dev/null
  # The bench target is made only where the header is found: look again.
  cmake -S "$ROOT" -B "$BUILD" -UTS_NLOHMANN_JSON_INCLUDE >/dev/null
fi
cmake --build "$BUILD" --target bench_serializer >/dev/null
"$BUILD/bench/bench_serializer" "$@"
