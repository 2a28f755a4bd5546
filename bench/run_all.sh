#!/usr/bin/env bash
# Runs every benchmark one after the other and keeps their figures with plots.
#
#   bench/run_all.sh [BUILD_DIR] [OUTPUT_DIR]   defaults: build-release/, docs/figures/
#
# Each script's output goes to OUTPUT_DIR/<script>.txt; their JSON lines are collected in
# OUTPUT_DIR/latest.jsonl, and bench/plot_figures.py draws the PNG files of
# docs/performance.md from them (python3-matplotlib is installed when missing). Scripts
# run in turn, never at once: each one's ratios are measured within its own run. A script
# that fails is named at the end and makes the exit status 1; the others still run.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-release}")
out=$(realpath -m "${2:-$root/docs/figures}")
mkdir -p "$out"
: >"$out/latest.jsonl"

failed=()
for script in run_startup_bench run_locate_bench run_rpc_bench run_scale_bench \
  run_storm_bench run_log_bench run_definitions_bench; do
  echo "== $script" >&2
  if "$here/$script.sh" "$build" >"$out/$script.txt" 2>"$out/$script.err"; then
    grep '^{' "$out/$script.txt" >>"$out/latest.jsonl" || true
    rm -f "$out/$script.err"
  else
    failed+=("$script (see $out/$script.err)")
  fi
done

# Debian's interpreter, which has Debian's matplotlib (another python3 may come first in PATH).
if ! /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
  source "$here/common.sh" >/dev/null
  install_packages python3-matplotlib
fi
/usr/bin/python3 "$here/plot_figures.py" "$out" "$out/latest.jsonl" || failed+=("plot_figures.py")

if [ ${#failed[@]} -gt 0 ]; then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "figures: $out/latest.jsonl, plots: $out/*.png" >&2
