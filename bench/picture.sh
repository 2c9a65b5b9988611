#!/usr/bin/env bash
# What -p costs: the picture's own time and size from 4,095 to a million
# vertices (bench/picture_bench.cc), then whole runs of vxmend on the
# benchmark's workload A (4,095 vertices, CAT 32 MiB) with and without -p,
# -i and -c, in turns, each -c run on a fresh copy of the model.
#   bench/picture.sh [RUNS]      (default 15 runs of each command)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
runs="${1:-15}"

. bench/build_release.sh
"${CXX:-c++}" -std=c++17 -O2 -Wall -Wextra -Iinclude -Isrc -I"$build/generated" \
  -o "$build/picture_bench" bench/picture_bench.cc "$build/libvxmend_core.a" -lpthread

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "The picture alone (median of 5 runs; the write replaces the last run's picture, flushed):"
"$build/picture_bench" "$work" 5
echo
python3 bench/gen_model.py "$work/model" bench01 --vertices 4095 --records 4095 --no-heading \
  --xpr-size 4M --cat-size 32M --seed 11 >/dev/null
python3 - "$build/vxmend" "$work" "$runs" <<'PY'
import os, shutil, statistics, subprocess, sys, time
vxmend, work, runs = os.path.abspath(sys.argv[1]), sys.argv[2], int(sys.argv[3])
model = os.path.join(work, "model")
def one(args, fresh):
    where = model
    if fresh:
        where = os.path.join(work, "copy")
        shutil.rmtree(where, ignore_errors=True)
        shutil.copytree(model, where)
        os.sync()
    start = time.perf_counter()
    r = subprocess.run([vxmend] + args + ["bench01"], cwd=where, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    took = (time.perf_counter() - start) * 1000
    if r.returncode != 0:
        sys.exit("vxmend %s ended %d" % (" ".join(args), r.returncode))
    return took
print("Whole runs on 4,095 vertices, CAT 32 MiB (%d runs each, in turns; ms):" % runs)
print("%-6s %10s %10s %14s %18s" % ("run", "plain", "with -p", "median ratio", "-p adds (median)"))
for mode, fresh in (("-i", False), ("-c", True)):
    plain, drawn, ratios = [], [], []
    one([mode], fresh); one([mode, "-p"], fresh)  # warm the cache
    for k in range(runs):
        order = [False, True] if k % 2 == 0 else [True, False]
        got = {}
        for picture in order:
            got[picture] = one([mode] + (["-p"] if picture else []), fresh)
        plain.append(got[False]); drawn.append(got[True]); ratios.append(got[True] / got[False])
    p, d = statistics.median(plain), statistics.median(drawn)
    print("%-6s %10.2f %10.2f %14.3f %17.1f%%" % (mode, p, d, statistics.median(ratios),
                                                  (statistics.median(ratios) - 1) * 100))
PY
