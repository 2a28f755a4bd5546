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

# The machine's CPU time so far, all of it and the part its host took for other guests
# (steal): "TOTAL STEAL" in clock ticks.
cpu_times() { awk '/^cpu / { for (i = 2; i <= NF; i++) t += $i; print t, $9; exit }' /proc/stat; }
# The host's share of the time since TOTAL STEAL, in percent. On a virtual machine whose
# host is busy every rate drops and start times spread, the peers' and the daemon's
# unevenly: a script's figures are read with it, and a quiet run has it near 0.
steal_percent() {
  local total steal
  read -r total steal < <(cpu_times)
  awk -v t="$((total - $1))" -v s="$((steal - $2))" \
    'BEGIN { printf "%.1f", (t > 0 ? 100 * s / t : 0) }'
}

failed=()
for script in run_startup_bench run_locate_bench run_rpc_bench run_scale_bench \
  run_storm_bench run_log_bench run_definitions_bench; do
  echo "== $script" >&2
  read -r total0 steal0 < <(cpu_times)
  if "$here/$script.sh" "$build" >"$out/$script.txt" 2>"$out/$script.err"; then
    grep '^{' "$out/$script.txt" >>"$out/latest.jsonl" || true
    rm -f "$out/$script.err"
  else
    failed+=("$script (see $out/$script.err)")
  fi
  steal=$(steal_percent "$total0" "$steal0")
  echo "   the host took $steal % of the machine's time (steal)" >&2
  printf '\nthe host took %s %% of the machine'"'"'s time during this run (steal)\n' "$steal" \
    >>"$out/$script.txt"
  printf '{"scenario":"host_steal","script":"%s","steal_pct":%s}\n' "$script" "$steal" \
    >>"$out/latest.jsonl"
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
