#!/usr/bin/env bash
# Benchmarks: every Google Benchmark executable in the build, then an HTTP load
# test with wrk: our server's /livez, the real gateway's /livez (preview mode)
# and a refused submission, against a bare Beast server, and the same
# submission to a handler of our server that does nothing on a worker (what a
# hand-off to a worker costs); the servers and wrk on disjoint CPU sets, in
# alternating rounds; then the gateway's CPU use while idle after that load.
# Last, a summary: every line that names a goal, the floor that the total CPU
# per write is read against and the worker hand-off's ratio, together.
# The run fails (exit status 1) when a goal is MISSED, a benchmark fails, or a
# wrk run saw an answer other than the one expected (2xx; 401 for the refused
# submission and the no-op) or a socket error.
# bench/README.md says how to read the figures.
#
#   bash bench/run.sh <build-dir>
#
# Environment: BENCH_HTTP_ONLY=1 (skip the Google Benchmark executables),
# BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS (taskset lists; default the first and
# the second half of the CPUs), BENCH_THREADS (loop threads of the bare and
# liveness servers, default the size of the server set; the gateway takes one
# per CPU it may use), BENCH_WRK_THREADS (default the size of the client set),
# BENCH_CONNECTIONS (default 64), BENCH_DURATION (per wrk run, default 2s),
# BENCH_WARMUP (one run per server first, default 1s), BENCH_ROUNDS (default
# 5), BENCH_MIN_TIME (Google Benchmark minimum time per case, default 0.2),
# BENCH_IDLE_SECONDS (how long the idle gateway is watched, default 5).
set -u

build="${1:-build/release}"
bench_dir="$build/bench"
duration="${BENCH_DURATION:-2s}"
warmup="${BENCH_WARMUP:-1s}"
rounds="${BENCH_ROUNDS:-5}"
connections="${BENCH_CONNECTIONS:-64}"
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
if [ "${BENCH_HTTP_ONLY:-0}" = 1 ]; then
  echo "bench: Google Benchmark executables skipped (BENCH_HTTP_ONLY=1)"
