#!/usr/bin/env bash
# Measures the daemon's server definitions on its two configuration backends in one go:
# a database file (the baseline) and a prefix of etcd holding the same tree.
#
#   bench/run_definitions_bench.sh [BUILD_DIR]     default: build/ in the repository
#
# Two fresh daemons (each its own state root and free port) run side by side, one whose
# cfs serves a database file of 10,000 server definitions (SERVERS) and one whose cfs
# serves the same database imported into an etcd of this script's (one member, its own
# free ports and a data directory under this run's temporary folder). Both are driven by
# definitions_load, taking turns for each run:
#   - reload: "ReloadCFS" until the daemon has loaded every definition again (its log line
#     "Loaded the definitions of ..."); beside it the load alone, from the daemon's first
#     read of the server list to that line (the rest is the daemon's fixed 100 ms delay
#     before a requested load);
#   - fresh: a mode-0 "Locate" of a stopped server defined (through cfs) after the
#     daemon's last load, so that the daemon reads its definition from cfs, starts it (a
#     vara-echo) and waits for its registration.
# Medians of RUNS runs (default 10) after one warm-up run each; etcd's ratio to the file.
# Prints a table and one JSON line per measurement. Everything it starts is ended by PID
# when it exits; etcd-server is installed when missing. Priorities: see bench/common.sh.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build}")
runs=${RUNS:-10}
servers=${SERVERS:-10000}
definitions_load="$build/bench/definitions_load"

build_targets "$build" "${vara_targets[@]}" vara-echo definitions_load
command -v etcd >/dev/null || install_packages etcd-server

# ---- The database: one program, SERVERS servers of it ------------------------------------
awk -v n="$servers" -v echo="$build/apps/vara-echo" 'BEGIN {
  printf "{\"Servers\": {\"VARA\": {\"Hosts\": {},\n"
  printf "\"Programs\": {\"Echo\": {\"Executable\": \"%s\", \"CommandLine\": \"$0 --name @QDSRVER@\"}},\n", echo
  printf "\"Servers\": {\n"
  for (i = 1; i <= n; i++) {
    printf "\"Server%05d\": {\"Configurations\": [\"RunAsMaster\"], \"Priority\": 24, \"Program\": \"Echo\"}%s\n",
      i, (i < n ? "," : "")
  }
  printf "}}}}\n"
}' >"$work/db.json"

# ---- etcd, holding the same database ---------------------------------------------------
etcd_port=$(free_port)
etcd_peer_port=$(free_port)
while [ "$etcd_peer_port" = "$etcd_port" ]; do etcd_peer_port=$(free_port); done
"${prio[@]}" etcd --name bench --data-dir "$work/etcd" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" \
  --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$etcd_peer_port" \
  --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer_port" \
  --initial-cluster "bench=http://127.0.0.1:$etcd_peer_port" \
  --initial-cluster-token "vara-bench-$$" >"$work/etcd.log" 2>&1 &
etcd_pid=$!
pids+=("$etcd_pid")
wait_for_port "$etcd_pid" "$etcd_port" etcd "$work/etcd.log"
etcd_db="etcd://127.0.0.1:$etcd_port/vara"
for _ in $(seq 100); do
  "$build/apps/cfs" --db="$etcd_db" --export >/dev/null 2>&1 && break
  sleep 0.1
done
"$build/apps/cfs" --db="$etcd_db" --import="$work/db.json" --force

# ---- The two daemons ---------------------------------------------------------------------
start_vara "$build/apps/vara" "$work/db.json" file
file_port=$vara_port
start_vara "$build/apps/vara" "$etcd_db" etcd
etcd_daemon_port=$vara_port
sleep 1

daemons=(--daemon "file=$file_port" --daemon "etcd=$etcd_daemon_port")
reload=$("${prio[@]}" "$definitions_load" reload "${daemons[@]}" --runs "$runs")
fresh=$("${prio[@]}" "$definitions_load" fresh "${daemons[@]}" --runs "$runs" --program Echo)

# ---- Report ----------------------------------------------------------------------------
# The line of `label` among the JSON lines `lines`.
line_of() { grep "\"daemon\":\"$2\"" <<<"$1"; }
f_reload=$(line_of "$reload" file) e_reload=$(line_of "$reload" etcd)
f_fresh=$(line_of "$fresh" file) e_fresh=$(line_of "$fresh" etcd)
field() { json_field "$1" "$2"; }

row() { printf '%-40s %12s %12s %8s\n' "$@"; }
echo
echo "$servers server definitions; medians of $runs runs (ms), etcd's ratio to the file"
row measurement file etcd ratio
row "ReloadCFS until loaded" "$(field "$f_reload" median_ms)" "$(field "$e_reload" median_ms)" \
  "$(ratio "$(field "$e_reload" median_ms)" "$(field "$f_reload" median_ms)")"
row "  the load alone" "$(field "$f_reload" load_median_ms)" "$(field "$e_reload" load_median_ms)" \
  "$(ratio "$(field "$e_reload" load_median_ms)" "$(field "$f_reload" load_median_ms)")"
row "Locate (mode 0) of a server defined since" "$(field "$f_fresh" median_ms)" \
  "$(field "$e_fresh" median_ms)" \
  "$(ratio "$(field "$e_fresh" median_ms)" "$(field "$f_fresh" median_ms)")"
echo

printf '{"scenario":"definitions_reload","servers":%s,"runs":%s,"file_median_ms":%s,"file_p90_ms":%s,"etcd_median_ms":%s,"etcd_p90_ms":%s,"ratio_etcd_file":%s,"file_load_median_ms":%s,"etcd_load_median_ms":%s,"ratio_load_etcd_file":%s}\n' \
  "$servers" "$runs" "$(field "$f_reload" median_ms)" "$(field "$f_reload" p90_ms)" \
  "$(field "$e_reload" median_ms)" "$(field "$e_reload" p90_ms)" \
  "$(ratio "$(field "$e_reload" median_ms)" "$(field "$f_reload" median_ms)")" \
  "$(field "$f_reload" load_median_ms)" "$(field "$e_reload" load_median_ms)" \
  "$(ratio "$(field "$e_reload" load_median_ms)" "$(field "$f_reload" load_median_ms)")"
printf '{"scenario":"fresh_locate_mode0","servers":%s,"runs":%s,"file_median_ms":%s,"file_p90_ms":%s,"etcd_median_ms":%s,"etcd_p90_ms":%s,"ratio_etcd_file":%s}\n' \
  "$servers" "$runs" "$(field "$f_fresh" median_ms)" "$(field "$f_fresh" p90_ms)" \
  "$(field "$e_fresh" median_ms)" "$(field "$e_fresh" p90_ms)" \
  "$(ratio "$(field "$e_fresh" median_ms)" "$(field "$f_fresh" median_ms)")"
