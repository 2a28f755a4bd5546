# Shared by the benchmark scripts (sourced, not run): building, free ports, the processes
# a script starts (each ended by its PID when the script exits), Redis as a baseline.
#
# Priorities: the daemon raises its own priority to nice -10 when it may (as root). So
# that neither side of a comparison gets more of the CPU from the scheduler, every other
# process a benchmark starts (load generators, Redis, the peers) then runs at nice -10 as
# well: "${prio[@]}" in front of a command.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$bench_dir/.." && pwd)

prio=()
[ "$(id -u)" -eq 0 ] && prio=(nice -n -10)

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Installs Debian packages that are missing (non-interactively).
install_packages() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -q --no-install-recommends "$@" </dev/null ||
    { $sudo apt-get update -q && $sudo apt-get install -y -q --no-install-recommends "$@" </dev/null; }
}

# Builds the targets in `build` (configuring a Release build there when it has none).
build_targets() {
  local build=$1
  shift
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
  fi
  local build_type
  build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ "$build_type" = Release ] || echo "note: $build is a $build_type build; Release measures best" >&2
  cmake --build "$build" --target "$@" -j "$(nproc)"
}

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nobody listens on, below the ephemeral range (where a benchmark's own client
# connections could hold it). Start the server on it before asking for the next one.
free_port() {
  local port
  for _ in $(seq 200); do
    port=$((20000 + RANDOM % 12000))
    if ! accepts "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

# Waits until `port` accepts connections while process `pid` lives.
wait_for_port() {
  local pid=$1 port=$2 name=$3 log=$4
  for _ in $(seq 300); do
    accepts "$port" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "$name exited before listening on port $port; its output:" >&2
      tail -n 20 "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$name did not listen on port $port within 30 s" >&2
  exit 1
}

rss_mib() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

json_field() { sed -n "s/.*\"$2\":\"\{0,1\}\([0-9.]*\).*/\1/p" <<<"$1"; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# The targets start_vara runs: the daemon, its configuration server, the store's and the
# daemon's clients.
vara_targets=(vara cfs vara-reg varactl)

# Starts the daemon `vara` on a free port with a fresh state root; sets vara_port,
# vara_pid and vara_root. Its log files go to the folder "log" of that state root.
# A third argument names the daemon, for a script that runs more than one: its state root
# is then "$work/NAME-root" and its output "$work/NAME.log" (default: vara).
# The daemon runs only with its configuration server: the state root names `database`
# as "CFSDatabase", or when none is given and the caller has not named one there already
# (soak.sh does), a copy of the demo database (examples/demo); and the cfs beside `vara`
# as "CFSExecutable". Returns once the daemon answers "IsVARAReady" with true.
start_vara() {
  local vara=$1 database=${2:-} name=${3:-vara}
  local apps
  apps=$(dirname "$vara")
  vara_port=$(free_port)
  vara_root="$work/$name-root"
  vara_log="$work/$name.log"
  mkdir -p "$vara_root"
  local reg=(env VARA_ROOT="$vara_root" "$apps/vara-reg")
  local params='SYSTEM\CurrentControlSet\Services\VARA\Parameters'
  if [ -z "$database" ] && ! "${reg[@]}" get "$params" CFSDatabase >/dev/null 2>&1; then
    database="$work/demo-database.json"
    sed "s|@DEMO_BIN@|$apps|g" "$root/examples/demo/database.json" >"$database"
  fi
  [ -z "$database" ] || "${reg[@]}" set "$params" CFSDatabase REG_SZ "$database"
  "${reg[@]}" set "$params" CFSExecutable REG_SZ "$apps/cfs"
  env -u NOTIFY_SOCKET TMPDIR="$work" VARA_ROOT="$vara_root" VARA_PORT="$vara_port" \
    "$vara" --SERVICE-- >"$vara_log" 2>&1 &
  vara_pid=$!
  pids+=("$vara_pid")
  wait_for_ready "$apps/varactl"
}

# Asks the daemon started by start_vara "IsVARAReady" every 50 ms until it answers true
# (its location requests of ordinary servers are refused until then), for at most 60 s.
wait_for_ready() {
  local varactl=$1 end=$((SECONDS + 60))
  until [ "$(VARA_PORT="$vara_port" VARA_ROOT="$vara_root" "$varactl" --timeout 10 \
    call IsVARAReady 2>/dev/null)" = true ]; do
    if ! kill -0 "$vara_pid" 2>/dev/null; then
      echo "vara exited before it was ready; its output and log:" >&2
      tail -n 20 "$vara_log" "$vara_root"/log/* >&2 2>/dev/null || true
      exit 1
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      echo "vara was not ready within 60 s (its log: $vara_root/log)" >&2
      exit 1
    fi
    sleep 0.05
  done
}

# ---- Redis ------------------------------------------------------------------------------

# Starts redis-server (no persistence) on a free port; sets redis_port and redis_pid.
start_redis() {
  if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
    install_packages redis-server redis-tools
  fi
  # (On a machine run by systemd, the redis-server package also enables its own service on
  # port 6379; the benchmarks do not use it.)
  redis_port=$(free_port)
  "${prio[@]}" redis-server --bind 127.0.0.1 --port "$redis_port" --save '' --appendonly no \
    --daemonize no >"$work/redis.log" 2>&1 &
  redis_pid=$!
  pids+=("$redis_pid")
  wait_for_port "$redis_pid" "$redis_port" redis-server "$work/redis.log"
}

# Runs `locate_load` (the path) against the Redis of start_redis: inline PINGs on
# `clients` persistent connections for `seconds` seconds; prints its JSON line.
redis_load() {
  "${prio[@]}" "$1" persistent --protocol redis --port "$redis_port" --clients "$2" \
    --seconds "$3"
}

# Value of the column named `column` in redis-benchmark's CSV row for test `test`.
csv_field() {
  awk -F, -v test="\"$2\"" -v column="\"$3\"" '
    NR == 1 { for (i = 1; i <= NF; i++) if ($i == column) c = i }
    $1 == test { gsub(/"/, "", $c); print $c }' "$1"
}

# Runs redis-benchmark's PING tests with `clients` connections for about `seconds`
# seconds; writes the CSV to the file `csv`.
redis_ping() {
  local clients=$1 seconds=$2 csv=$3
  # redis-benchmark runs a number of requests, not a time: a short run sizes the real one.
  "${prio[@]}" redis-benchmark -h 127.0.0.1 -p "$redis_port" -c "$clients" -n 20000 \
    -t ping_mbulk --csv >"$work/probe.csv"
  local requests
  requests=$(awk -v r="$(csv_field "$work/probe.csv" PING_MBULK rps)" -v s="$seconds" \
    'BEGIN { n = int(r * s); print (n < 20000 ? 20000 : n) }')
  "${prio[@]}" redis-benchmark -h 127.0.0.1 -p "$redis_port" -c "$clients" -n "$requests" \
    -t ping --csv >"$csv"
}