else
  found=0
  for exe in "$bench_dir"/*_bench; do
    [ -x "$exe" ] || continue
    found=1
    echo "== $(basename "$exe")"
    if ! "$exe" --benchmark_min_time="$min_time"; then
      echo "bench: $(basename "$exe") failed: FAILED" >&2
      echo "$(basename "$exe")" >>"$failures"
    fi
  done
  [ "$found" = 1 ] || echo "bench: no Google Benchmark executables in $bench_dir, skipped"
fi

# HTTP load test: three servers started side by side on one CPU set, wrk on
# another (the sets are disjoint, so the client never takes CPU from the server
# it measures, and both sides of every ratio get the same CPUs): the bare Beast
# server, our server with the liveness route alone, and the real gateway in
# preview mode. A short warm-up run against each, then rounds of one run per
# target, in forward and reverse order by turns so that neither side of a
# ratio always goes first. Each ratio is taken within a round (its two runs are
# seconds apart) and its median over the rounds is printed with the spread.
bare="$bench_dir/bare_server"
ours="${BENCH_SERVER:-$bench_dir/livez_server}"
gateway="$build/gateway"
for exe in "$bare" "$ours" "$gateway"; do
  if [ ! -x "$exe" ]; then
    echo "bench: $exe missing, HTTP load test skipped"
    exit 0
  fi
done
if ! command -v wrk >/dev/null 2>&1; then
  echo "bench: wrk not installed, HTTP load test skipped"
  exit 0
fi

# CPU sets: the servers take the first half of the CPUs, wrk the rest.
ncpu=$(nproc)
if [ "$ncpu" -ge 2 ]; then
  half=$((ncpu / 2))
  server_cpus="${BENCH_SERVER_CPUS:-0-$((half - 1))}"
  client_cpus="${BENCH_CLIENT_CPUS:-$half-$((ncpu - 1))}"
else
  server_cpus="${BENCH_SERVER_CPUS:-0}"
  client_cpus="${BENCH_CLIENT_CPUS:-0}"
fi
cpu_count() { # "0-3,6" -> 5
  local n=0 part
  for part in ${1//,/ }; do
    if [[ "$part" == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
threads="${BENCH_THREADS:-$(cpu_count "$server_cpus")}"
wrk_threads="${BENCH_WRK_THREADS:-$(cpu_count "$client_cpus")}"
on_client() { taskset -c "$client_cpus" "$@"; }

pids=()
data_dir=$(mktemp -d)
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  rm -rf "$data_dir"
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
taskset -c "$server_cpus" "$bare" "$bare_port" "$threads" >/dev/null 2>&1 &
bare_pid=$!
pids+=($bare_pid)
wait_listening "$bare_port" || { echo "bench: bare server did not start" >&2; exit 1; }
ours_port=$(free_port $((bare_port + 1))) || { echo "bench: no free port" >&2; exit 1; }
taskset -c "$server_cpus" "$ours" "$ours_port" "$threads" >/dev/null 2>&1 &
ours_pid=$!
pids+=($ours_pid)
wait_listening "$ours_port" || { echo "bench: $(basename "$ours") did not start" >&2; exit 1; }
# (taskset execs the server, so $! is its pid.) The gateway runs one loop
# thread per CPU it may use, as many as the others.
gw_port=$(free_port $((ours_port + 1))) || { echo "bench: no free port" >&2; exit 1; }
env -i PATH="$PATH" CORVANE_PREVIEW_MODE=1 CORVANE_HTTP_ADDR="127.0.0.1:$gw_port" \
  CORVANE_STATE_DB_PATH="$data_dir/data/state.db" CORVANECTL_SECRET_PEPPER_FILE="$data_dir/data/pepper" \
  CORVANE_ALLOWED_REPOS=acme/widgets taskset -c "$server_cpus" "$gateway" >/dev/null 2>&1 &
gw_pid=$!
pids+=($gw_pid)
wait_listening "$gw_port" || { echo "bench: gateway did not start" >&2; exit 1; }

# The refused submission: an unknown runner key and about 1 KiB of JSON. It
# is refused on sight, on the event loop: the body read, the authorizer, the
# evidence answer and the request log line.
payload=$(head -c 700 /dev/zero | tr '\0' 'a' | base64 -w0)
body="{\"target_repo\":\"acme/widgets\",\"operation\":\"write\",\"target_branch\":\"main\",\"snapshot_hash\":\"0123456789abcdef0123456789abcdef01234567\",\"file_path\":\"docs/bench.md\",\"source_state\":\"absent\",\"payload\":\"$payload\"}"
bearer="cvn_live_0123456789abcdef_$(printf '%064d' 0)"
script="$data_dir/refused.lua"
# wrk counts the 401s as non-2xx answers: the script counts the answers that
# are not 401 instead, and prints them at the end.
cat > "$script" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $bearer"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) unexpected = 0 end
function response(status, headers, body) if status ~= 401 then unexpected = unexpected + 1 end end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("unexpected") end
  io.write(string.format("Unexpected answers: %d\\n", n))
end
LUA
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -H "Authorization: Bearer $bearer" --data "$body" "http://127.0.0.1:$gw_port/api/v1/submit")

names=(bare ours gw_livez refused noop)
declare -A label=([bare]="bare" [ours]="ours" [gw_livez]="gateway /livez" [refused]="refused submit"
  [noop]="no-op on a worker")
declare -A pid_of=([bare]=$bare_pid [ours]=$ours_pid [gw_livez]=$gw_pid [refused]=$gw_pid [noop]=$ours_pid)
declare -A args=(
  [bare]="http://127.0.0.1:$bare_port/livez"
  [ours]="http://127.0.0.1:$ours_port/livez"
  [gw_livez]="http://127.0.0.1:$gw_port/livez"
  [refused]="-s $script http://127.0.0.1:$gw_port/api/v1/submit"
  [noop]="-s $script http://127.0.0.1:$ours_port/api/v1/submit"
)
declare -A expects_401=([refused]=1 [noop]=1)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null; }
hz=$(getconf CLK_TCK)
# One wrk run: "<req/s> <server CPU microseconds per request> <CPUs the server
# kept busy> <wrong answers and socket errors>". A run with any of the last
# is reported, and fails the benchmark: a server answering 500 must not count
# as serving.
run() { # target, duration
  local t0 t1 out bad r c u
  t0=$(cpu_ticks "${pid_of[$1]}")
  # shellcheck disable=SC2086 # args holds words
  out=$(on_client wrk -t"$wrk_threads" -c"$connections" -d"$2" ${args[$1]} 2>/dev/null)
  t1=$(cpu_ticks "${pid_of[$1]}")
  read -r r c u bad < <(awk -v t0="${t0:-0}" -v t1="${t1:-0}" -v hz="$hz" -v want401="${expects_401[$1]:-0}" '
    /requests in/ { n = $1; d = $4; sub(/s,?$/, "", d) }
    /^Requests\/sec:/ { r = $2 }
    /Non-2xx or 3xx responses:/ { if (!want401) bad += $NF }
    /^Unexpected answers:/ { bad += $NF }
    /Socket errors:/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { v = $i; sub(/,/, "", v); bad += v } }
    END { if (n == 0) bad += 1
      printf "%s %s %s %d\n", r + 0, (n > 0 ? (t1 - t0) / hz / n * 1e6 : 0), (d > 0 ? (t1 - t0) / hz / d : 0), bad }' <<<"$out")
  if [ "${bad:-1}" != 0 ]; then
    echo "bench: ${label[$1]}: $bad wrong answers or socket errors in a wrk run: FAILED" >&2
    echo "$1" >>"$failures"
    grep -E 'Non-2xx|Socket errors|Unexpected answers' <<<"$out" | sed 's/^/bench:   /' >&2
  fi
  echo "$r $c $u"
}
# Median, minimum and maximum of the numbers on stdin.
stats() { sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print 0, 0, 0; exit }
  m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  print m, v[1], v[NR] }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > 0 ? a / b : 0) }'; }

echo "== HTTP: wrk -t$wrk_threads -c$connections -d$duration on CPUs $client_cpus; servers on CPUs $server_cpus" \
  "with $threads loop threads; $rounds rounds after a ${warmup} warm-up"
echo "refused submit answers $status with a ${#body}-byte body"
for n in "${names[@]}"; do run "$n" "$warmup" >/dev/null; done
declare -A runs=() cpus=() busy=() ratios=() cpu_ratios=()
pairs=("ours_bare ours bare" "gw_bare gw_livez bare" "refused_gw refused gw_livez" "noop_ours noop ours")
for r in $(seq 1 "$rounds"); do
  order=("${names[@]}")
  if [ $((r % 2)) = 0 ]; then order=(noop refused gw_livez ours bare); fi
  declare -A got=() cpu=()
  for n in "${order[@]}"; do
    read -r v c u < <(run "$n" "$duration")
    got[$n]=$v; cpu[$n]=$c
    runs[$n]+="$v "; cpus[$n]+="$c "; busy[$n]+="$u "
  done
  for p in "${pairs[@]}"; do
    read -r key a b <<<"$p"
    ratios[$key]+="$(div "${got[$a]}" "${got[$b]}") "
    # Requests per CPU-second: the inverse ratio of CPU per request.
    cpu_ratios[$key]+="$(div "${cpu[$b]}" "${cpu[$a]}") "
  done
  line="round $r:"
  for n in "${names[@]}"; do line+=" ${label[$n]} $(printf '%.0f req/s %.1f us' "${got[$n]}" "${cpu[$n]}"),"; done
  echo "${line%,}"
done
for n in "${names[@]}"; do
  read -r med lo hi < <(printf '%s\n' ${runs[$n]} | stats)
  read -r cmed clo chi < <(printf '%s\n' ${cpus[$n]} | stats)
  read -r umed _ _ < <(printf '%s\n' ${busy[$n]} | stats)
  printf 'median: %s %.0f req/s (%.0f-%.0f), server CPU %.1f us per request (%.1f-%.1f), %.1f CPUs busy\n' \
    "${label[$n]}" "$med" "$lo" "$hi" "$cmed" "$clo" "$chi" "$umed"
done
ratio() { # key, text, goal (a minimum) or "" with a note
  read -r med lo hi < <(printf '%s\n' ${ratios[$1]} | stats)
  read -r cmed clo chi < <(printf '%s\n' ${cpu_ratios[$1]} | stats)
  local note="${4:-}"
  if [ -n "$3" ]; then
    note="(goal >= $3: $(awk -v v="$cmed" -v g="$3" 'BEGIN { print (v + 1e-9 >= g ? "met" : "MISSED") }'))"
  fi
  printf 'http: %s: %.2f per CPU-second (%.2f-%.2f over %s rounds; req/s %.2f, %.2f-%.2f) %s\n' \
    "$2" "$cmed" "$clo" "$chi" "$rounds" "$med" "$lo" "$hi" "$note"
}
ratio ours_bare "/livez ours/bare" 0.90
ratio gw_bare "gateway /livez / bare" 0.90
ratio refused_gw "refused submit / gateway /livez" 0.50
ratio noop_ours "no-op on a worker / /livez, ours" "" "(no goal: what a hand-off to a worker costs)"

# CPU the gateway uses while idle, after the load above (worker threads that
# spin or poll while waiting for work would show here): its user and system
# time from /proc over the idle interval.
sleep 1
t0=$(cpu_ticks "$gw_pid")
sleep "$idle_seconds"
t1=$(cpu_ticks "$gw_pid")
if [ -n "$t0" ] && [ -n "$t1" ]; then
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$idle_seconds" 'BEGIN {
    v = (b - a) / hz / s * 100
    printf "http: gateway idle CPU: %.2f%% of one core over %ss (goal < 1%%: %s)\n", v, s, (v < 1 ? "met" : "MISSED")
  }'
else
  echo "bench: gateway exited before the idle measurement" >&2
fi
}

log=$(mktemp)
failures=$(mktemp)  # one line per benchmark or wrk run that failed
run_all 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
echo
echo "== summary: each figure beside its goal"
grep -E '\(goal |answers at once|no-op on a worker /|MISSED|FAILED' "$log" || echo "(no figure with a goal was printed)"
missed=$(grep -c 'MISSED' "$log")
failed=$(wc -l <"$failures")
rm -f "$log" "$failures"
if [ "$missed" != 0 ] || [ "$failed" != 0 ]; then
  echo "bench: $missed goals MISSED, $failed runs FAILED"
  [ "$status" = 0 ] && status=1
fi
exit "$status"
