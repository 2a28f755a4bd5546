#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds VARA and runs the daemon in the foreground on
# port ${VARA_PORT:-8088}, with its state under ${VARA_ROOT:-build/demo-root}. Stop it
# with Ctrl-C. In another terminal:  build/apps/varactl call GetBuildDate
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
scripts/build.sh build
export VARA_ROOT=${VARA_ROOT:-$PWD/build/demo-root}
mkdir -p "$VARA_ROOT"
echo "Daemon on port ${VARA_PORT:-8088}, state root $VARA_ROOT"
exec build/apps/vara --SERVICE--
