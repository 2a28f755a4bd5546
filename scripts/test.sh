#!/usr/bin/env bash
# Sets up a fresh Debian machine, builds VARA and runs every test three ways: a normal
# build, AddressSanitizer with UndefinedBehaviorSanitizer, and ThreadSanitizer for the
# tests labelled "threaded". Warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh

run_suite() {  # BUILD_DIR SANITIZER [ctest arguments...]
  local dir=$1 sanitizer=$2
  shift 2
  echo "=== build $dir (${sanitizer:-no sanitizer})"
  scripts/build.sh "$dir" -DVARA_WERROR=ON -DVARA_SANITIZE="$sanitizer"
  echo "=== test $dir"
  (cd "$dir" && ctest --output-on-failure --timeout 600 "$@")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite build ""
run_suite build-asan address
run_suite build-tsan thread -L threaded
