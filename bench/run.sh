#!/usr/bin/env bash
# Benchmarks: every Google Benchmark executable in the build, then an HTTP load
# test with wrk: our server's /livez against a bare Beast server on the same
# number of event-loop threads, in alternating rounds (the median of each side
# is compared, which keeps a busy machine from skewing one side); then the real
# gateway in preview mode: its /livez, a refused submission, and its CPU use
# while idle after that load. Last, a summary: every line that names a goal,
# together.
#
#   bash bench/run.sh <build-dir>
#
# Environment: BENCH_THREADS (loop threads, default nproc), BENCH_DURATION
# (per wrk run, default 3s), BENCH_ROUNDS (default 3), BENCH_CONNECTIONS
# (default 64), BENCH_WRK_THREADS (default 4), BENCH_MIN_TIME (Google
# Benchmark minimum time per case, default 0.2), BENCH_IDLE_SECONDS (how long
# the idle gateway is watched, default 5).
set -u

build="${1:-build/release}"
bench_dir="$build/bench"
threads="${BENCH_THREADS:-$(nproc)}"
duration="${BENCH_DURATION:-3s}"
rounds="${BENCH_ROUNDS:-3}"
connections="${BENCH_CONNECTIONS:-64}"
wrk_threads="${BENCH_WRK_THREADS:-4}"
min_time="${BENCH_MIN_TIME:-0.2}"
idle_seconds="${BENCH_IDLE_SECONDS:-5}"

if [ ! -d "$bench_dir" ]; then
  echo "bench: no $bench_dir (build with GATEWAY_BENCH=ON first)" >&2
  exit 1
fi

