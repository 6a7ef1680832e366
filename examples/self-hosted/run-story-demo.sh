#!/bin/sh
# The story demo: an agent proposes one small settings file. First under
# security/, which the test repository's policy blocks: the gateway answers
# "Blocked". Then the same change under config/, which it allows: the gateway
# answers "Admitted" and opens a pull request, whose address is printed.
#
# Needs: a POSIX shell, curl and python3 (for JSON and Base64).
# Reads: CORVANE_URL, CORVANE_API_KEY, GITHUB_READ_TOKEN, TEST_REPO, TEST_BRANCH
#        (the block of .data/agents.env), and GITHUB_API_URL, the GitHub API
#        address (default https://api.github.com).
# Exits 0 when both answers are as expected, 1 otherwise, 2 when a variable or
# a tool is missing. Each run proposes a new file content (it carries the
# run's time), so each run opens a new pull request; close those you do not
# want.
set -u

. "$(dirname "$0")/common.sh"

# 1. Read, as an agent does: the branch head, then the state of each path there.
code="$(http "$work/ref" -H "$auth" -H 'Accept: application/vnd.github+json' "$api/repos/$TEST_REPO/git/ref/heads/$branch")"
fields "$work/ref" ref object.sha message
if [ "$code" != 200 ]; then
  echo "cannot read $TEST_REPO branch $branch with GITHUB_READ_TOKEN (HTTP $code $ref_message); run check-test-repo.sh" >&2
  exit 1
fi
head="$ref_object_sha"
echo "read $TEST_REPO $branch at $head"

stamp="$(date -u +%Y%m%dT%H%M%SZ)"
printf '# Proposed by the Velmora story demo.\ndemo_run: "%s"\nretries: 3\n' "$stamp" >"$work/content"

# intent PATH OUT: the write intent for PATH, from the path's state at the head
# ("absent" when GitHub answers 404, else "present" with its blob SHA).
intent() {
  code="$(http "$work/state" -H "$auth" -H 'Accept: application/vnd.github+json' \
    "$api/repos/$TEST_REPO/contents/$1?ref=$head")"
  case "$code" in
    200 | 404) ;;
    *) echo "cannot read $1 at $head (HTTP $code)" >&2; exit 1 ;;
  esac
  python3 - "$TEST_REPO" "$branch" "$head" "$1" "$code" "$work/state" "$work/content" >"$2" <<'PY'
import base64, json, sys
repo, branch, head, path, code, state, content = sys.argv[1:]
intent = {
    "operation": "write",
    "target_repo": repo,
    "target_branch": branch,
    "snapshot_hash": head,
    "file_path": path,
    "source_state": "absent",
    "payload": base64.b64encode(open(content, "rb").read()).decode(),
    "agent_message": "Story demo: add a retry setting.",
}
if code == "200":
    intent["source_state"] = "present"
    intent["read_blob_sha"] = json.load(open(state))["sha"]
print(json.dumps(intent))
PY
}

# submit NAME INTENT: sends it and prints the answer's main fields; leaves
# code, a_decision, a_reject_stage and a_pr_url set.
submit() {
  code="$(http "$work/$1.answer" -X POST -H "Authorization: Bearer $CORVANE_API_KEY" \
    -H 'Content-Type: application/json' -H "X-Idempotency-Key: story-demo-$stamp-$1" \
    --data-binary "@$2" "$gateway/api/v1/submit")"
  fields "$work/$1.answer" a decision reject_stage reason required_next_action pr_url
  echo "  HTTP $code, decision: ${a_decision:-none}"
  [ -z "$a_reject_stage" ] || echo "  reject_stage: $a_reject_stage"
  [ -z "$a_reason" ] || echo "  reason: $a_reason"
  [ -z "$a_required_next_action" ] || echo "  required_next_action: $a_required_next_action"
  [ "$code" != 000 ] || echo "  no answer from $gateway ($(cat "$work/curl.err"))"
}

hint() {
  case "$a_reject_stage:$code" in
    repo_allowlist:*) echo "  hint: the gateway's CORVANE_ALLOWED_REPOS or the runner key's grant does not cover $TEST_REPO $branch" ;;
    *:401) echo "  hint: the runner key was refused; create one in the dashboard" ;;
    *) echo "  hint: run examples/self-hosted/check-test-repo.sh" ;;
  esac
}

status=0
echo "1. the agent writes security/story-demo.yaml (blocked by the policy)"
intent security/story-demo.yaml "$work/blocked.json"
submit blocked "$work/blocked.json"
if [ "$a_decision" = Blocked ] && [ "$a_reject_stage" = policy_scope ]; then
  echo "  as expected: the policy keeps agents out of security/"
else
  echo "  expected \"Blocked\" at policy_scope"
  hint
  status=1
fi

echo "2. the same change moved to config/story-demo.yaml (allowed)"
intent config/story-demo.yaml "$work/admitted.json"
submit admitted "$work/admitted.json"
if [ "$a_decision" = Admitted ] || [ "$a_decision" = Reused ]; then
  echo "  pull request: $a_pr_url"
else
  echo "  expected \"Admitted\""
  hint
  status=1
fi
exit "$status"
