#!/usr/bin/env python3
"""A reference agent loop: reads the repository with the read token, builds
one intent, sends it to the gateway and does what the answer says, as
docs/public/githubrepo/06-agent-instructions.md describes, printing each step.

    agent_loop.py [--follow-up PR] [--message TEXT] REPO_PATH=LOCAL_FILE...

One file is sent as a "write", several as a "write_set"; with --follow-up the
files go onto that pull request as an "update_gateway_pr_write_set". Each
LOCAL_FILE holds the whole new content of REPO_PATH.

Reads CORVANE_URL, CORVANE_API_KEY, GITHUB_READ_TOKEN, TEST_REPO, TEST_BRANCH
(the block of .data/agents.env; the first entry of TEST_BRANCH is the branch)
and GITHUB_API_URL (default https://api.github.com). Needs python3 alone.

Before a follow-up it reads the base branch: when the base moved on since the
pull request was made (or the gateway refuses the follow-up for that), it sends
the whole change again as one new "write_set" from the base's current head: the
pull request's files as they are at its head with the follow-up applied, but
only where the base did not change that file since the pull request's snapshot;
a file both changed is not copied over (that would undo the base's change): it
stops, naming the file, for a person to merge the two. It then names the old
pull request, which the operator can close.

Exits 0 when a pull request carries the change, 1 when it stopped for a
person or a fix it cannot make itself, 2 on a usage or setup error.
"""

import argparse
import base64
import json
import os
import secrets
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

DONE = {"review_pull_request", "review_reused_pull_request", "review_updated_pull_request"}


def say(text):
    print(text, flush=True)


class Stop(Exception):
    """Ends the loop: the change needs a person or a fix the loop cannot make."""


def github_get(env, path):
    """GET on the GitHub API with the read token: (status, JSON or None)."""
    req = urllib.request.Request(env["api"] + path, headers={
        "Authorization": "Bearer " + env["read_token"],
        "Accept": "application/vnd.github+json",
    })
    try:
        with urllib.request.urlopen(req, timeout=60) as resp:
            return resp.status, json.load(resp)
    except urllib.error.HTTPError as e:
        return e.code, None


def contents_path(path):
    return urllib.parse.quote(path, safe="/")


def read_file_state(env, path, commit):
    """source_state and read_blob_sha of path at commit."""
    status, doc = github_get(env, "/repos/%s/contents/%s?ref=%s" % (env["repo"], contents_path(path), commit))
    if status == 404:
        return {"source_state": "absent"}
    if status != 200 or not isinstance(doc, dict) or doc.get("type") != "file":
        raise Stop("cannot read %s at %s (HTTP %d)" % (path, commit, status))
    return {"source_state": "present", "read_blob_sha": doc["sha"]}


def read_branch_head(env, branch):
    status, doc = github_get(env, "/repos/%s/git/ref/heads/%s" % (env["repo"], branch))
    if status != 200:
        raise Stop("cannot read branch %s of %s (HTTP %d)" % (branch, env["repo"], status))
    return doc["object"]["sha"]


def read_pull_request(env, number):
    status, doc = github_get(env, "/repos/%s/pulls/%d" % (env["repo"], number))
    if status != 200:
        raise Stop("cannot read pull request #%d (HTTP %d)" % (number, status))
    return doc["head"]["sha"], doc["base"]["ref"], doc.get("state", "")


def read_file_content(env, path, commit):
    status, doc = github_get(env, "/repos/%s/contents/%s?ref=%s" % (env["repo"], contents_path(path), commit))
    if status != 200 or not isinstance(doc, dict) or doc.get("type") != "file":
        raise Stop("cannot read %s at %s (HTTP %d)" % (path, commit, status))
    return base64.b64decode(doc.get("content", ""))


def read_pull_request_files(env, number, head):
    """The pull request's files as they are at its head: [(path, content)]."""
    listed, page = [], 1
    while True:
        status, doc = github_get(env, "/repos/%s/pulls/%d/files?per_page=100&page=%d" % (env["repo"], number, page))
        if status != 200 or not isinstance(doc, list):
            raise Stop("cannot list the files of pull request #%d (HTTP %d)" % (number, status))
        listed += doc
        if len(doc) < 100:
            break
        page += 1
    removed = [f["filename"] for f in listed if f.get("status") == "removed"]
    if removed:
        # A write set cannot delete a file, so it cannot carry this change.
        raise Stop("pull request #%d removes %s: a write set cannot carry that; tell the operator"
                   % (number, ", ".join(removed)))
    return [(f["filename"], read_file_content(env, f["filename"], head)) for f in listed]


