#!/usr/bin/env bash
# Measures the daemon's location requests beside their baselines on this machine, in one go.
#
#   bench/run_locate_bench.sh [BUILD_DIR]     default: build/ in the repository
#
# Against a fresh daemon (its own state root, a free port), with locate_load:
#   - "Locate" in mode 2 of a registered server (played by "varactl serve") on 1, 8 and 64
#     persistent connections, beside Redis's PING with as many connections;
#   - the same with a new connection per request (connect, hello, request, reply, close)
#     for 1, 8 and 32 clients, beside Erlang's epmd answering PORT_PLEASE2 lookups, one
#     connection each, for as many clients (shared/peers/run_epmd.sh; it installs
#     erlang-base when missing). Both servers close the connection after the reply;
#   - the start time: a mode-0 "Locate" of a stopped vara-echo server until its answer,
#     with the daemon's configuration server defining it, beside the time to spawn the same
#     vara-echo and have it register with a listener of locate_load's;
#   - the daemon's resident memory, idle after start-up and after the load.
# Prints a table and one JSON line per measurement with its ratio to the baseline. Each
# rate runs 5 s (SECONDS_EACH); start times are medians of 20 runs (RUNS). Everything it
# starts is ended by PID when it exits. PEERS_DIR names the peers' scripts (default:
# ../shared/peers beside the repository). Priorities: see bench/common.sh.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")
peers=${PEERS_DIR:-$root/../shared/peers}
seconds=${SECONDS_EACH:-5}
runs=${RUNS:-20}
persistent_counts=(1 8 64)
connect_counts=(1 8 32)
locate_load="$build/bench/locate_load"
varactl="$build/apps/varactl"

build_targets "$build" "${vara_targets[@]}" locate_load vara-echo
start_redis
# The daemon's configuration server defines the server whose start is timed.
echo_bin="$build/apps/vara-echo"
cat >"$work/db.json" <<EOF
{"Servers": {"VARA": {
"Programs": {"Echo": {"Executable": "$echo_bin", "CommandLine": "\$0 --name @QDSRVER@"}},
"Servers": {"BenchEcho": {"Configurations": ["RunAsMaster"], "Program": "Echo"}}
}}}
EOF
start_vara "$build/apps/vara" "$work/db.json"
sleep 1
rss_idle=$(rss_mib "$vara_pid")

daemon_call() { VARA_PORT="$vara_port" "$varactl" --port "$vara_port" --timeout 10 call "$@"; }

# Waits until the daemon locates `name` in mode 2.
wait_registered() {
  for _ in $(seq 300); do
    daemon_call Locate "s:$1" u16:0 u8:2 >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "$1 did not register with the daemon" >&2
  exit 1
}

# ---- A registered server, on persistent connections and a connection each -----------
VARA_PORT="$vara_port" "$varactl" --port "$vara_port" serve BenchServer >"$work/serve.log" 2>&1 &
pids+=("$!")
wait_registered BenchServer

persistent=()
for clients in "${persistent_counts[@]}"; do
  csv="$work/redis-$clients.csv"
  redis_ping "$clients" "$seconds" "$csv"
  ours=$("${prio[@]}" "$locate_load" persistent --port "$vara_port" --name BenchServer \
    --clients "$clients" --seconds "$seconds")
  rps=$(json_field "$ours" rps)
  mbulk=$(csv_field "$csv" PING_MBULK rps)
  persistent+=("$clients $rps $(json_field "$ours" p50_ms) $(json_field "$ours" p99_ms) $mbulk \
$(csv_field "$csv" PING_MBULK p50_latency_ms) $(csv_field "$csv" PING_MBULK p99_latency_ms) \
$(ratio "$rps" "$mbulk")")
done

