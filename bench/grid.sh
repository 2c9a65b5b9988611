#!/usr/bin/env bash
# What the de-duplication and the matching cost on the shapes that crowd a
# grid (bench/grid_bench.cc): 200,000 points packed inside one cell of the
# usual width, 100,000 far or infinite points, 100,000 far records.
#   bench/grid.sh [SCALE]      (default 1)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
. bench/build_release.sh
"${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -Iinclude -Isrc -I"$build/generated" \
  -o "$build/grid_bench" bench/grid_bench.cc "$build/libvxmend_core.a" -lpthread
"$build/grid_bench" "${1:-1}"
