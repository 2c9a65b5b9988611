#!/usr/bin/env bash
# Runs the test programs of a test build under valgrind memcheck, the vxmend
# runs they start included (--trace-children): an invalid read or write, a
# jump on an uninitialised value or a leak, in a test or in the tool, fails.
# The tests are cut into shards that run side by side, one per core.
#
#   tests/memcheck.sh [BUILD_DIR]      (default: build, as the README builds it)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
command -v valgrind >/dev/null || { echo "missing: valgrind (apt-get install valgrind)" >&2; exit 1; }
programs=("$build/vxmend_tests" "$build/fuzz/vxmend_fuzz_replay")
for p in "${programs[@]}"; do
  [ -x "$p" ] || { echo "missing $p: build with -DVXMEND_TESTS=ON first" >&2; exit 1; }
done

# Absolute: the tests start the tool in directories of their own.
logs=$(cd "$build" && pwd)/memcheck
rm -rf "$logs"
mkdir -p "$logs"
jobs=$(nproc)
shards=$((jobs * 3))  # more shards than cores, so that the long tests even out

run_shard() {
  local program=$1 index=$2 shards=$3 logs=$4
  local name
  name=$(basename "$program")-$index
  # A child's report goes to its own log; the exit code says whether there was one.
  if ! GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$index \
      valgrind -q --error-exitcode=97 --trace-children=yes --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --vgdb=no --log-file="$logs/$name.%p.valgrind" \
      "$program" > "$logs/$name.out" 2>&1; then
    echo "FAILED: $name (see $logs/$name.*)" >&2
    return 1
  fi
}
export -f run_shard

for p in "${programs[@]}"; do
  for ((i = 0; i < shards; ++i)); do echo "$p $i"; done
done | xargs -P "$jobs" -n 2 bash -c 'run_shard "$1" "$2" '"$shards"' '"$logs"'' _ || {
  # Whatever valgrind said, and the tests that failed.
  find "$logs" -name '*.valgrind' -size +0 -exec cat {} + | head -n 200
  grep -h '^\[  FAILED  \]' "$logs"/*.out | sort -u
  exit 1
}
echo "memcheck: no error in $(cat "$logs"/*.out | grep -c '^\[       OK \]') tests"
