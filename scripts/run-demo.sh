#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds VARA and runs the daemon in the foreground on
# port ${VARA_PORT:-8088} with the demo configuration, its state under
# ${VARA_ROOT:-build/demo-root}. The daemon starts the configuration server `cfs` on a
# copy of examples/demo/database.json and starts the demo's servers when a client asks
# for them. Stop it with Ctrl-C. It prints the exports that another terminal needs to
# reach it, then for example:
#   build/apps/varactl call Locate s:EchoDemo u16:0 u8:0
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh build
export VARA_ROOT=${VARA_ROOT:-$PWD/build/demo-root}
mkdir -p "$VARA_ROOT/log"

# cfs writes every change into its database: it gets a fresh copy at every start, and
# the example in the repository is never written. PathEcho finds vara-echo through the
# search path its definition adds: the folder of the built programs.
db="$VARA_ROOT/database.json"
sed "s|@DEMO_BIN@|$PWD/build/apps|g" examples/demo/database.json >"$db"
params='SYSTEM\CurrentControlSet\Services\VARA\Parameters'
build/apps/vara-reg set "$params" CFSDatabase REG_SZ "$db"
build/apps/vara-reg set "$params" CFSExecutable REG_SZ "$PWD/build/apps/cfs"
build/apps/vara-reg set "$params" LogFile REG_SZ "$VARA_ROOT/log/vara.log"
build/apps/vara-reg set "$params" LogLevel REG_DWORD 1

# The product's roots: GreetingEcho's environment names the data root.
export ZR_PROG_TIDEWRIGHT_V181="$VARA_ROOT/prog"
export ZR_DATA_TIDEWRIGHT_V181="$VARA_ROOT/data"
mkdir -p "$ZR_PROG_TIDEWRIGHT_V181" "$ZR_DATA_TIDEWRIGHT_V181"

export VARA_PORT=${VARA_PORT:-8088}
echo "Daemon on port $VARA_PORT, state root $VARA_ROOT. In another shell:"
echo "  cd $PWD"
echo "  export VARA_ROOT=$VARA_ROOT VARA_PORT=$VARA_PORT"
echo "  build/apps/varactl call Locate s:EchoDemo u16:0 u8:0"
echo "Log files in $VARA_ROOT/log; follow them with: build/apps/varactl log"
exec build/apps/vara --SERVICE--
