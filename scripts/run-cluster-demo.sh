#!/usr/bin/env bash
# Two hosts sharing one configuration in etcd, on this machine: builds VARA, starts a
# one-member etcd on 127.0.0.1:${ETCD_PORT:-23790} (data under the demo root), loads the
# demo database into it, and runs two daemons on ports ${VARA_PORT_A:-8088} and
# ${VARA_PORT_B:-8089}, each with a state root of its own and its own `cfs` on the same
# etcd prefix. It then adds a host through the first daemon and shows the second one
# listing it without being told. Everything it started runs until Ctrl-C, which ends
# each process by its id. Try, in another terminal:
#   build/apps/varactl --port 8088 call AddHost s:delta s:RunAsSlave b:true
#   build/apps/varactl --port 8089 call GetHosts
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh build
demo=${VARA_CLUSTER_ROOT:-$PWD/build/cluster-demo}
etcd_port=${ETCD_PORT:-23790}
ports=("${VARA_PORT_A:-8088}" "${VARA_PORT_B:-8089}")
db="etcd://127.0.0.1:$etcd_port/vara"
bin=$PWD/build/apps
rm -rf "$demo"
mkdir -p "$demo"

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
trap "exit 130" INT TERM

etcd --name demo --data-dir "$demo/etcd" \
  --listen-client-urls "http://127.0.0.1:$etcd_port" \
  --advertise-client-urls "http://127.0.0.1:$etcd_port" \
  --listen-peer-urls "http://127.0.0.1:$((etcd_port + 1))" \
  --initial-advertise-peer-urls "http://127.0.0.1:$((etcd_port + 1))" \
  --initial-cluster "demo=http://127.0.0.1:$((etcd_port + 1))" >"$demo/etcd.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  "$bin/cfs" --db="$db" --export >/dev/null 2>&1 && break
  sleep 0.2
done
sed "s|@DEMO_BIN@|$bin|g" examples/demo/database.json >"$demo/database.json"
"$bin/cfs" --db="$db" --import="$demo/database.json" --force

params='SYSTEM\CurrentControlSet\Services\VARA\Parameters'
for i in 0 1; do
  root="$demo/host$i"
  mkdir -p "$root/log"
  VARA_ROOT=$root "$bin/vara-reg" set "$params" CFSDatabase REG_SZ "$db"
  VARA_ROOT=$root "$bin/vara-reg" set "$params" CFSExecutable REG_SZ "$bin/cfs"
  VARA_ROOT=$root "$bin/vara-reg" set "$params" LogFile REG_SZ "$root/log/vara.log"
  VARA_ROOT=$root VARA_PORT=${ports[$i]} "$bin/vara" --SERVICE-- >"$root/out.log" 2>&1 &
  pids+=($!)
done
for port in "${ports[@]}"; do
  for _ in $(seq 100); do
    [ "$("$bin/varactl" --port "$port" call IsVARAReady 2>/dev/null)" = "true" ] && break
    sleep 0.2
  done
done

echo "etcd at 127.0.0.1:$etcd_port, daemons on ports ${ports[*]}, state under $demo"
echo "Adding host gamma through the daemon on port ${ports[0]}..."
"$bin/varactl" --port "${ports[0]}" call AddHost s:gamma s:RunAsSlave b:true
for _ in $(seq 50); do
  if "$bin/varactl" --port "${ports[1]}" call GetHosts | grep -q gamma; then
    echo "The daemon on port ${ports[1]} lists it:"
    "$bin/varactl" --port "${ports[1]}" call GetHosts
    break
  fi
  sleep 0.1
done
echo "Ctrl-C stops the daemons and etcd."
wait
