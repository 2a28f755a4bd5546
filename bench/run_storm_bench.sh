#!/usr/bin/env bash
# Measures a start storm: many stopped servers located at once, against the spawn floor.
#
#   bench/run_storm_bench.sh [BUILD_DIR]     default: build/ in the repository
#
# The daemon's configuration server defines 20 servers (SERVERS), each a vara-echo run as
# "$0 --name @QDSRVER@", all stopped. scale_load storm sends 10 (PER_SERVER) mode-0
# "Locate" requests per server, all at once on a connection each, and times until the last
# answer; between runs it kills every instance ("Kill" NAME 0). The median of 5 runs (RUNS)
# after a warm-up run is compared with the floor: the servers' spawn-and-register times
# (locate_load spawn, the median of 20 runs of one vara-echo registering with a listener of
# its own) for all of them, divided by the number of cores (target: at most 2 × the floor).
# Prints a table and one JSON line. Everything it starts is ended by PID when it exits.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")
servers=${SERVERS:-20}
per_server=${PER_SERVER:-10}
runs=${RUNS:-5}
varactl="$build/apps/varactl"
echo_bin="$build/apps/vara-echo"

build_targets "$build" "${vara_targets[@]}" scale_load locate_load vara-echo

names=()
for i in $(seq -w 1 "$servers"); do names+=("StormEcho$i"); done
{
  echo '{"Servers": {"VARA": {'
  echo "\"Programs\": {\"Echo\": {\"Executable\": \"$echo_bin\", \"CommandLine\": \"\$0 --name @QDSRVER@\"}},"
  echo '"Servers": {'
  for i in "${!names[@]}"; do
    [ "$i" -eq 0 ] || echo ','
    echo "\"${names[$i]}\": {\"Configurations\": [\"RunAsMaster\"], \"Program\": \"Echo\"}"
  done
  echo '}}}}'
} >"$work/db.json"
start_vara "$build/apps/vara" "$work/db.json"

# The definitions come from the configuration server: it has to be registered.
for _ in $(seq 300); do
  "$varactl" --port "$vara_port" --timeout 10 call Locate s:CFS u16:0 u8:2 >/dev/null 2>&1 && break
  sleep 0.1
done

storm=$("${prio[@]}" "$build/bench/scale_load" storm --port "$vara_port" \
  --names "$(IFS=,; echo "${names[*]}")" --per-server "$per_server" --runs "$runs")
spawn=$("${prio[@]}" "$build/bench/locate_load" spawn --runs 20 -- "$echo_bin" --name "${names[0]}")

cores=$(nproc)
storm_ms=$(json_field "$storm" median_ms)
spawn_ms=$(json_field "$spawn" median_ms)
floor_ms=$(awk -v s="$spawn_ms" -v n="$servers" -v c="$cores" 'BEGIN { printf "%.3f", s * n / c }')
r=$(ratio "$storm_ms" "$floor_ms")

echo
printf 'Start storm: %s stopped servers, %s mode-0 Locate requests at once\n' "$servers" \
  "$((servers * per_server))"
printf '  until the last answer: median %s ms of %s runs (min %s, max %s); most instances started in a run: %s\n' \
  "$storm_ms" "$(json_field "$storm" runs)" "$(json_field "$storm" min_ms)" \
  "$(json_field "$storm" max_ms)" "$(json_field "$storm" most_instances)"
printf '  floor: %s × spawn-and-register (median %s ms) / %s cores = %s ms\n' "$servers" \
  "$spawn_ms" "$cores" "$floor_ms"
printf '  ratio %s (target <= 2)\n\n' "$r"
printf '{"scenario":"start_storm","servers":%s,"requests":%s,"runs":%s,"storm_median_ms":%s,"storm_min_ms":%s,"storm_max_ms":%s,"most_instances":%s,"spawn_register_median_ms":%s,"cores":%s,"floor_ms":%s,"ratio_storm_floor":%s,"target":2}\n' \
  "$servers" "$((servers * per_server))" "$(json_field "$storm" runs)" "$storm_ms" \
  "$(json_field "$storm" min_ms)" "$(json_field "$storm" max_ms)" \
  "$(json_field "$storm" most_instances)" "$spawn_ms" "$cores" "$floor_ms" "$r"
