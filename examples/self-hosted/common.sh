# Shared by check-test-repo.sh and run-story-demo.sh (sourced, not run).
#
# Checks the environment block of .data/agents.env (CORVANE_URL,
# CORVANE_API_KEY, GITHUB_READ_TOKEN, TEST_REPO, TEST_BRANCH) and the tools
# (curl, python3), exiting 2 with the names of what is missing; then sets
# gateway (CORVANE_URL without a trailing "/"), api (GITHUB_API_URL, default
# https://api.github.com), branch (the one branch of TEST_BRANCH), auth (the
# read token's header) and work (a temporary directory removed on exit), and
# defines fields and http.

missing=""
for v in CORVANE_URL CORVANE_API_KEY GITHUB_READ_TOKEN TEST_REPO TEST_BRANCH; do
  eval "value=\${$v:-}"
  [ -n "$value" ] || missing="$missing $v"
done
if [ -n "$missing" ]; then
  echo "missing environment variable(s):$missing" >&2
  echo "hint: set -a; . .data/agents.env; set +a   (and fill in GITHUB_READ_TOKEN)" >&2
  exit 2
fi
command -v curl >/dev/null 2>&1 || { echo "curl is required" >&2; exit 2; }
command -v python3 >/dev/null 2>&1 || { echo "python3 is required" >&2; exit 2; }

gateway="${CORVANE_URL%/}"
api="${GITHUB_API_URL:-https://api.github.com}"
api="${api%/}"
# agents.env lists the key's whole branch scope; the first entry is the branch.
branch="${TEST_BRANCH%%,*}"
[ "$branch" = "$TEST_BRANCH" ] || echo "note: TEST_BRANCH lists several branches; using $branch"
case "$branch" in
  *'*'* | *'?'* | *'['*) echo "TEST_BRANCH must name one branch, not a pattern: $branch" >&2; exit 2 ;;
esac
auth="Authorization: Bearer $GITHUB_READ_TOKEN"

work="$(mktemp -d)" || exit 2
trap 'rm -rf "$work"' EXIT INT TERM

# fields FILE PREFIX KEY...: sets PREFIX_KEY for each dotted KEY of the JSON
# document in FILE (dots become "_"; empty when absent), in one python3 call.
fields() {
  eval "$(python3 - "$@" <<'PY'
import json, sys
path, prefix, keys = sys.argv[1], sys.argv[2], sys.argv[3:]
try:
    doc = json.load(open(path))
except Exception:
    doc = None
for key in keys:
    value = doc
    for part in key.split("."):
        value = value.get(part) if isinstance(value, dict) else None
    if isinstance(value, bool):
        value = "true" if value else "false"
    text = "" if value is None else str(value)
    print("%s_%s='%s'" % (prefix, key.replace(".", "_"), text.replace("'", "'\\''")))
PY
)"
}

# http OUT ARGS...: curl's status code of one request ("000" when it failed;
# curl's message is then in $work/curl.err).
http() {
  out="$1"
  shift
  curl -sS --max-time 60 -o "$out" -w '%{http_code}' "$@" 2>"$work/curl.err" || true
}
