#!/usr/bin/env bash
# Prints why each test that skipped in the last ctest run of BUILD skipped,
# and the cases of a test that did not run there: ctest itself lists a
# skipped test with no more than "Skipped". The reasons come from the
# tests' own output, which ctest keeps in BUILD/Testing/Temporary.
#
#   tests/skip_reasons.sh BUILD
set -euo pipefail
build="${1:?usage: tests/skip_reasons.sh BUILD}"
log="$build/Testing/Temporary/LastTest.log"
[ -f "$log" ] || { echo "no test log in $build: run ctest --test-dir $build first" >&2; exit 1; }
# A skipped test's output holds "FILE:LINE: Skipped", its reason on the
# lines after, then "[  SKIPPED ] NAME". Output from wine ends its lines
# in CR LF.
tr -d '\r' <"$log" | awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; skipping = 0; next }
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