# epmd and vara take turns for each client count, so that a change in the machine's other
# load between the two weighs on the ratio as little as it can.
epmd_port=$(free_port)
epmd_ok=1
connect_each=()
for clients in "${connect_counts[@]}"; do
  epmd=0
  if [ "$epmd_ok" = 1 ]; then
    if "${prio[@]}" env EPMD_PORT="$epmd_port" CLIENTS="$clients" DURATION="$seconds" \
      BENCH_ARGS="--mode lookup" bash "$peers/run_epmd.sh" >"$work/epmd.out" 2>"$work/epmd.log"; then
      epmd=$(sed -n 's/.*"scenario":"lookup".*"ops_per_s":\([0-9.]*\).*/\1/p' "$work/epmd.out")
    else
      epmd_ok=0
      echo "epmd could not be measured:" >&2
      tail -n 5 "$work/epmd.log" >&2
    fi
  fi
  ours=$("${prio[@]}" "$locate_load" connect --port "$vara_port" --name BenchServer \
    --clients "$clients" --seconds "$seconds")
  connect_each+=("$clients $(json_field "$ours" rps) $(json_field "$ours" p50_ms) \
$(json_field "$ours" p99_ms) $(json_field "$ours" errors) ${epmd:-0}")
done

sleep 2
rss_after=$(rss_mib "$vara_pid")

# ---- Start time ------------------------------------------------------------------------
wait_registered CFS
start=$("${prio[@]}" "$locate_load" start --port "$vara_port" --name BenchEcho --runs "$runs")
spawn=$("${prio[@]}" "$locate_load" spawn --runs "$runs" -- "$echo_bin" --name BenchEcho)
start_row="$(json_field "$start" median_ms) $(json_field "$start" p90_ms) \
$(json_field "$spawn" median_ms) $(json_field "$spawn" p90_ms) \
$(ratio "$(json_field "$start" median_ms)" "$(json_field "$spawn" median_ms)")"

# ---- Report ----------------------------------------------------------------------------
echo
echo "Locate (mode 2) on persistent connections; Redis: PING"
printf '%-8s %12s %9s %9s %14s %9s %9s %8s\n' clients vara_rps p50_ms p99_ms redis_mbulk \
  p50_ms p99_ms ratio
for row in "${persistent[@]}"; do
  read -r c rps p50 p99 mbulk rp50 rp99 r <<<"$row"
  printf '%-8s %12s %9s %9s %14s %9s %9s %8s\n' "$c" "$rps" "$p50" "$p99" "$mbulk" "$rp50" \
    "$rp99" "$r"
done
echo
echo "Locate (mode 2) with a new connection per request; epmd: PORT_PLEASE2, one connection each"
printf '%-8s %12s %9s %9s %8s %12s %8s\n' clients vara_rps p50_ms p99_ms errors epmd_rps ratio
for row in "${connect_each[@]}"; do
  read -r c rps p50 p99 errors epmd <<<"$row"
  printf '%-8s %12s %9s %9s %8s %12s %8s\n' "$c" "$rps" "$p50" "$p99" "$errors" "$epmd" \
    "$(ratio "$rps" "$epmd")"
done
echo
read -r smed sp90 pmed pp90 r <<<"$start_row"
echo "Start of a stopped vara-echo by a mode-0 Locate: median $smed ms (p90 $sp90); spawn and register: median $pmed ms (p90 $pp90); ratio $r"
printf 'vara resident memory: %s MiB idle after start-up, %s MiB idle after the load\n\n' \
  "$rss_idle" "$rss_after"

for row in "${persistent[@]}"; do
  read -r c rps p50 p99 mbulk rp50 rp99 r <<<"$row"
  printf '{"scenario":"locate_persistent","clients":%s,"vara_rps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"redis_ping_mbulk_rps":%s,"redis_p50_ms":%s,"redis_p99_ms":%s,"ratio_vara_redis":%s}\n' \
    "$c" "$rps" "$p50" "$p99" "$mbulk" "$rp50" "$rp99" "$r"
done
for row in "${connect_each[@]}"; do
  read -r c rps p50 p99 errors epmd <<<"$row"
  printf '{"scenario":"locate_connect_each","clients":%s,"vara_rps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"errors":%s,"epmd_lookup_rps":%s,"ratio_vara_epmd":%s}\n' \
    "$c" "$rps" "$p50" "$p99" "$errors" "$epmd" "$(ratio "$rps" "$epmd")"
done
read -r smed sp90 pmed pp90 r <<<"$start_row"
printf '{"scenario":"start_mode0","start_median_ms":%s,"start_p90_ms":%s,"spawn_register_median_ms":%s,"spawn_register_p90_ms":%s,"ratio_start_spawn":%s}\n' \
  "$smed" "$sp90" "$pmed" "$pp90" "$r"
printf '{"vara_rss_idle_mib":%s,"vara_rss_after_load_mib":%s}\n' "$rss_idle" "$rss_after"
