#!/usr/bin/env bash
# Measures how many log bytes per second the log pipeline carries into the log files,
# beside `cat` writing the same bytes to a file, in one run.
#
#   bench/run_log_bench.sh [BUILD_DIR] [MEGABYTES] [ROUNDS]   defaults: build/, 256, 3
#
# Builds log_pipeline_bench (configuring a Release build when BUILD_DIR has none) and runs
# it: one JSON line per round and one with the best rates, their ratio and the target
# ratio (docs/benchmarks.md). Its scratch files live under $TMPDIR (or /tmp) and are
# removed at the end.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")
megabytes=${2:-256}
rounds=${3:-3}

build_targets "$build" log_pipeline_bench
"$build/bench/log_pipeline_bench" "$megabytes" "$rounds"
