#!/usr/bin/env bash
# Stages an installation of a built tree and builds the sample server examples/echo as a
# project of its own against it, once with find_package(vara) and once with pkg-config.
# Needs no root: everything goes into a temporary folder.
#   scripts/check-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/stage

cmake --install "$build" --prefix "$stage" >/dev/null
for program in sbin/vara bin/varactl bin/vara-reg bin/cfs bin/vara-echo; do
  [ -x "$stage/$program" ] || { echo "check-install: $program is not installed" >&2; exit 1; }
done
extra=$(find "$stage" -type f -executable \( -name '*_test' -o -name '*bench*' -o -name '*fuzz*' \))
[ -z "$extra" ] || { echo "check-install: installed test programs: $extra" >&2; exit 1; }
grep -qx "ExecStart=$stage/sbin/vara --SERVICE--" "$stage/lib/systemd/system/vara.service"

cmake -S examples/echo -B "$work/echo" -DCMAKE_PREFIX_PATH="$stage" >/dev/null
cmake --build "$work/echo" -j2 >/dev/null
usage=$("$work/echo/echo-server" --name Echo --instance x 2>&1 || true)
[[ $usage == *"bad instance number"* ]] || { echo "check-install: echo-server: $usage" >&2; exit 1; }

pc_dir=$(dirname "$(find "$stage" -name vara.pc)")
# shellcheck disable=SC2046  # the flags are words
g++ -std=c++20 -o "$work/echo-pc" examples/echo/main.cc examples/echo/echo_server.cc \
  $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs vara)
echo "install: staged, examples/echo built against it (CMake package and pkg-config)"
