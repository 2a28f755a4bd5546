#!/usr/bin/env bash
# Measures the daemon's request rate beside Redis on this machine, in one go.
#
#   bench/run_rpc_bench.sh [BUILD_DIR]        default: build/ in the repository
#   METHOD=GetDebugLevel bench/run_rpc_bench.sh   another method without arguments
#
# Starts redis-server (no persistence) and the daemon on free loopback ports, then for 1,
# 8 and 64 connections runs redis-benchmark's PING tests and rpc_load's load (the inline
# method "GetNrCPU" unless METHOD names another), each for about 5 seconds with one
# request in flight per connection. Prints a table and one JSON line per connection count
# with the ratio vara/Redis (against PING_MBULK, which like our requests is a framed
# command), and one JSON line with the daemon's resident memory: idle after start-up, and
# idle again after the load. Everything it starts is ended by PID when it exits. Installs
# redis-server and redis-tools when missing. Priorities: see bench/common.sh.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")
method=${METHOD:-GetNrCPU}
seconds=5
client_counts=(1 8 64)

build_targets "$build" "${vara_targets[@]}" rpc_load
start_redis
start_vara "$build/apps/vara"
sleep 1
rss_idle=$(rss_mib "$vara_pid")

results=()
for clients in "${client_counts[@]}"; do
  csv="$work/redis-$clients.csv"
  redis_ping "$clients" "$seconds" "$csv"
  ours=$("${prio[@]}" "$build/bench/rpc_load" --port "$vara_port" --clients "$clients" \
    --seconds "$seconds" --method "$method")
  rps=$(json_field "$ours" rps)
  mbulk=$(csv_field "$csv" PING_MBULK rps)
  results+=("$clients $rps $(json_field "$ours" p50_ms) $(json_field "$ours" p99_ms) \
$(csv_field "$csv" PING_INLINE rps) $mbulk $(csv_field "$csv" PING_MBULK p50_latency_ms) \
$(csv_field "$csv" PING_MBULK p99_latency_ms) $(ratio "$rps" "$mbulk")")
done

sleep 2
rss_after=$(rss_mib "$vara_pid")
redis_rss=$(rss_mib "$redis_pid")

# ---- Report ---------------------------------------------------------------------------
echo
echo "vara: \"$method\" on persistent connections; Redis: PING"
printf '%-8s %12s %9s %9s %14s %14s %9s %9s %8s\n' clients vara_rps p50_ms p99_ms \
  redis_inline redis_mbulk p50_ms p99_ms ratio
for row in "${results[@]}"; do
  read -r c rps p50 p99 inline mbulk rp50 rp99 r <<<"$row"
  printf '%-8s %12s %9s %9s %14s %14s %9s %9s %8s\n' "$c" "$rps" "$p50" "$p99" "$inline" \
    "$mbulk" "$rp50" "$rp99" "$r"
done
echo
printf 'vara resident memory: %s MiB idle after start-up, %s MiB idle after the load (redis-server: %s MiB)\n\n' \
  "$rss_idle" "$rss_after" "$redis_rss"

for row in "${results[@]}"; do
  read -r c rps p50 p99 inline mbulk rp50 rp99 r <<<"$row"
  printf '{"method":"%s","clients":%s,"vara_rps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"redis_ping_inline_rps":%s,"redis_ping_mbulk_rps":%s,"redis_p50_ms":%s,"redis_p99_ms":%s,"ratio_vara_redis":%s}\n' \
    "$method" "$c" "$rps" "$p50" "$p99" "$inline" "$mbulk" "$rp50" "$rp99" "$r"
done
printf '{"vara_rss_idle_mib":%s,"vara_rss_after_load_mib":%s,"redis_rss_mib":%s}\n' \
  "$rss_idle" "$rss_after" "$redis_rss"
