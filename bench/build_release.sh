# Sourced by the benchmark scripts from the project's root: builds vxmend
# and its core library in Release into $build, with at most 8 compile jobs
# (the machine may be shared), and stops the script where that fails.
build=build-bench
jobs="$(nproc)"; [ "$jobs" -le 8 ] || jobs=8
mkdir -p "$build"
log="$build/bench-build.log"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVXMEND_TESTS=OFF &&
       cmake --build "$build" -j"$jobs"; } >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "bench: building vxmend failed (full log: $log)" >&2
  exit 1
fi
