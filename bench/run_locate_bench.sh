#!/usr/bin/env bash
# Measures the daemon's location requests beside their baselines on this machine, in one go.
#
#   bench/run_locate_bench.sh [BUILD_DIR]     default: build/ in the repository
#
# Both sides of each comparison are driven by locate_load, with the same threads,
# connections, pacing and counting, against a fresh daemon (its own state root, a free
# port), and a Redis and an epmd of this script's:
#   - persistent: "Locate" in mode 2 of a registered server (played by "varactl serve") on
#     1, 8 and 64 persistent connections, beside Redis's inline PING on as many;
#   - connect: the same with a new connection per request (connect, hello and request,
#     reply, the server closes, close) for 1, 8 and 32 clients, beside epmd's PORT_PLEASE2
#     lookups of a registered node, one connection each, for as many clients;
#   - churn: for 1, 8 and 32 clients, cycles of: connect, register a new name ("Register" /
#     ALIVE2), one lookup of it on a connection of its own, close the registration;
#   - the start time: a mode-0 "Locate" of a stopped vara-echo server until its answer,
#     with the daemon's configuration server defining it, beside the time to spawn the same
#     vara-echo and have it register with a listener of locate_load's;
#   - the daemon's resident memory, idle after start-up and after the load.
# Beside them, as measured by the peer's own client: redis-benchmark's PING_MBULK, and
# epmd_bench's lookups and registration churn (shared/peers/run_epmd.sh, on an epmd of its
# own; its churn registers and closes, without a lookup).
# Prints a table and one JSON line per measurement with its ratio to the baseline. Each
# rate runs 5 s (SECONDS_EACH); start times are medians of 20 runs (RUNS). The two sides of
# a comparison take turns for each client count. Everything it starts is ended by PID when
# it exits; redis-server, redis-tools and erlang-base are installed when missing.
# PEERS_DIR names the peers' scripts (default: ../shared/peers beside the repository).
# Priorities: see bench/common.sh.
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

epmd_binary() {
  command -v epmd || ls /usr/lib/erlang/erts-*/bin/epmd 2>/dev/null | head -n 1
}

# Starts epmd on 127.0.0.1 and a free port; sets epmd_port.
start_epmd() {
  [ -n "$(epmd_binary)" ] || install_packages erlang-base
  epmd_port=$(free_port)
  # In the foreground (no -daemon), so that $! is epmd itself.
  "${prio[@]}" "$(epmd_binary)" -port "$epmd_port" -address 127.0.0.1 >"$work/epmd-own.log" 2>&1 &
  pids+=("$!")
  wait_for_port "$!" "$epmd_port" epmd "$work/epmd-own.log"
}

build_targets "$build" "${vara_targets[@]}" locate_load vara-echo
start_redis
start_epmd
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

# locate_load against the daemon or epmd: MODE CLIENTS [ARG...]
vara_load() {
  "${prio[@]}" "$locate_load" "$1" --protocol vara --port "$vara_port" --clients "$2" \
    --seconds "$seconds" "${@:3}"
}
epmd_load() {
  "${prio[@]}" "$locate_load" "$1" --protocol epmd --port "$epmd_port" --clients "$2" \
    --seconds "$seconds" "${@:3}"
}

# The figures of a locate_load line: rps p50_ms p99_ms errors.
figures() {
  local errors
  errors=$(json_field "$1" errors)
  echo "$(json_field "$1" rps) $(json_field "$1" p50_ms) $(json_field "$1" p99_ms) ${errors:-0}"
}

# ---- A registered server, on persistent connections and a connection each -----------
VARA_PORT="$vara_port" "$varactl" --port "$vara_port" serve BenchServer >"$work/serve.log" 2>&1 &
pids+=("$!")
wait_registered BenchServer

persistent=()
for clients in "${persistent_counts[@]}"; do
  csv="$work/redis-$clients.csv"
  redis_ping "$clients" "$seconds" "$csv"
  read -r rrps rp50 rp99 _ <<<"$(figures "$(redis_load "$locate_load" "$clients" "$seconds")")"
  read -r rps p50 p99 _ <<<"$(figures "$(vara_load persistent "$clients" --name BenchServer)")"
  mbulk=$(csv_field "$csv" PING_MBULK rps)
  persistent+=("$clients $rps $p50 $p99 $rrps $rp50 $rp99 $(ratio "$rps" "$rrps") $mbulk \
$(ratio "$rps" "$mbulk")")
done

# Sets bench_lookup and bench_churn to epmd_bench's rates for `clients` (0 once it failed).
epmd_ok=1
bench_lookup=0
bench_churn=0
epmd_bench() {
  [ "$epmd_ok" = 1 ] || return 0
  if "${prio[@]}" env EPMD_PORT="$(free_port)" CLIENTS="$1" DURATION="$seconds" \
    BENCH_ARGS="--mode both" bash "$peers/run_epmd.sh" >"$work/epmd.out" 2>"$work/epmd.log"; then
    bench_lookup=$(sed -n 's/.*"scenario":"lookup".*"ops_per_s":\([0-9.]*\).*/\1/p' "$work/epmd.out")
    bench_churn=$(sed -n 's/.*"scenario":"register_churn".*"ops_per_s":\([0-9.]*\).*/\1/p' \
      "$work/epmd.out")
  else
    epmd_ok=0
    bench_lookup=0
    bench_churn=0
    echo "epmd_bench could not be measured:" >&2
    tail -n 5 "$work/epmd.log" >&2
  fi
}

