#!/usr/bin/env bash
# Two hosts sharing one configuration in etcd, on this machine: builds VARA, starts a
# three-member etcd cluster on 127.0.0.1 (member i serves clients on port
# ${ETCD_PORT:-23790} + 2i and its peers on the port after; data under the demo root),
# loads the demo database into it, and runs two daemons on ports ${VARA_PORT_A:-8088} and
# ${VARA_PORT_B:-8089}, each with a state root of its own and its own `cfs` on the same
# etcd prefix. It then adds a host through the first daemon and shows the second one
# listing it without being told, and each daemon's own role in the shared tree. Killing any one etcd member (its pid is printed) leaves
# the other two a quorum, and both daemons go on. Everything it started runs until
# Ctrl-C, which ends each process by its id. Try, in another terminal:
#   build/apps/varactl --port 8088 call AddHost s:delta s:RunAsSlave b:true
#   build/apps/varactl --port 8089 call GetHosts
#   build/apps/varactl --port 8089 call SetServerConfiguration s:RunAsSlave
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh build
demo=${VARA_CLUSTER_ROOT:-$PWD/build/cluster-demo}
etcd_port=${ETCD_PORT:-23790}
ports=("${VARA_PORT_A:-8088}" "${VARA_PORT_B:-8089}")
members=(m0 m1 m2)
cluster="" endpoints=""
for i in "${!members[@]}"; do
  cluster+="${cluster:+,}${members[$i]}=http://127.0.0.1:$((etcd_port + 2 * i + 1))"
  endpoints+="${endpoints:+,}127.0.0.1:$((etcd_port + 2 * i))"
done
db="etcd://$endpoints/vara"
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

# A token of this run's own keeps the members from joining another demo's cluster.
token="vara-demo-$$"
etcd_pids=()
for i in "${!members[@]}"; do
  client="http://127.0.0.1:$((etcd_port + 2 * i))" peer="http://127.0.0.1:$((etcd_port + 2 * i + 1))"
  etcd --name "${members[$i]}" --data-dir "$demo/etcd-${members[$i]}" \
    --listen-client-urls "$client" --advertise-client-urls "$client" \
    --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
    --initial-cluster "$cluster" --initial-cluster-state new \
    --initial-cluster-token "$token" >"$demo/etcd-${members[$i]}.log" 2>&1 &
  pids+=($!)
  etcd_pids+=("${members[$i]}=$!")
done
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

echo "etcd members at $endpoints (pids ${etcd_pids[*]}), daemons on ports ${ports[*]}, state under $demo"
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
echo "Each daemon's own role, under its host name (and port, off 8088):"
cfs_port=$("$bin/varactl" --port "${ports[0]}" call Locate s:CFS u16:0 u8:2)
"$bin/varactl" --port "$cfs_port" call Expand s:Servers/VARA/CurrentConfigurations
echo "Ctrl-C stops the daemons and etcd."
wait
