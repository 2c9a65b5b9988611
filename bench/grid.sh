#!/usr/bin/env bash
# What the de-duplication and the matching cost on the shapes that crowd a
# grid (bench/grid_bench.cc): 200,000 points packed inside one cell of the
# usual width, 100,000 far or infinite points, 100,000 far records.
#   bench/grid.sh [SCALE]      (default 1)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build=build-bench
# At most 8 compile jobs: the machine may be shared.
jobs="$(nproc)"; [ "$jobs" -le 8 ] || jobs=8
mkdir -p "$build"
log="$build/bench-build.log"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVXMEND_TESTS=OFF &&
       cmake --build "$build" -j"$jobs"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "bench: building vxmend failed (full log: $log)" >&2
  exit 1
fi
"${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -Iinclude -Isrc -I"$build/generated" \
  -o "$build/grid_bench" bench/grid_bench.cc "$build/libvxmend_core.a" -lpthread
"$build/grid_bench" "${1:-1}"
