#!/usr/bin/env bash
# Smoke test of the built gateway executable: starts it in preview mode on a
# free loopback port with a temporary data directory, probes the agent routes,
# checks a start with a bad PORT, and stops it. Every wait is bounded.
set -euo pipefail

gateway="${1:?usage: smoke_test.sh PATH_TO_GATEWAY}"
[ -x "$gateway" ] || { echo "not executable: $gateway" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/gateway-smoke.XXXXXX")"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  if [ -f "$work/stderr" ]; then
    echo "--- gateway stderr ---" >&2
    cat "$work/stderr" >&2
  fi
  exit 1
}

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
base="http://127.0.0.1:$port"

common_env=(
  PATH="$PATH"
  CORVANE_PREVIEW_MODE=1
  CORVANE_HTTP_ADDR="127.0.0.1:$port"
  CORVANE_STATE_DB_PATH="$work/data/state.db"
  CORVANECTL_SECRET_PEPPER_FILE="$work/data/pepper"
)

# A runner key issued from the command line before the start.
env -i "${common_env[@]}" timeout 30 "$gateway" admin create-runner-key \
  --repo acme/widgets --branches main --format env >"$work/key.out" 2>"$work/key.err" ||
  fail "admin create-runner-key: $(cat "$work/key.err")"
grep -Eq '^CORVANE_API_KEY=cvn_live_[0-9a-f]{16}_[0-9a-f]{64}$' "$work/key.out" || fail "runner key output: $(cat "$work/key.out")"
runner_key="$(sed 's/^CORVANE_API_KEY=//' "$work/key.out")"

env -i "${common_env[@]}" "$gateway" >"$work/stdout" 2>"$work/stderr" &
pid=$!

# Wait (at most 15 s) until it answers.
ready=""
for _ in $(seq 1 150); do
  if ! kill -0 "$pid" 2>/dev/null; then fail "gateway exited early"; fi
  if curl -s --max-time 1 -o /dev/null "$base/livez"; then ready=1; break; fi
  sleep 0.1
done
[ -n "$ready" ] || fail "gateway did not answer within 15 s"

expected_banner="corvane cloud service listening on $base/api/v1/submit"
[ "$(head -n1 "$work/stdout")" = "$expected_banner" ] || fail "banner: $(cat "$work/stdout")"

# status and body of one request
probe() {
  curl -s --max-time 5 -o "$work/body" -w '%{http_code}' "$@"
}

code="$(probe "$base/livez")"
[ "$code" = 200 ] || fail "/livez status $code"
[ "$(cat "$work/body")" = "ok" ] || fail "/livez body: $(cat "$work/body")"

code="$(probe "$base/healthz")"
[ "$code" = 503 ] || fail "/healthz status $code (no GitHub App is configured)"

code="$(probe -X POST -H 'Content-Type: application/json' \
  --data-binary '{"operation":"write","target_repo":"acme/widgets","target_branch":"main"}' \
  "$base/api/v1/submit")"
[ "$code" = 401 ] || fail "submit without a key: status $code, body $(cat "$work/body")"
grep -q '"decision":"Blocked"' "$work/body" || fail "submit without a key: body $(cat "$work/body")"

# With the issued key the request passes authorization; the empty allow-list
# then refuses the repository.
code="$(probe -X POST -H 'Content-Type: application/json' -H "Authorization: Bearer $runner_key" \
  --data-binary '{"operation":"write","target_repo":"acme/widgets","target_branch":"main"}' \
  "$base/api/v1/submit")"
[ "$code" != 401 ] || fail "submit with the issued key: status 401, body $(cat "$work/body")"

[ "$(stat -c '%a' "$work/data")" = 700 ] || fail "data directory mode $(stat -c '%a' "$work/data")"
[ "$(stat -c '%a' "$work/data/pepper")" = 600 ] || fail "pepper file mode $(stat -c '%a' "$work/data/pepper")"

kill "$pid"
wait "$pid" 2>/dev/null || true
pid=""

# A bad PORT ends the start with status 1 and the exact text.
set +e
env -i PATH="$PATH" PORT=70000 CORVANE_PREVIEW_MODE=1 \
  CORVANE_STATE_DB_PATH="$work/data2/state.db" CORVANECTL_SECRET_PEPPER=p \
  timeout 10 "$gateway" >"$work/bad.out" 2>"$work/bad.err"
status=$?
set -e
[ "$status" = 1 ] || fail "bad PORT: exit status $status"
[ "$(cat "$work/bad.err")" = "invalid HTTP listen configuration: invalid PORT: port must be between 1 and 65535" ] ||
  fail "bad PORT: stderr $(cat "$work/bad.err")"
[ ! -s "$work/bad.out" ] || fail "bad PORT: unexpected stdout $(cat "$work/bad.out")"

echo "gateway smoke test passed"
