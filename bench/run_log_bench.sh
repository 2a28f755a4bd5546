#!/usr/bin/env bash
# Measures how many log bytes per second the log pipeline carries into the log files,
# beside `cat` writing the same bytes to a file, in one run.
#
#   bench/run_log_bench.sh [BUILD_DIR] [MEGABYTES] [ROUNDS]   defaults: build/, 256, 3
#
# Builds log_pipeline_bench (configuring a Release build when BUILD_DIR has none) and runs
# it: one JSON line per round and one with the best figures and their ratio (target: the
# pipeline at least a quarter of cat's rate). Its scratch files live under $TMPDIR (or
# /tmp) and are removed at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
megabytes=${2:-256}
rounds=${3:-3}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$build_type" = Release ] || echo "note: $build is a $build_type build; Release measures best" >&2
cmake --build "$build" --target log_pipeline_bench -j "$(nproc)"

"$build/bench/log_pipeline_bench" "$megabytes" "$rounds"