def merge_base(env, base_head, head):
    """The commit the pull request's line left the base at: its snapshot."""
    status, doc = github_get(env, "/repos/%s/compare/%s...%s" % (env["repo"], base_head, head))
    if status != 200 or not isinstance(doc, dict) or not (doc.get("merge_base_commit") or {}).get("sha"):
        raise Stop("cannot compare %s with %s (HTTP %d)" % (base_head, head, status))
    return doc["merge_base_commit"]["sha"]


def base_moved(env, number):
    """(pull request head, base branch, its head, the pull request's snapshot) when
    the base moved on since the snapshot, else None."""
    head, base, state = read_pull_request(env, number)
    if state != "open":
        return None  # no follow-up and no rebuild: build_intent says why
    base_head = read_branch_head(env, base)
    snapshot = merge_base(env, base_head, head)
    say("read  base %s at %s; pull request #%d made from %s" % (base, base_head, number, snapshot))
    return None if snapshot == base_head else (head, base, base_head, snapshot)


def blob_at(env, path, commit):
    return read_file_state(env, path, commit).get("read_blob_sha")


def whole_change(env, task, moved):
    """The change a new write set must carry in place of the follow-up: the
    pull request's files at its head, with the follow-up's files applied, from
    the base's new head. A file the base changed since the snapshot is not
    copied over: that would put its old text back."""
    number = task["follow_up"]
    head, base, base_head, snapshot = moved
    files = dict(read_pull_request_files(env, number, head))
    say("read  pull request #%d at %s: %s" % (number, head, ", ".join(sorted(files)) or "no files"))
    files.update(dict(task["files"]))
    for path in sorted(files):
        before, now = blob_at(env, path, snapshot), blob_at(env, path, base_head)
        if before != now:
            raise Stop("%s changed on %s since pull request #%d was made from %s (blob %s, now %s): copying the"
                       " pull request's file over would undo that change; merge the two on the new base, or hand"
                       " the change to a person" % (path, base, number, snapshot, before or "absent",
                                                     now or "absent"))
        say("keep  %s: unchanged on %s since the snapshot" % (path, base))
    return sorted(files.items())


def rebuild_on_moved_base(env, task, moved):
    say("next  the base branch moved: a new write_set of the whole change from the new base head")
    return dict(task, files=whole_change(env, task, moved), follow_up=0, replaces=task["follow_up"],
                write_set=True, branch=moved[1])


def check_base(env, task):
    """A follow-up is bound to the base as the pull request found it: read the
    base first, so that a moved base costs no refusal."""
    if not task["follow_up"]:
        return task
    moved = base_moved(env, task["follow_up"])
    return rebuild_on_moved_base(env, task, moved) if moved else task


def build_changes(env, files, commit):
    changes = []
    for path, content in files:
        change = {"file_path": path}
        change.update(read_file_state(env, path, commit))
        change["payload"] = base64.b64encode(content).decode()
        changes.append(change)
    return changes


def build_intent(env, task):
    """Reads what the intent depends on and returns it, as bytes, and a summary."""
    common = {"target_repo": env["repo"]}
    if task["message"]:
        common["agent_message"] = task["message"]
    if task["follow_up"]:
        head, base, state = read_pull_request(env, task["follow_up"])
        say("read  pull request #%d: head %s, base %s, %s" % (task["follow_up"], head, base, state))
        if state != "open":
            raise Stop("pull request #%d is %s: a closed pull request cannot be followed up; re-open it to continue"
                       " with it, or send a different change" % (task["follow_up"], state or "not open"))
        intent = {"operation": "update_gateway_pr_write_set", "parent_pr_number": task["follow_up"],
                  "expected_parent_head_commit": head}
        intent.update(common)
        intent["changes"] = build_changes(env, task["files"], head)
    else:
        snapshot = read_branch_head(env, task["branch"])
        say("read  branch %s at %s" % (task["branch"], snapshot))
        changes = build_changes(env, task["files"], snapshot)
        intent = {"target_branch": task["branch"], "snapshot_hash": snapshot}
        if len(changes) == 1 and not task.get("write_set"):
            intent = dict({"operation": "write"}, **intent)
            intent.update(common)
            intent.update(changes[0])
        else:
            intent = dict({"operation": "write_set"}, **intent)
            intent.update(common)
            intent["changes"] = changes
    for path, _ in task["files"]:
        state = next(c for c in [intent] + intent.get("changes", []) if c.get("file_path") == path)
        say("read  %s: %s%s" % (path, state["source_state"],
                                " at blob " + state["read_blob_sha"] if "read_blob_sha" in state else ""))
    return json.dumps(intent, indent=1).encode(), intent["operation"]