connect_each=()
churn=()
for clients in "${connect_counts[@]}"; do
  epmd_bench "$clients"
  epmd=$(figures "$(epmd_load connect "$clients" --name BenchNode)")
  vara=$(figures "$(vara_load connect "$clients" --name BenchServer)")
  connect_each+=("$clients $vara $epmd $(ratio "${vara%% *}" "${epmd%% *}") $bench_lookup \
$(ratio "${vara%% *}" "$bench_lookup")")
  epmd=$(figures "$(epmd_load churn "$clients")")
  vara=$(figures "$(vara_load churn "$clients")")
  churn+=("$clients $vara $epmd $(ratio "${vara%% *}" "${epmd%% *}") $bench_churn")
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
row() { printf '%-8s %10s %7s %7s %6s %10s %7s %7s %6s %6s %11s %6s\n' "$@"; }
echo
echo "Locate (mode 2) on persistent connections, beside Redis's inline PING; both with locate_load"
echo "(redis-bench: PING_MBULK as redis-benchmark measures it, and vara's ratio to that)"
row clients vara_rps p50_ms p99_ms '' redis_rps p50_ms p99_ms '' ratio redis-bench ratio
for r in "${persistent[@]}"; do
  read -r c rps p50 p99 rrps rp50 rp99 q mbulk qb <<<"$r"
  row "$c" "$rps" "$p50" "$p99" '' "$rrps" "$rp50" "$rp99" '' "$q" "$mbulk" "$qb"
done
echo
echo "Locate (mode 2) with a new connection per request, beside epmd's PORT_PLEASE2; both with locate_load"
echo "(epmd_bench: its lookups of 50 nodes, a connection each, and vara's ratio to that)"
row clients vara_rps p50_ms p99_ms errors epmd_rps p50_ms p99_ms errors ratio epmd_bench ratio
for r in "${connect_each[@]}"; do
  read -r -a fields <<<"$r"
  row "${fields[@]}"
done
echo
echo "Registration churn: register a new name, look it up once, close; both with locate_load"
echo "(epmd_bench: its churn, which registers and closes without a lookup; no ratio)"
row clients vara_cps p50_ms p99_ms errors epmd_cps p50_ms p99_ms errors ratio epmd_bench ''
for r in "${churn[@]}"; do
  read -r -a fields <<<"$r"
  row "${fields[@]}" ''
done
echo
read -r smed sp90 pmed pp90 r <<<"$start_row"
echo "Start of a stopped vara-echo by a mode-0 Locate: median $smed ms (p90 $sp90); spawn and register: median $pmed ms (p90 $pp90); ratio $r"
printf 'vara resident memory: %s MiB idle after start-up, %s MiB idle after the load\n\n' \
  "$rss_idle" "$rss_after"

for r in "${persistent[@]}"; do
  read -r c rps p50 p99 rrps rp50 rp99 q mbulk qb <<<"$r"
  printf '{"scenario":"locate_persistent","clients":%s,"vara_rps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"redis_rps":%s,"redis_p50_ms":%s,"redis_p99_ms":%s,"ratio_vara_redis":%s,"redis_benchmark_mbulk_rps":%s,"ratio_vara_redis_benchmark":%s}\n' \
    "$c" "$rps" "$p50" "$p99" "$rrps" "$rp50" "$rp99" "$q" "$mbulk" "$qb"
done
for r in "${connect_each[@]}"; do
  read -r c rps p50 p99 errors erps ep50 ep99 eerrors q lookup qb <<<"$r"
  printf '{"scenario":"locate_connect_each","clients":%s,"vara_rps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"errors":%s,"epmd_rps":%s,"epmd_p50_ms":%s,"epmd_p99_ms":%s,"epmd_errors":%s,"ratio_vara_epmd":%s,"epmd_bench_lookup_rps":%s,"ratio_vara_epmd_bench":%s}\n' \
    "$c" "$rps" "$p50" "$p99" "$errors" "$erps" "$ep50" "$ep99" "$eerrors" "$q" "$lookup" "$qb"
done
for r in "${churn[@]}"; do
  read -r c cps p50 p99 errors ecps ep50 ep99 eerrors q churned <<<"$r"
  printf '{"scenario":"register_churn","clients":%s,"vara_cps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"errors":%s,"epmd_cps":%s,"epmd_p50_ms":%s,"epmd_p99_ms":%s,"epmd_errors":%s,"ratio_vara_epmd":%s,"epmd_bench_churn_rps":%s}\n' \
    "$c" "$cps" "$p50" "$p99" "$errors" "$ecps" "$ep50" "$ep99" "$eerrors" "$q" "$churned"
done
read -r smed sp90 pmed pp90 r <<<"$start_row"
printf '{"scenario":"start_mode0","start_median_ms":%s,"start_p90_ms":%s,"spawn_register_median_ms":%s,"spawn_register_p90_ms":%s,"ratio_start_spawn":%s}\n' \
  "$smed" "$sp90" "$pmed" "$pp90" "$r"
printf '{"vara_rss_idle_mib":%s,"vara_rss_after_load_mib":%s}\n' "$rss_idle" "$rss_after"
