#!/usr/bin/env bash
# A soak: the daemon under mixed load for a while, in an AddressSanitizer build.
#
#   bench/soak.sh [BUILD_DIR [MINUTES]]      default: build-asan/ in the repository, 30 minutes
#
# Against a daemon that supervises its configuration server (five sample servers defined),
# side by side until the time is up:
#   - lookups: Locate of the configuration server in mode 2, one call after another, and a
#     burst of persistent-connection load (locate_load) every minute;
#   - registrations coming and going: `varactl serve` started and ended by its PID;
#   - starts of the sample servers by mode-0 Locates, and Kills of them;
#   - the configuration server killed (SIGKILL) every 2 minutes;
#   - AddHost and RemoveHost of ten hosts, each answer recorded.
# Every call's answer is counted by its class. At the end the daemon is stopped and the
# script checks: no error reply but the expected ones (a server not found while it or the
# configuration server restarts, a refused host change while no configuration server
# runs), no AddressSanitizer or leak report, threads and resident memory flat (the last
# sample within a margin of the median), and the database file holding exactly the host
# changes that were answered true. Prints the figures and one JSON line; exits non-zero
# when a check fails. Everything it starts is ended by PID when it exits.
set -euo pipefail

source "$(dirname "$0")/common.sh"
build=$(realpath -m "${1:-$root/build-asan}")
minutes=${2:-30}
varactl="$build/apps/varactl"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARA_SANITIZE=address >/dev/null
fi
cmake --build "$build" --target vara varactl cfs vara-echo locate_load -j "$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:log_path=$work/asan"
echo=$build/apps/vara-echo
cat >"$work/db.json" <<JSON
{"Servers": {"VARA": {
  "Programs": {"Echo": {"Executable": "$echo", "CommandLine": "\$0 --name @QDSRVER@"}},
  "Servers": {"Soak0": {"Configurations": ["RunAsMaster"], "Program": "Echo"}, "Soak1": {"Configurations": ["RunAsMaster"], "Program": "Echo"},
              "Soak2": {"Configurations": ["RunAsMaster"], "Program": "Echo"}, "Soak3": {"Configurations": ["RunAsMaster"], "Program": "Echo"},
              "Soak4": {"Configurations": ["RunAsMaster"], "Program": "Echo"}},
  "Hosts": {}}}}
JSON
vara_root="$work/vara-root"
mkdir -p "$vara_root"
VARA_ROOT="$vara_root" "$build/apps/vara-reg" set \
  'SYSTEM\CurrentControlSet\Services\VARA\Parameters' CFSDatabase REG_SZ "$work/db.json"
start_vara "$build/apps/vara"  # on the state root prepared above

call() { VARA_PORT="$vara_port" "$varactl" --port "$vara_port" --timeout 60 call "$@" 2>&1; }
# One line per answer into the worker's file: "ok" or the error's class.
record() {
  local out=$1 file=$2
  case "$out" in
    *'"class":'*) sed -n 's/.*"class":"\([A-Za-z_]*\)".*/\1/p' <<<"$out" | head -n 1 >>"$file" ;;
    *connect*|*broken*|*'timed out'*) echo "connection-failure" >>"$file" ;;
    *) echo "ok" >>"$file" ;;
  esac
}
cfs_pid() { call Servers s:CFS | sed -n 's/.*"PID":\([0-9]*\).*/\1/p' | head -n 1; }

for _ in $(seq 200); do [ -n "$(cfs_pid)" ] && break; sleep 0.1; done
[ -n "$(cfs_pid)" ] || { echo "the configuration server did not register" >&2; exit 1; }

end=$((SECONDS + minutes * 60))
running() { [ "$SECONDS" -lt "$end" ]; }