def submit(env, body, key, timeout):
    """POST the intent: (HTTP status, answer, Retry-After seconds or None), or
    (None, why, None) when no answer came."""
    req = urllib.request.Request(env["gateway"] + "/api/v1/submit", data=body, method="POST", headers={
        "Authorization": "Bearer " + env["api_key"],
        "Content-Type": "application/json",
        "X-Idempotency-Key": key,
    })
    try:
        with urllib.request.urlopen(req, timeout=timeout) as resp:
            raw = resp.read()
            status = resp.status
            retry_after = retry_after_seconds(resp.headers.get("Retry-After"))
    except urllib.error.HTTPError as e:
        raw = e.read()
        status = e.code
        retry_after = retry_after_seconds(e.headers.get("Retry-After"))
    except (OSError, urllib.error.URLError) as e:  # time-out, refused or cut connection
        return None, str(getattr(e, "reason", e)), None
    try:
        return status, json.loads(raw), retry_after
    except ValueError:
        if status in (401, 413, 415):
            return status, {"reason": raw.decode("utf-8", "replace").strip()}, retry_after
        return None, "HTTP %d without a JSON answer" % status, None


def retry_after_seconds(value):
    """The gateway's Retry-After (whole seconds), or None when absent or unreadable."""
    value = (value or "").strip()
    return int(value) if value.isdigit() else None


def resend_wait(opts, attempt, retry_after):
    """Seconds before a resend: the loop's own back-off, doubling, or the wait the
    gateway named when that is longer (it keeps GitHub's wait for every agent)."""
    return max(opts.backoff * (2 ** min(attempt - 1, 6)), retry_after or 0)


def describe(status, answer):
    text = "HTTP %d %s" % (status, answer.get("decision", ""))
    if answer.get("reject_stage"):
        text += " at " + answer["reject_stage"]
    text += ", next action " + (answer.get("required_next_action") or "(none)")
    if answer.get("reason"):
        text += ": " + answer["reason"]
    return text


def new_key():
    return "agent-loop-" + secrets.token_hex(8)


