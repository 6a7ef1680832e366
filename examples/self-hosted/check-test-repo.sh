#!/bin/sh
# Checks that the test repository is ready for the story demo and for agents:
# the gateway answers, the GitHub App is installed on the repository (as far as
# the dashboard checks that repository: only when it is the allow-list's single
# entry), the read
# token can read the branch and the policy file .github/corvane.yaml is on it,
# the runner key is accepted for the repository and branch, and the gateway
# serves the repository (it is on its CORVANE_ALLOWED_REPOS).
#
# Needs: a POSIX shell, curl and python3 (for JSON and Base64).
# Reads: CORVANE_URL, CORVANE_API_KEY, GITHUB_READ_TOKEN, TEST_REPO, TEST_BRANCH
#        (the block of .data/agents.env), and GITHUB_API_URL, the GitHub API
#        address (default https://api.github.com).
# Prints one line per check; exits 0 when every check passed, 1 when one
# failed, 2 when a variable or a tool is missing. It changes nothing on
# GitHub: the runner key is tried with documents the gateway refuses before
# acting on them (the second, a write set at a commit that does not exist,
# shows in the dashboard's activity log as one Blocked write_set).
set -u

. "$(dirname "$0")/common.sh"

failed=0
ok() { echo "ok    $*"; }
bad() { echo "FAIL  $*"; failed=1; }

# 1. The gateway.
code="$(http "$work/livez" "$gateway/livez")"
if [ "$code" != 200 ]; then
  bad "gateway: no answer from $gateway/livez ($code $(cat "$work/curl.err")); start it with make run"
  exit 1
fi
ok "gateway answers at $gateway"

# 2. The App and its installation, as the dashboard sees them.
code="$(http "$work/status" -H 'Accept: application/json' "$gateway/dashboard/api/status?refresh=1")"
if [ "$code" != 200 ]; then
  bad "dashboard status: HTTP $code from $gateway/dashboard/api/status ($(cat "$work/status"))"
else
  fields "$work/status" st github_app_authentication.state github_app_authentication.label \
    github_app_authentication.message repository_installation.state repository_installation.label \
    repository_installation.message
  if [ "$st_github_app_authentication_state" = ok ]; then
    ok "$st_github_app_authentication_label: $st_github_app_authentication_message"
  else
    bad "$st_github_app_authentication_label: $st_github_app_authentication_message (Setup -> GitHub App in the dashboard)"
  fi
  # The dashboard checks the installation on its one target repository (the
  # allow-list's single entry), which its page names; its verdict counts only
  # when that is TEST_REPO.
  http "$work/page" "$gateway/dashboard" >/dev/null
  checked="$(python3 - "$work/page" <<'PY'
import re, sys
try:
    page = open(sys.argv[1], encoding="utf-8", errors="replace").read()
except OSError:
    page = ""
m = re.search("installed on  \u2192  ([^<\\s]+/[^<\\s]+)</pre>", page)
print(m.group(1) if m else "")
PY
)"
  if [ "$(echo "$checked" | tr '[:upper:]' '[:lower:]')" = "$(echo "$TEST_REPO" | tr '[:upper:]' '[:lower:]')" ]; then
    if [ "$st_repository_installation_state" = ok ]; then
      ok "$st_repository_installation_label: $st_repository_installation_message"
    else
      bad "$st_repository_installation_label: $st_repository_installation_message (install the App on $TEST_REPO)"
    fi
  else
    # Only the App can see its installations; the read token's view below
    # shows the repository exists, and the first submission shows the rest.
    echo "note  Repository installation: the dashboard checks ${checked:-no single repository} (it checks one when CORVANE_ALLOWED_REPOS holds exactly one entry), not $TEST_REPO; if the App is not installed on $TEST_REPO, submissions are refused with \"failed to load policy: github app is not installed on ...\""
  fi
fi

# 3. The read token and the branch.
code="$(http "$work/ref" -H "$auth" -H 'Accept: application/vnd.github+json' "$api/repos/$TEST_REPO/git/ref/heads/$branch")"
fields "$work/ref" ref object.sha message
head=""
case "$code" in
  200)
    head="$ref_object_sha"
    ok "read token reads $TEST_REPO, branch $branch at $head"
    ;;
  401) bad "read token: GitHub refused GITHUB_READ_TOKEN (401 $ref_message); it is mistyped, expired or revoked" ;;
  403) bad "read token: GitHub answered 403 ($ref_message); the token lacks Contents read access to $TEST_REPO, or the rate limit is reached" ;;
  404) bad "read token: $TEST_REPO or its branch $branch was not found (404); check TEST_REPO and TEST_BRANCH, and that the token was given this repository" ;;
  *) bad "read token: HTTP $code from $api ($(cat "$work/curl.err"))" ;;
