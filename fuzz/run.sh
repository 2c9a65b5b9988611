#!/usr/bin/env bash
# Runs fuzz targets built in build-fuzz/ (see CONTRIBUTING.md: Fuzzing), each for SECONDS
# over a fresh copy of its corpus, with its regression inputs as extra seeds, so
# that the committed corpus stays as it is. WORKERS > 1 runs that many fuzzing
# processes per target. Exits non-zero on the first finding (a crash, a leak, a
# sanitizer report, a failed check, a hang of 20 s or more, a run over the
# memory limit), with one worker or several; the input that found it is
# kept in build-fuzz/findings/TARGET/, which starts empty for each run.
#
#   fuzz/run.sh TARGET|all SECONDS [WORKERS]
set -euo pipefail
cd "$(dirname "$0")/.."
# Absolute, since a target may change folder while it runs: libFuzzer writes
# a finding under the artifact prefix from wherever the target then stands.
root=$PWD

[ $# -ge 2 ] || { echo "usage: fuzz/run.sh fuzz_dxf|fuzz_model_info|fuzz_cat_patch|fuzz_run|all SECONDS [WORKERS]" >&2; exit 2; }
targets=$1
seconds=$2
workers=${3:-1}
[ "$targets" = all ] && targets="fuzz_dxf fuzz_model_info fuzz_cat_patch fuzz_run"

for target in $targets; do
  binary=build-fuzz/fuzz/$target
  [ -x "$binary" ] || { echo "missing $binary: build the fuzz targets first (CONTRIBUTING.md: Fuzzing)" >&2; exit 2; }
  work=$root/build-fuzz/work/$target
  findings=$root/build-fuzz/findings/$target
  rm -rf "$work" "$findings"
  mkdir -p "$work/corpus" "$findings"
  cp fuzz/corpus/"$target"/* "$work/corpus/"
  seeds=("$work/corpus")
  [ -d fuzz/regressions/"$target" ] && seeds+=("$root/fuzz/regressions/$target")
  parallel=()
  # Fork mode goes on past a hang or an out-of-memory run unless told not to.
  [ "$workers" -gt 1 ] && parallel=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  echo "-- $target: ${seconds} s, $workers worker(s)"
  if ! "$binary" "${parallel[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
      -print_final_stats=1 -artifact_prefix="$findings/" "${seeds[@]}" > "$work/log" 2>&1; then
    tail -n 80 "$work/log"
    echo "fuzz finding in $target, input kept in $findings/:" >&2
    ls -l "$findings" >&2
    exit 1
  fi
  # Whatever libFuzzer kept (crash-, leak-, timeout-, oom-, slow-unit-) is a
  # finding, however the fuzzer ended.
  if [ -n "$(ls -A "$findings")" ]; then
    tail -n 40 "$work/log"
    echo "fuzz findings in $target (hangs, out of memory or crashes), kept in $findings/:" >&2
    ls -l "$findings" >&2
    exit 1
  fi
  # The closing figures: runs, coverage, corpus size.
  grep -E '^#[0-9]+.*(DONE|cov:)' "$work/log" | tail -n 1
  grep -E '^stat::number_of_executed_units' "$work/log" || true
done