def run(env, task, opts):
    task = check_base(env, task)
    body, operation = build_intent(env, task)
    key = new_key()
    lost = 0
    for attempt in range(1, opts.max_attempts + 1):
        say("send  %s under key %s (attempt %d)" % (operation, key, attempt))
        status, answer, retry_after = submit(env, body, key, opts.timeout)
        if status is None:
            # The gateway may have acted: resend the very same bytes under the
            # same key, so that it answers from its record instead of acting twice.
            lost += 1
            pause = opts.backoff * (2 ** (lost - 1))
            say("lost  no answer (%s); resending the same document under the same key in %gs" % (answer, pause))
            time.sleep(pause)
            continue
        say("got   " + describe(status, answer))
        action = answer.get("required_next_action", "")
        stage = answer.get("reject_stage", "")
        if status == 401:
            raise Stop("the runner key was refused: tell the operator")
        if action in DONE:
            say("done  %s" % answer.get("pr_url", ""))
            if task.get("replaces"):
                say("close pull request #%d is replaced by %s: tell the operator it can be closed"
                    % (task["replaces"], answer.get("pr_url", "the new pull request")))
            return answer
        if action == "retry_after_backoff":
            if stage == "rejected_attempt_rate_limit":
                raise Stop("follow-ups on this pull request are throttled for up to an hour; fix the cause first")
            pause = resend_wait(opts, attempt, retry_after)
            if stage == "in_progress":
                # The same write set is being written, or was interrupted:
                # give the first writer time to finish or be taken over.
                pause = max(pause, opts.in_progress_wait)
            say("wait  %gs, then the same document again under the same key" % pause)
            time.sleep(pause)
            continue
        if action == "re_read_parent_pr" and stage == "base_policy_revalidation":
            # Re-reading the pull request never helps here: its base moved.
            moved = base_moved(env, task["follow_up"])
            if not moved:
                raise Stop("the follow-up was refused for a moved base, but the base is where the pull request"
                           " left it: tell the operator")
            task = rebuild_on_moved_base(env, task, moved)
        elif action == "re_read_parent_pr" and stage == "branch_integrity_mismatch":
            # The pull request opened for this change holds something else now:
            # the change goes onto it as a follow-up.
            number = answer.get("pull_request_number") or 0
            if task.get("replaces") or not number or task["follow_up"]:
                raise Stop("pull request #%d no longer holds this change: %s" % (number, answer.get("reason")))
            say("next  pull request #%d changed since it was opened: the change goes onto it as a follow-up" % number)
            task = dict(task, follow_up=number, write_set=False)
        elif action == "reopen_pull_request":
            raise Stop("pull request #%d for this change is closed: re-open it to continue, or send a different"
                       " change (%s)" % (answer.get("pull_request_number") or 0, answer.get("reason")))
        elif action in ("re_read_target_branch", "re_read_target_file", "re_read_parent_pr"):
            say("next  re-read, rebuild the intent, send it under a new key")
        elif action in ("revise_payload", "revise_agent_message"):
            raise Stop("%s: the content or message must be fixed (%s)" % (action, failed_changes(answer)))
        else:
            # review_policy_rules, stop_and_surface_to_operator, or none at all.
            raise Stop("tell the operator: %s at %s: %s" % (answer.get("decision"), stage, answer.get("reason")))
        task = check_base(env, task)
        body, operation = build_intent(env, task)
        key = new_key()
    raise Stop("no pull request after %d attempts" % opts.max_attempts)


def failed_changes(answer):
    items = answer.get("failed_changes") or []
    return ", ".join("%s: %s" % (f.get("file_path"), f.get("message")) for f in items) or answer.get("reason", "")


def main():
    parser = argparse.ArgumentParser(description="Reference agent loop for the gateway.")
    parser.add_argument("files", nargs="+", metavar="REPO_PATH=LOCAL_FILE")
    parser.add_argument("--follow-up", type=int, default=0, metavar="PR", help="add the files to this pull request")
    parser.add_argument("--message", default="", help="agent_message for the reviewer")
    parser.add_argument("--timeout", type=float, default=120, help="seconds to wait for the gateway's answer")
    parser.add_argument("--backoff", type=float, default=60, help="first wait before a resend, in seconds")
    parser.add_argument("--in-progress-wait", type=float, default=150,
                        help="least wait, in seconds, while the same write set is in progress")
    parser.add_argument("--max-attempts", type=int, default=8, help="submissions before giving up")
    opts = parser.parse_args()

    missing = [v for v in ("CORVANE_URL", "CORVANE_API_KEY", "GITHUB_READ_TOKEN", "TEST_REPO", "TEST_BRANCH")
               if not os.environ.get(v)]
    if missing:
        print("missing environment variable(s): " + " ".join(missing), file=sys.stderr)
        return 2
    env = {"gateway": os.environ["CORVANE_URL"].rstrip("/"), "api_key": os.environ["CORVANE_API_KEY"],
           "read_token": os.environ["GITHUB_READ_TOKEN"], "repo": os.environ["TEST_REPO"],
           "api": os.environ.get("GITHUB_API_URL", "https://api.github.com").rstrip("/")}
    files = []
    for item in opts.files:
        path, sep, local = item.partition("=")
        if not sep or not path or not local:
            parser.error("expected REPO_PATH=LOCAL_FILE, got %r" % item)
        with open(local, "rb") as f:
            files.append((path, f.read()))
    task = {"files": files, "message": opts.message, "follow_up": opts.follow_up,
            "branch": os.environ["TEST_BRANCH"].split(",")[0].strip()}
    try:
        run(env, task, opts)
    except Stop as e:
        say("stop  %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