esac

# 4. The policy file on the branch.
if [ -n "$head" ]; then
  code="$(http "$work/policy" -H "$auth" -H 'Accept: application/vnd.github+json' \
    "$api/repos/$TEST_REPO/contents/.github/corvane.yaml?ref=$head")"
  if [ "$code" = 200 ]; then
    python3 - "$work/policy" >"$work/policy.yaml" <<'PY'
import base64, json, sys
print(base64.b64decode(json.load(open(sys.argv[1])).get("content", "")).decode("utf-8", "replace"), end="")
PY
    ok "policy file .github/corvane.yaml is on $branch:"
    sed 's/^/        /' "$work/policy.yaml"
    if ! grep -q 'config/\*' "$work/policy.yaml" || ! grep -q 'security/\*' "$work/policy.yaml"; then
      echo "note  the story demo expects config/* allowed and security/* blocked (the template's policy)"
    fi
  elif [ "$code" = 404 ]; then
    bad "policy file: no .github/corvane.yaml on $branch; copy docs/public/test-repo-template/ into the repository"
  else
    fields "$work/policy" policy message
    bad "policy file: HTTP $code reading .github/corvane.yaml ($policy_message)"
  fi
fi

# 5. The runner key: an authorized request gets past the key check and is then
# refused for the missing snapshot_hash, before anything is done.
printf '{"operation":"write","target_repo":"%s","target_branch":"%s"}' "$TEST_REPO" "$branch" >"$work/probe.json"
code="$(http "$work/submit" -X POST -H "Authorization: Bearer $CORVANE_API_KEY" \
  -H 'Content-Type: application/json' --data-binary "@$work/probe.json" "$gateway/api/v1/submit")"
fields "$work/submit" probe reject_stage reason
case "$code" in
  400)
    if [ "$probe_reject_stage" = core_validation ] && [ "$probe_reason" != "authorization scope could not be checked" ]; then
      ok "runner key is accepted for $TEST_REPO, branch $branch"
    else
      bad "runner key: unexpected answer 400 ($probe_reason)"
    fi
    ;;
  401) bad "runner key: refused (401 unauthorized); create one in the dashboard, or restart the gateway after admin create-runner-key" ;;
  403) bad "runner key: not granted $TEST_REPO on branch $branch (403 $probe_reason); create a key for this repository and branch" ;;
  503) bad "runner key: the gateway has no key snapshot (503 $probe_reason)" ;;
  *) bad "runner key: HTTP $code ($probe_reason)" ;;
esac

# 6. The gateway serves the repository: a write set at a commit that does not
# exist is refused at "repo_allowlist" for a repository outside the allow-list,
# and otherwise later, when the policy cannot be read at that commit.
if [ "$code" = 400 ] && [ "$probe_reject_stage" = core_validation ]; then
  printf '{"operation":"write_set","target_repo":"%s","target_branch":"%s","snapshot_hash":"%s","changes":[{"file_path":"config/check-test-repo-probe.txt","source_state":"absent","payload":"cHJvYmUK"}]}' \
    "$TEST_REPO" "$branch" 0000000000000000000000000000000000000000 >"$work/served.json"
  code="$(http "$work/served" -X POST -H "Authorization: Bearer $CORVANE_API_KEY" \
    -H 'Content-Type: application/json' --data-binary "@$work/served.json" "$gateway/api/v1/submit")"
  fields "$work/served" served reject_stage reason
  if [ "$served_reject_stage" = repo_allowlist ]; then
    bad "gateway: $TEST_REPO is not on the gateway's CORVANE_ALLOWED_REPOS, so every submission for it is refused ($served_reason); add it there and restart the gateway"
  elif [ -n "$served_reject_stage" ]; then
    ok "gateway serves $TEST_REPO (it is on CORVANE_ALLOWED_REPOS)"
  else
    bad "gateway: unexpected answer HTTP $code to the allow-list probe ($served_reason)"
  fi
fi

if [ "$failed" -ne 0 ]; then
  echo "some checks failed"
  exit 1
fi
echo "all checks passed: run examples/self-hosted/run-story-demo.sh"
