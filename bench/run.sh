#!/usr/bin/env bash
# Builds vxmend in Release and times it on generated models against the I/O
# floor. Options go to bench/bench.py, for example:
#   bench/run.sh                 workloads A, B and C, 5 runs each
#   bench/run.sh --runs 9        more runs
#   bench/run.sh --smoke         workload C, one run (for CI)
#   bench/run.sh --workloads A,C --keep --work-dir /var/tmp
#   bench/run.sh --workloads M100K,M1M --growth --runs 3   models for -m, and the growth table
#   bench/run.sh --workloads A,B --runs 21 --vs OLD/vxmend   paired with the binary before a change
#   bench/run.sh --workloads A --vs OLD/vxmend --pin 0        the same on one processor
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

. bench/build_release.sh
# The floor program is not part of the product, so it is built here, not by CMake.
"${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -o "$build/io_floor" bench/io_floor.cc
"${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -pthread -o "$build/io_floor_parallel" \
  bench/io_floor_parallel.cc

exec python3 bench/bench.py --vxmend "$build/vxmend" --floor "$build/io_floor" \
  --parallel-floor "$build/io_floor_parallel" "$@"
