#!/usr/bin/env bash
# Measures how long the daemon takes to start as a service, beside the floor for it.
#
#   bench/run_startup_bench.sh [BUILD_DIR]     default: build/ in the repository
#
# Runs startup_clock (bench/startup_clock.cc) with the demo database (examples/demo):
# RUNS times (default 20, after one warm-up) a fresh daemon `vara --SERVICE--` is timed
# from its spawn to READY=1 on its notification socket, and to the first answered "Locate"
# of EchoDemo (which starts it), then the same again on the state root it left (a
# restart, without the first start's writes); beside it, the floor: against one daemon already running,
# spawning cfs until the daemon lists it registered, plus spawning vara-echo until it is
# listed. Prints a line per run, a table and one JSON line per measure with the ratio of
# the medians to the floor; the target is a ratio under 1.5. Each wait is limited to
# STEP_TIMEOUT seconds (default 120); a wait that runs out ends the run with a message
# naming the step. Everything it starts is ended by PID. Priorities: see bench/common.sh.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")

build_targets "$build" vara cfs vara-echo startup_clock
figures=$("${prio[@]}" "$build/bench/startup_clock" --apps "$build/apps" \
  --database "$root/examples/demo/database.json" --runs "${RUNS:-20}" \
  --timeout "${STEP_TIMEOUT:-120}")

echo
printf '%-44s %9s %9s %8s\n' "milliseconds" p50 p99 ratio
for measure in "startup_ready daemon's spawn to READY=1" \
  "startup_first_locate daemon's spawn to the first Locate" \
  "restart_ready restarted: spawn to READY=1" \
  "restart_first_locate restarted: spawn to the first Locate" \
  "startup_floor floor: cfs, then vara-echo registered"; do
  read -r scenario text <<<"$measure"
  line=$(grep "\"scenario\":\"$scenario\"" <<<"$figures")
  printf '%-44s %9s %9s %8s\n' "$text" "$(json_field "$line" p50_ms)" \
    "$(json_field "$line" p99_ms)" "$(json_field "$line" ratio_to_floor)"
done
line=$(grep '"scenario":"restart_locate_after_ready"' <<<"$figures")
printf '%-44s %9s %9s %8s\n' "restarted: READY=1 to the first Locate" "$(json_field "$line" p50_ms)" \
  "$(json_field "$line" p99_ms)" "$(json_field "$line" ratio_to_echo_floor)"
echo "(ratio: median over the floor's median, the last over its vara-echo part; the target"
echo "is under 1.5)"
echo
echo "$figures"