lookups() { while running; do record "$(call Locate s:CFS u16:0 u8:2)" "$work/lookups"; done; }
bursts() {
  while running; do
    sleep 60
    "$build/bench/locate_load" persistent --port "$vara_port" --name CFS --clients 8 \
      --seconds 5 >>"$work/bursts" 2>&1 || echo "burst failed" >>"$work/bursts"
  done
}
registrations() {
  local n=0
  while running; do
    VARA_PORT="$vara_port" "$varactl" --port "$vara_port" serve "Reg$((n++ % 20))" \
      >/dev/null 2>&1 &
    local pid=$!
    sleep 0.5
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
starts() {
  local k=0
  while running; do
    local name="Soak$((k++ % 5))"
    record "$(call Locate "s:$name" u16:0 u8:0)" "$work/starts"
    sleep 0.3
    record "$(call Kill "s:$name" u16:0)" "$work/kills"
  done
}
cfs_killer() {
  while running; do
    sleep 120
    local pid
    pid=$(cfs_pid)
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null && echo "killed $pid" >>"$work/cfs_kills"
  done
}
# Each host change is recorded with its answer, so that the database can be checked.
hosts() {
  local n=0
  while running; do
    local host="host$((n % 10))" out
    if ((n % 3 == 2)); then
      out=$(call RemoveHost "s:$host")
      echo "remove $host $out" >>"$work/host_changes"
    else
      out=$(call AddHost "s:$host" "s:RunAsSlave" b:true)
      echo "add $host $out" >>"$work/host_changes"
    fi
    record "$out" "$work/hosts"
    n=$((n + 1))
    sleep 0.5
  done
}
sampler() {
  while running; do
    echo "$(ls "/proc/$vara_pid/task" | wc -l) $(rss_mib "$vara_pid")" >>"$work/samples"
    sleep 10
  done
}

workers=()
for worker in lookups bursts registrations starts cfs_killer hosts sampler; do
  "$worker" &
  workers+=($!)
done
echo "soak of $minutes minutes against the daemon on port $vara_port (pid $vara_pid)"
for pid in "${workers[@]}"; do wait "$pid" || true; done

# ---- Checks -----------------------------------------------------------------------------
failed=0
check() { # CONDITION MESSAGE
  if ! eval "$1"; then echo "FAILED: $2"; failed=1; fi
}

# The database as the configuration server holds it now (let a restart finish first).
for _ in $(seq 100); do [ -n "$(cfs_pid)" ] && break; sleep 0.1; done
kill -TERM "$vara_pid"
for _ in $(seq 600); do kill -0 "$vara_pid" 2>/dev/null || break; sleep 0.1; done
wait "$vara_pid" 2>/dev/null
vara_status=$?

# Host changes answered true, replayed in order; a change that failed is not in the file.
expected=$(awk '$3 == "true" && $1 == "add" { h[$2] = 1 } $3 == "true" && $1 == "remove" { delete h[$2] }
                END { for (k in h) print k }' "$work/host_changes" | sort | tr '\n' ' ')
actual=$(python3 -c 'import json,sys; print(" ".join(sorted(json.load(open(sys.argv[1]))["Servers"]["VARA"]["Hosts"])))' \
  "$work/db.json" 2>/dev/null || echo "unreadable")
check '[ "$expected" = "$actual " ] || [ "$expected" = "$actual" ]' \
  "hosts in the database ($actual) are not the acknowledged ones ($expected)"

unexpected=$(cat "$work"/lookups "$work"/starts "$work"/kills "$work"/hosts 2>/dev/null |
  grep -v -x -E 'ok|ZRM_EServerNotFound|ZRM_EServerStartFailed|ZRM_ECFSIsNotRunning|ZRM_EServerCouldNotStart' || true)
check '[ -z "$unexpected" ]' "unexpected answers: $(sort <<<"$unexpected" | uniq -c | tr '\n' ';')"
asan=$(cat "$work"/asan* 2>/dev/null | grep -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error' || true)
check '[ -z "$asan" ]' "sanitizer reports: $asan"
check '[ "$vara_status" -eq 0 ]' "the daemon exited with status $vara_status"

read -r first_threads first_rss < <(sed -n 2p "$work/samples")
read -r last_threads last_rss < <(tail -n 1 "$work/samples")
median_rss=$(awk '{ print $2 }' "$work/samples" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
check 'awk -v l="$last_rss" -v m="$median_rss" "BEGIN { exit !(l <= m * 1.25 + 2) }"' \
  "resident memory grew: median $median_rss MiB, last $last_rss MiB"
check '[ "$last_threads" -le $((first_threads + 8)) ]' \
  "threads grew: $first_threads at the start, $last_threads at the end"

count() { grep -c -x "$2" "$work/$1" 2>/dev/null || true; }
total() { wc -l <"$work/$1" 2>/dev/null || echo 0; }
printf 'lookups %s (%s ok), starts %s (%s ok), kills %s, host changes %s (%s ok), cfs kills %s\n' \
  "$(total lookups)" "$(count lookups ok)" "$(total starts)" "$(count starts ok)" "$(total kills)" \
  "$(total hosts)" "$(count hosts ok)" "$(total cfs_kills)"
printf 'threads %s -> %s, resident memory %s -> %s MiB (median %s)\n' \
  "$first_threads" "$last_threads" "$first_rss" "$last_rss" "$median_rss"
printf '{"scenario":"soak","minutes":%s,"lookups":%s,"starts":%s,"host_changes":%s,"cfs_kills":%s,"threads_first":%s,"threads_last":%s,"rss_first_mib":%s,"rss_last_mib":%s,"failed":%s}\n' \
  "$minutes" "$(total lookups)" "$(total starts)" "$(total hosts)" "$(total cfs_kills)" \
  "$first_threads" "$last_threads" "$first_rss" "$last_rss" "$failed"
exit "$failed"
