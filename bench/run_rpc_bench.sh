#!/usr/bin/env bash
# Measures the daemon's request rate beside Redis on this machine, in one go.
#
#   bench/run_rpc_bench.sh [BUILD_DIR]        default: build/ in the repository
#
# Starts redis-server (no persistence) and the daemon on free loopback ports, then for 1,
# 8 and 64 connections runs redis-benchmark's PING tests and rpc_load's "GetNrCPU" load,
# each for about 5 seconds with one request in flight per connection. Prints a table and
# one JSON line per connection count with the ratio vara/Redis (against PING_MBULK, which
# like our requests is a framed command), and one JSON line with the daemon's resident
# memory: idle after start-up, and idle again after the load. Everything it starts is
# ended by PID when it exits. Installs redis-server and redis-tools when missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
seconds=5
client_counts=(1 8 64)

# ---- Tools and programs ---------------------------------------------------------------
# (On a machine run by systemd, the redis-server package also enables its own service on
# port 6379; this script does not use it.)
if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends redis-server redis-tools </dev/null
fi

if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --target vara rpc_load -j "$(nproc)"
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$build_type" = Release ] || echo "note: $build is a $build_type build; Release measures best" >&2
elif [ ! -x "$build/apps/vara" ] || [ ! -x "$build/bench/rpc_load" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
  cmake --build "$build" --target vara rpc_load -j "$(nproc)"
fi
vara="$build/apps/vara"
rpc_load="$build/bench/rpc_load"

# ---- Processes we start, ended on exit ------------------------------------------------
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 40000))
    if [ "$port" != "${2:-}" ] && ! accepts "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Waits until `port` accepts connections while process `pid` lives.
wait_for_port() {
  local pid=$1 port=$2 name=$3 log=$4
  for _ in $(seq 300); do
    accepts "$port" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited before listening on port $port; its output:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$name did not listen on port $port within 30 s" >&2
  exit 1
}

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

redis_port=$(free_port)
vara_port=$(free_port "$redis_port")

redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no --daemonize no \
  >"$work/redis.log" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")

mkdir "$work/root"
env -u NOTIFY_SOCKET VARA_ROOT="$work/root" VARA_PORT="$vara_port" "$vara" --SERVICE-- \
  >"$work/vara.log" 2>&1 &
vara_pid=$!
pids+=("$vara_pid")

wait_for_port "$redis_pid" "$redis_port" redis-server "$work/redis.log"
wait_for_port "$vara_pid" "$vara_port" vara "$work/vara.log"
sleep 1
rss_idle=$(rss_mib "$vara_pid")

# ---- Load -----------------------------------------------------------------------------
# Value of the column named `column` in redis-benchmark's CSV row for test `test`.
csv_field() {
  awk -F, -v test="\"$2\"" -v column="\"$3\"" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == column) c = i }
    $1 == test { gsub(/"/, "", $c); print $c }' "$1"
}

json_field() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$1"; }

results=()
for clients in "${client_counts[@]}"; do
  # redis-benchmark runs a number of requests, not a time: a short run sizes the real one.
  redis-benchmark -h 127.0.0.1 -p "$redis_port" -c "$clients" -n 20000 -t ping_mbulk --csv \
    >"$work/probe.csv"
  probe_rps=$(csv_field "$work/probe.csv" PING_MBULK rps)
  requests=$(awk -v r="$probe_rps" -v s="$seconds" \
    'BEGIN { n = int(r * s); print (n < 20000 ? 20000 : n) }')
  csv="$work/redis-$clients.csv"
  redis-benchmark -h 127.0.0.1 -p "$redis_port" -c "$clients" -n "$requests" -t ping --csv >"$csv"
  ours=$("$rpc_load" --port "$vara_port" --clients "$clients" --seconds "$seconds")
  rps=$(json_field "$ours" rps)
  mbulk=$(csv_field "$csv" PING_MBULK rps)
  ratio=$(awk -v a="$rps" -v b="$mbulk" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  results+=("$clients $rps $(json_field "$ours" p50_ms) $(json_field "$ours" p99_ms) \
$(csv_field "$csv" PING_INLINE rps) $mbulk $(csv_field "$csv" PING_MBULK p50_latency_ms) \
$(csv_field "$csv" PING_MBULK p99_latency_ms) $ratio")
done

sleep 2
rss_after=$(rss_mib "$vara_pid")
redis_rss=$(rss_mib "$redis_pid")

# ---- Report ---------------------------------------------------------------------------
printf '\n%-8s %12s %9s %9s %14s %14s %9s %9s %8s\n' clients vara_rps p50_ms p99_ms \
  redis_inline redis_mbulk p50_ms p99_ms ratio
for row in "${results[@]}"; do
  read -r c rps p50 p99 inline mbulk rp50 rp99 ratio <<<"$row"
  printf '%-8s %12s %9s %9s %14s %14s %9s %9s %8s\n' "$c" "$rps" "$p50" "$p99" "$inline" \
    "$mbulk" "$rp50" "$rp99" "$ratio"
done
echo
printf 'vara resident memory: %s MiB idle after start-up, %s MiB idle after the load (redis-server: %s MiB)\n\n' \
  "$rss_idle" "$rss_after" "$redis_rss"

for row in "${results[@]}"; do
  read -r c rps p50 p99 inline mbulk rp50 rp99 ratio <<<"$row"
  printf '{"clients":%s,"vara_rps":%s,"vara_p50_ms":%s,"vara_p99_ms":%s,"redis_ping_inline_rps":%s,"redis_ping_mbulk_rps":%s,"redis_p50_ms":%s,"redis_p99_ms":%s,"ratio_vara_redis":%s}\n' \
    "$c" "$rps" "$p50" "$p99" "$inline" "$mbulk" "$rp50" "$rp99" "$ratio"
done
printf '{"vara_rss_idle_mib":%s,"vara_rss_after_load_mib":%s,"redis_rss_mib":%s}\n' \
  "$rss_idle" "$rss_after" "$redis_rss"
