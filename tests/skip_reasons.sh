#!/usr/bin/env bash
# Prints why each test that skipped skipped, and the cases of a test that
# did not run there: ctest itself lists a skipped test with no more than
# "Skipped". The reasons come from the tests' own output: the one ctest
# kept for its last run in BUILD/Testing/Temporary, or the test program's
# output in the files given (tests/memcheck.sh's, say).
#
#   tests/skip_reasons.sh BUILD
#   tests/skip_reasons.sh OUTPUT...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: tests/skip_reasons.sh BUILD | OUTPUT..." >&2; exit 2; }
if [ $# -eq 1 ] && [ -d "$1" ]; then
  set -- "$1/Testing/Temporary/LastTest.log"
  [ -f "$1" ] || { echo "no test log $1: run ctest first" >&2; exit 1; }
fi
# A skipped test's output holds "FILE:LINE: Skipped", its reason on the
# lines after, then "[  SKIPPED ] NAME". Output from wine ends its lines
# in CR LF.
cat -- "$@" | tr -d '\r' | awk '
  /^\[ RUN      \] / { name = $4; skipping = 0; next }
  /: Skipped$/ { skipping = 1; reason = ""; next }
  skipping && /^\[  SKIPPED \] / {
    printf "skipped: %s: %s\n", name, reason == "" ? "(it gave no reason)" : reason
    skipped++
    skipping = 0
    next
  }
  skipping { reason = reason == "" ? $0 : reason " " $0; next }
  /^\[   NOTE   \] case / { sub(/^\[   NOTE   \] /, ""); printf "in %s, %s\n", name, $0 }
  END { if (skipped == 0) print "no test skipped" }
'
