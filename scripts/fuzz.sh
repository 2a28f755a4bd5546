#!/usr/bin/env bash
# Fuzzes the wire decoder (fuzz/wire_fuzz.cc) or the configuration database's file format
# (fuzz/configdb_fuzz.cc) for a number of seconds.
#
#   scripts/fuzz.sh [wire|configdb] [SECONDS [LIBFUZZER_FLAG...]]   default: wire, 300 s
#
# Flags after SECONDS go to libFuzzer as they are, e.g. -jobs=2, or -fork=1
# -ignore_crashes=1 to go on after a crash.
#
# Builds in build-fuzz/ with clang, ASan+UBSan and libFuzzer's coverage instrumentation
# on every library, seeds build-fuzz/corpus-TARGET/ with a few valid inputs (frame bodies
# and values; database files), and runs the fuzzer there; the corpus grows from run to run. A crashing input is written to
# build-fuzz/artifacts/ and the script exits non-zero. Installs clang and its libFuzzer
# runtime (Debian: clang, libclang-rt-14-dev) when they are missing.
set -euo pipefail

target=wire
case "${1:-}" in wire | configdb) target=$1 && shift ;; esac
seconds=${1:-300}
shift $(($# > 0 ? 1 : 0))
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
corpus="$build/corpus-$target"
artifacts="$build/artifacts"

# ---- Toolchain -------------------------------------------------------------------------
fuzzer_runtime_present() {
  command -v clang++ >/dev/null || return 1
  local resource
  resource=$(clang++ -print-resource-dir)
  compgen -G "$resource/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null
}

if ! fuzzer_runtime_present; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev </dev/null
fi

# ---- Build -----------------------------------------------------------------------------
CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVARA_SANITIZE=address \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build" --target "${target}_fuzz" -j "$(nproc)"

# ---- Seeds -----------------------------------------------------------------------------
mkdir -p "$corpus" "$artifacts"
if [ "$target" = configdb ]; then
  # The demo's database, and values of every form the file has.
  cp "$root/examples/demo/database.json" "$corpus/seed-demo.json"
  printf '%s' '{"a": {"$array": [1, -2, "x"], "$base": 0}, "b": {"$url": "file:///tmp"}, "c": {"$u8": 7}, "d": {"$u16": 8090}, "e": {"$i32": -5}, "f": [true, null, {"g": {}}]}' >"$corpus/seed-forms.json"
fi
# Frame bodies (kind, id, value) and lone values, as the encoder writes them.
seeds=()
[ "$target" = wire ] && seeds=(
  # request {"M": "GetNrCPU"}, id 1
  "request-getnrcpu 01000000010c00000001000000014d06000000084765744e72435055"
  # request {"M": "Locate", "P1": "CFS", "P2": u16 0, "P3": u8 0}, id 2
  "request-locate 01000000020c00000004000000014d06000000064c6f6361746500000002503106000000034346530000000250320300000000000250330200"
  # reply u16 2, id 1; reply without a value, id 3
  "reply-u16 0200000001030002"
  "reply-none 020000000300"
  # error reply: ZRM_ENoSuchServerMethod "Foo" with data "Foo", from zrm_server.cc:152
  "error-nosuchmethod 03000000040f000000175a524d5f454e6f537563685365727665724d6574686f6400000003466f6f0000000d7a726d5f7365727665722e6363000000980600000003466f6f"
  # command ["DEBUGLEVEL", u32 3]
  "command-debuglevel 04000000000a00000002060000000a44454255474c4556454c0400000003"
  # tree {Servers: {CFS: {Enabled: true, Port: u16 8090}}}
  "value-tree 0d0000000100000007536572766572730d00000001000000034346530d0000000200000007456e61626c6564010100000004506f7274031f9a"
  # array with lower bound 1: [i32 -1, url file:///tmp/x]
  "value-array 0b000000010000000205ffffffff070000000d66696c653a2f2f2f746d702f78"
  # list [time, data block 00 ff, user alice@host, u8 7, u32 70000]
  "value-scalars 0a000000050800060a24181e4000090000000200ff0e00000005616c69636500000004686f737402070400011170"
  # an exception with an empty class name, and an error reply whose class name holds a NUL
  # byte: both refused (inputs the fuzzer once found breaking the round trip)
  "value-exception-emptyclass 0f0000000000000000000000000000000000"
  "error-nulclass 03000000010f0000000358005900000000000000000000000000"
)
for seed in "${seeds[@]}"; do
  name=${seed%% *}
  hex=${seed#* }
  # Each pair of hex digits becomes one \xHH escape for printf.
  printf '%b' "$(sed 's/../\\x&/g' <<<"$hex")" >"$corpus/seed-$name"
done

# ---- Run -------------------------------------------------------------------------------
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
echo "Fuzzing $target for ${seconds}s; corpus $corpus"
exec "$build/fuzz/${target}_fuzz" "$corpus" \
  -max_total_time="$seconds" \
  -max_len=65536 \
  -rss_limit_mb=2048 \
  -malloc_limit_mb=64 \
  -artifact_prefix="$artifacts/" \
  -print_final_stats=1 \
  "$@"
