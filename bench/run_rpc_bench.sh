#!/usr/bin/env bash
# Measures the daemon's request rate beside Redis on this machine, in one go.
#
#   bench/run_rpc_bench.sh [BUILD_DIR]        default: build/ in the repository
#   METHOD=GetDebugLevel bench/run_rpc_bench.sh   another method without arguments
#
# Starts redis-server (no persistence) and the daemon on free loopback ports, then for 1,
# 8 and 64 connections runs locate_load against each in turn, each for about 5 seconds
# (SECONDS_EACH) with one request in flight per connection: Redis's inline PING, and the
# daemon's inline method "GetNrCPU" (or the one METHOD names). Beside them, redis-benchmark's
# PING tests: Redis as measured by its own client. Prints a table and one JSON line per
# connection count with the ratio vara/Redis (same client) and vara's ratio to
# redis-benchmark's PING_MBULK (like our requests, a framed command), and one JSON line
# with the daemon's resident memory: idle after start-up, and idle again after the load.
# Everything it starts is ended by PID when it exits. Installs redis-server and
# redis-tools when missing. Priorities: see bench/common.sh.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")
method=${METHOD:-GetNrCPU}
seconds=${SECONDS_EACH:-5}
client_counts=(1 8 64)
locate_load="$build/bench/locate_load"

build_targets "$build" "${vara_targets[@]}" locate_load
start_redis
start_vara "$build/apps/vara"
sleep 1
rss_idle=$(rss_mib "$vara_pid")

results=()
for clients in "${client_counts[@]}"; do
  csv="$work/redis-$clients.csv"
  redis_ping "$clients" "$seconds" "$csv"
  redis=$(redis_load "$locate_load" "$clients" "$seconds")
  ours=$("${prio[@]}" "$locate_load" persistent --port "$vara_port" --clients "$clients" \
    --seconds "$seconds" --method "$method")
  rps=$(json_field "$ours" rps)
  rrps=$(json_field "$redis" rps)
  mbulk=$(csv_field "$csv" PING_MBULK rps)
  results+=("$clients $rps $(json_field "$ours" p50_ms) $(json_field "$ours" p99_ms) $rrps \
$(json_field "$redis" p50_ms) $(json_field "$redis" p99_ms) $(ratio "$rps" "$rrps") \
$(csv_field "$csv" PING_INLINE rps) $mbulk $(ratio "$rps" "$mbulk")")
done

sleep 2
rss_after=$(rss_mib "$vara_pid")
redis_rss=$(rss_mib "$redis_pid")

# ---- Report ---------------------------------------------------------------------------
row() { printf '%-8s %10s %7s %7s %10s %7s %7s %6s %12s %12s %6s\n' "$@"; }
echo
echo "vara: \"$method\" on persistent connections, beside Redis's inline PING; both with locate_load"
echo "(redis-benchmark's PING_INLINE and PING_MBULK, and vara's ratio to PING_MBULK)"
row clients vara_rps p50_ms p99_ms redis_rps p50_ms p99_ms ratio bench_inline bench_mbulk ratio
for r in "${results[@]}"; do
  read -r -a fields <<<"$r"
  row "${fields[@]}"
done
echo
printf 'vara resident memory: %s MiB idle after start-up, %s MiB idle after the load (redis-server: %s MiB)\n\n' \
  "$rss_idle" "$rss_after" "$redis_rss"

for r in "${results[@]}"; do
  read -r c rps p50 p99 rrps rp50 rp99 q inline mbulk qb <<<"$r"
  printf '{"method":"%s","clients":%s,"vara_rps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"redis_rps":%s,"redis_p50_ms":%s,"redis_p99_ms":%s,"ratio_vara_redis":%s,"redis_benchmark_inline_rps":%s,"redis_benchmark_mbulk_rps":%s,"ratio_vara_redis_benchmark":%s}\n' \
    "$method" "$c" "$rps" "$p50" "$p99" "$rrps" "$rp50" "$rp99" "$q" "$inline" "$mbulk" "$qb"
done
printf '{"vara_rss_idle_mib":%s,"vara_rss_after_load_mib":%s,"redis_rss_mib":%s}\n' \
  "$rss_idle" "$rss_after" "$redis_rss"
