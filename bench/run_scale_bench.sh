#!/usr/bin/env bash
# Measures the daemon with many servers registered, and the price of its tracing.
#
#   bench/run_scale_bench.sh [BUILD_DIR]     default: build/ in the repository
#
# Against a fresh daemon (its own state root, a free port), with scale_load:
#   - memory: the daemon's resident memory idle, then with 4,000 servers registered (one
#     connection each, as servers register), per server (target: at most 2 KiB);
#   - "Servers" listing those 4,000 on one persistent connection: rate, latency, reply size;
#   - "Locate" in mode 2 of one registered name on 8 persistent connections with 10, 1,000
#     and 4,000 servers registered (target: the rate at 4,000 at least 0.9 of that at 10);
#   - tracing: the same Locate rate (10 registered) at debug level 0, then at level 10
#     without and with one output listener ("varactl log" into /dev/null) taking the trace
#     (target: with the listener, at least 0.7 of the rate at level 0).
# The daemon's connection limits (MaxConnections 4000, MaxConnectionsPerAddress 1000 by
# default) are raised for the run through its Security values: 4,000 registrations from one
# address plus the load's connections pass both. (The daemon takes every 127.0.0.x as a
# local caller, so connections spread over those addresses would keep the per-address
# limit, but not the one on all connections.) Rates run 5 s each (SECONDS_EACH); each
# rate is measured ROUNDS times (default 2), in turns, and the best is kept, so that a
# moment of other load on the shared machine weighs less. Prints a table and one JSON line
# per measurement with its ratio. Everything it starts is ended by PID when it exits.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")
seconds=${SECONDS_EACH:-5}
rounds=${ROUNDS:-2}
counts=(10 1000 4000)
most=4000
scale_load="$build/bench/scale_load"
varactl="$build/apps/varactl"

build_targets "$build" "${vara_targets[@]}" scale_load

security='SOFTWARE\Norvane\VARA\Security'
limit=$((most + 100))
mkdir -p "$work/vara-root"
for value in MaxConnections MaxConnectionsPerAddress; do
  VARA_ROOT="$work/vara-root" "$build/apps/vara-reg" set "$security" "$value" REG_DWORD "$limit"
done
start_vara "$build/apps/vara"
sleep 1

daemon_call() { "$varactl" --port "$vara_port" --timeout 10 call "$@"; }
scale() { "${prio[@]}" "$scale_load" "$@" --port "$vara_port"; }
# The best of two rates.
best() { awk -v a="$1" -v b="${2:-0}" 'BEGIN { print (a > b ? a : b) }'; }

# ---- Memory and "Servers" with 4,000 registered ------------------------------------------
servers=$(scale servers --servers "$most" --seconds "$seconds" --daemon-pid "$vara_pid")

# ---- Locate at scale, and at debug level 0 and 10 ------------------------------------------
declare -A locate_rps locate_p99
level0=0
level10_alone=0
level10=0
listener_pid=
# Debug level 10 traces every request into the log; the output listener reads the stream.
listener_on() {
  "${prio[@]}" "$varactl" --port "$vara_port" log >/dev/null 2>"$work/listener.log" &
  listener_pid=$!
  pids+=("$listener_pid")
  for _ in $(seq 100); do
    [ "$(daemon_call OutputListeners)" != "[]" ] && return 0
    sleep 0.1
  done
  echo "the output listener did not connect; its output:" >&2
  cat "$work/listener.log" >&2
  exit 1
}
trace_off() {
  daemon_call SetDebugLevel u32:0 >/dev/null
  kill "$listener_pid"
  wait "$listener_pid" 2>/dev/null || true
  # Ended: the cleanup must not signal whatever process gets its id next.
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$listener_pid" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

traced_rate() { json_field "$(scale locate --servers 10 --clients 8 --seconds "$seconds")" rps; }

for _ in $(seq "$rounds"); do
  for n in "${counts[@]}"; do
    out=$(scale locate --servers "$n" --clients 8 --seconds "$seconds")
    rps=$(json_field "$out" rps)
    if [ "$(best "$rps" "${locate_rps[$n]:-0}")" = "$rps" ]; then
      locate_rps[$n]=$rps
      locate_p99[$n]=$(json_field "$out" p99_ms)
    fi
  done
  level0=$(best "$(traced_rate)" "$level0")
  daemon_call SetDebugLevel u32:10 >/dev/null
  level10_alone=$(best "$(traced_rate)" "$level10_alone")
  listener_on
  level10=$(best "$(traced_rate)" "$level10")
  trace_off
done

# ---- Report ----------------------------------------------------------------------------
low=${counts[0]}
scale_ratio=$(ratio "${locate_rps[$most]}" "${locate_rps[$low]}")
trace_ratio=$(ratio "$level10" "$level0")
idle_kib=$(json_field "$servers" rss_idle_kib)
with_kib=$(json_field "$servers" rss_registered_kib)
per_kib=$(json_field "$servers" rss_per_server_kib)
listing_rps=$(json_field "$servers" rps)
listing_p50=$(json_field "$servers" p50_ms)
listing_p99=$(json_field "$servers" p99_ms)
listing_bytes=$(json_field "$servers" reply_bytes)

echo
echo "Locate (mode 2) on 8 persistent connections with N servers registered (best of $rounds)"
printf '%-8s %12s %9s\n' servers rps p99_ms
for n in "${counts[@]}"; do printf '%-8s %12s %9s\n' "$n" "${locate_rps[$n]}" "${locate_p99[$n]}"; done
echo "ratio rps at $most / rps at $low: $scale_ratio (target >= 0.9)"
echo
printf '"Servers" with %s registered, one connection: %s replies/s, p50 %s ms, p99 %s ms, %s bytes each\n' \
  "$most" "$listing_rps" "$listing_p50" "$listing_p99" "$listing_bytes"
printf 'vara resident memory: %s KiB idle, %s KiB with %s registered: %s KiB per server (target <= 2)\n' \
  "$idle_kib" "$with_kib" "$most" "$per_kib"
printf 'Locate at debug level 0: %s/s; at level 10: %s/s without and %s/s with a log listener; ratio %s (target >= 0.7)\n\n' \
  "$level0" "$level10_alone" "$level10" "$trace_ratio"

for n in "${counts[@]}"; do
  printf '{"scenario":"locate_at_scale","servers":%s,"clients":8,"vara_rps":%s,"vara_p99_ms":%s}\n' \
    "$n" "${locate_rps[$n]}" "${locate_p99[$n]}"
done
printf '{"scenario":"locate_scale_ratio","rps_%s":%s,"rps_%s":%s,"ratio":%s,"target":0.9}\n' \
  "$most" "${locate_rps[$most]}" "$low" "${locate_rps[$low]}" "$scale_ratio"
printf '{"scenario":"servers_at_scale","servers":%s,"rps":%s,"p50_ms":%s,"p99_ms":%s,"reply_bytes":%s}\n' \
  "$most" "$listing_rps" "$listing_p50" "$listing_p99" "$listing_bytes"
printf '{"scenario":"memory_per_server","servers":%s,"rss_idle_kib":%s,"rss_registered_kib":%s,"kib_per_server":%s,"target_kib":2}\n' \
  "$most" "$idle_kib" "$with_kib" "$per_kib"
printf '{"scenario":"tracing","level0_rps":%s,"level10_rps":%s,"level10_listener_rps":%s,"ratio":%s,"target":0.7}\n' \
  "$level0" "$level10_alone" "$level10" "$trace_ratio"
