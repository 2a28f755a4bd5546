#!/usr/bin/env bash
# Sets up a fresh Debian machine, checks that the folders' includes point down the layers,
# builds VARA and runs every test three ways: a normal build (g++), AddressSanitizer with
# UndefinedBehaviorSanitizer (g++), and ThreadSanitizer for the tests labelled "threaded"
# (clang++, which also checks the locking with its thread-safety analysis). Warnings are
# errors. The normal build is also installed into a temporary folder, and the sample server
# built against that installation (scripts/check-install.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh

scripts/check-layers.sh

run_suite() {  # BUILD_DIR COMPILER SANITIZER [ctest arguments...]
  local dir=$1 compiler=$2 sanitizer=$3
  shift 3
  echo "=== build $dir ($compiler, ${sanitizer:-no sanitizer})"
  scripts/build.sh "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DVARA_WERROR=ON \
    -DVARA_SANITIZE="$sanitizer"
  echo "=== test $dir"
  (cd "$dir" && ctest --output-on-failure --timeout 600 "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite build g++ ""
scripts/check-install.sh build
run_suite build-asan g++ address
run_suite build-tsan clang++ thread -L threaded