# Everything up to the summary runs in a subshell whose output is kept: a
# section that is skipped ends it early, and the summary still follows.
run_all() {

# Google Benchmark executables.
found=0
for exe in "$bench_dir"/*_bench; do
  [ -x "$exe" ] || continue
  found=1
  echo "== $(basename "$exe")"
  "$exe" --benchmark_min_time="$min_time" || echo "bench: $(basename "$exe") failed" >&2
done
[ "$found" = 1 ] || echo "bench: no Google Benchmark executables in $bench_dir, skipped"

# HTTP load test.
bare="$bench_dir/bare_server"
ours="${BENCH_SERVER:-$bench_dir/livez_server}"
if [ ! -x "$bare" ] || [ ! -x "$ours" ]; then
  echo "bench: $bare or $ours missing, HTTP load test skipped"
  exit 0
fi
if ! command -v wrk >/dev/null 2>&1; then
  echo "bench: wrk not installed, HTTP load test skipped"
  exit 0
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
}
trap cleanup EXIT

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for p in $(seq "$1" $(($1 + 500))); do
    if ! port_in_use "$p"; then echo "$p"; return 0; fi
  done
  return 1
}
wait_listening() {
  local i
  for i in $(seq 1 100); do
    port_in_use "$1" && return 0
    sleep 0.05
  done
  return 1
}

bare_port=$(free_port 18300) || { echo "bench: no free port" >&2; exit 1; }
"$bare" "$bare_port" "$threads" >/dev/null 2>&1 &
pids+=($!)
wait_listening "$bare_port" || { echo "bench: bare server did not start" >&2; exit 1; }
ours_port=$(free_port $((bare_port + 1))) || { echo "bench: no free port" >&2; exit 1; }
"$ours" "$ours_port" "$threads" >/dev/null 2>&1 &
pids+=($!)
wait_listening "$ours_port" || { echo "bench: $(basename "$ours") did not start" >&2; exit 1; }

rps() {
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" "http://127.0.0.1:$1/livez" 2>/dev/null |
    awk '/^Requests\/sec:/ { print $2 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "== HTTP /livez: wrk -t$wrk_threads -c$connections -d$duration, $threads loop threads, $rounds rounds"
bare_runs=()
ours_runs=()
for r in $(seq 1 "$rounds"); do
  b=$(rps "$bare_port"); o=$(rps "$ours_port")
  bare_runs+=("${b:-0}"); ours_runs+=("${o:-0}")
  echo "round $r: bare ${b:-failed} req/s, ours ${o:-failed} req/s"
done
bare_med=$(printf '%s\n' "${bare_runs[@]}" | median)
ours_med=$(printf '%s\n' "${ours_runs[@]}" | median)
awk -v b="$bare_med" -v o="$ours_med" 'BEGIN {
  printf "median: bare %.0f req/s, ours %.0f req/s\n", b, o
  if (b > 0) printf "http: /livez ours/bare: %.2f (goal >= 0.90)\n", o / b
}'

# The real gateway: /livez (served on the event loops) and a refused submit (an
# unknown runner key, about 1 KiB of JSON), which goes through the worker pool,
# the body read, the authorizer, the evidence answer and the request log line.
gateway="$build/gateway"
if [ ! -x "$gateway" ]; then
  echo "bench: $gateway missing, gateway load test skipped"
  exit 0
fi
data_dir=$(mktemp -d)
gw_port=$(free_port $((ours_port + 1))) || { echo "bench: no free port" >&2; exit 1; }
env -i PATH="$PATH" CORVANE_PREVIEW_MODE=1 CORVANE_HTTP_ADDR="127.0.0.1:$gw_port" \
  CORVANE_STATE_DB_PATH="$data_dir/data/state.db" CORVANECTL_SECRET_PEPPER_FILE="$data_dir/data/pepper" \
  CORVANE_ALLOWED_REPOS=acme/widgets "$gateway" >/dev/null 2>&1 &
pids+=($!)
wait_listening "$gw_port" || { echo "bench: gateway did not start" >&2; exit 1; }

payload=$(head -c 700 /dev/zero | tr '\0' 'a' | base64 -w0)
body="{\"target_repo\":\"acme/widgets\",\"operation\":\"write\",\"target_branch\":\"main\",\"snapshot_hash\":\"0123456789abcdef0123456789abcdef01234567\",\"file_path\":\"docs/bench.md\",\"source_state\":\"absent\",\"payload\":\"$payload\"}"
script="$data_dir/refused.lua"
cat > "$script" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer cvn_live_0123456789abcdef_$(printf '%064d' 0)"
LUA

gw_rps() {
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" "$@" 2>/dev/null | awk '/^Requests\/sec:/ { print $2 }'
}
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -H "Authorization: Bearer cvn_live_0123456789abcdef_$(printf '%064d' 0)" --data "$body" \
  "http://127.0.0.1:$gw_port/api/v1/submit")
echo "== gateway: refused submit answers $status with a ${#body}-byte body"
livez_runs=()
refused_runs=()
for r in $(seq 1 "$rounds"); do
  l=$(gw_rps "http://127.0.0.1:$gw_port/livez")
  s=$(gw_rps -s "$script" "http://127.0.0.1:$gw_port/api/v1/submit")
  livez_runs+=("${l:-0}"); refused_runs+=("${s:-0}")
  echo "round $r: gateway /livez ${l:-failed} req/s, refused submit ${s:-failed} req/s"
done
livez_med=$(printf '%s\n' "${livez_runs[@]}" | median)
refused_med=$(printf '%s\n' "${refused_runs[@]}" | median)
awk -v b="$bare_med" -v l="$livez_med" -v s="$refused_med" 'BEGIN {
  printf "median: gateway /livez %.0f req/s, refused submit %.0f req/s\n", l, s
  if (b > 0) printf "http: gateway /livez / bare: %.2f (goal >= 0.90)\n", l / b
  if (l > 0) printf "http: refused submit / gateway /livez: %.2f (goal >= 0.50)\n", s / l
}'

# CPU the gateway uses while idle, after the load above (worker threads that
# spin or poll while waiting for work would show here): its user and system
# time from /proc over the idle interval.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
gw_pid="${pids[${#pids[@]}-1]}"
sleep 1
t0=$(cpu_ticks "$gw_pid")
sleep "$idle_seconds"
t1=$(cpu_ticks "$gw_pid")
if [ -n "$t0" ] && [ -n "$t1" ]; then
  awk -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" 'BEGIN {
    printf "http: gateway idle CPU: %.2f%% of one core over %ss (goal < 1%%)\n", (b - a) / hz / s * 100, s
  }'
else
  echo "bench: gateway exited before the idle measurement" >&2
fi
rm -rf "$data_dir"
}

log=$(mktemp)
run_all 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
echo
echo "== summary: each figure beside its goal"
grep -E '\(goal ' "$log" || echo "(no figure with a goal was printed)"
rm -f "$log"
exit "$status"
