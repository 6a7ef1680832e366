#!/usr/bin/env python3
"""The dashboard in headless Chromium, against the real gateway executable in
preview mode, driven through WebDriver (Debian's chromium-driver).

Checks: the page loads with no Content-Security-Policy violation and no script
error; the status chips fill from the status API; a runner key created through
the form is shown once and not after a reload; a submission made with that key
appears in the activity table within one polling period; the GitHub App
manifest start form posts the manifest and the new-app address this gateway
gives, and its page sends it on to GitHub under the page's
Content-Security-Policy (GitHub's name is made unresolvable, so nothing leaves
the machine); a post from another origin is refused. Saves a screenshot of the
page under the output directory.

Usage: dashboard_browser_test.py GATEWAY_EXECUTABLE OUTPUT_DIR
"""

import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

CHROMIUM = os.environ.get("CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver")
REPO = "acme/widgets"
POLL_SECONDS = 3.0


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = predicate()
            if last:
                return last
        except Exception as e:  # the page may be between loads
            last = e
        time.sleep(0.1)
    fail("timed out waiting for %s (last: %r)" % (what, last))


def http_json(method, url, body=None, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=30) as res:
            return res.status, json.loads(res.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class WebDriver:
    def __init__(self, port):
        self.base = "http://127.0.0.1:%d" % port
        self.session = None

    def call(self, method, path, body=None):
        status, answer = http_json(method, self.base + path, body)
        value = answer.get("value") if isinstance(answer, dict) else None
        if status != 200:
            if isinstance(value, dict):
                value = value.get("message", value)
            raise RuntimeError("webdriver %s %s: %s" % (method, path, value))
        return value

    def start(self, profile_dir):
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--window-size=1400,1000", "--user-data-dir=" + profile_dir,
                # The manifest page posts to GitHub: let that fail here, at once.
                "--host-resolver-rules=MAP github.com ~NOTFOUND"]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": CHROMIUM, "args": args},
            "goog:loggingPrefs": {"browser": "ALL"},
        }}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def s(self, path):
        return "/session/%s%s" % (self.session, path)

    def get(self, url):
        self.call("POST", self.s("/url"), {"url": url})

    def js(self, script, *args):
        return self.call("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def js_async(self, script, *args):
        return self.call("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def url(self):
        return self.call("GET", self.s("/url"))

    def logs(self):
        return self.call("POST", self.s("/se/log"), {"type": "browser"})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.call("GET", self.s("/screenshot"))))

    def quit(self):
        if self.session:
            try:
                self.call("DELETE", self.s(""))
            except Exception:
                pass


def serve_foreign_form(target):
    """A page on another origin that posts the runner-key form to the gateway."""
    page = ("<!doctype html><form method=post action='%s'><input name=repo value='%s'>"
            "<input name=branches value=main><button id=go>go</button></form>" % (target, REPO)).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def expected_manifest(dashboard):
    """The manifest this gateway must send, as the exact compact bytes."""
    return json.dumps({
        "name": "Pellworth Gateway v1.3",
        "url": dashboard,
        "redirect_url": dashboard + "/github-app/manifest/callback",
        "callback_urls": [dashboard],
        "setup_url": dashboard,
        "public": False,
        "default_permissions": {"checks": "write", "contents": "write", "metadata": "read",
                                "pull_requests": "write"},
        "default_events": [],
        "request_oauth_on_install": False,
    }, separators=(",", ":"))


# Fills the start form as an operator would, posts it from the page with
# fetch and reads the answer without running it.
POST_MANIFEST_START = """
var done = arguments[arguments.length - 1];
var f = document.querySelector('form[action="/dashboard/github-app/manifest/start"]');
if (!f) { done({error: 'no start form'}); return; }
var kind = f.querySelector('[name=target_kind]'), org = f.querySelector('[name=org]');
var form = {method: f.getAttribute('method'), target: f.getAttribute('target'), rel: f.getAttribute('rel'),
            kind: kind.value, orgDisabled: org.disabled};
kind.value = arguments[0];
kind.dispatchEvent(new Event('change', {bubbles: true}));
if (arguments[0] === 'organization') org.value = arguments[1];
fetch(f.action, {method: 'POST', body: new URLSearchParams(new FormData(f)), credentials: 'same-origin'})
  .then(function (res) { return res.text().then(function (html) {
    var d = new DOMParser().parseFromString(html, 'text/html');
    var mf = d.querySelector('form'), script = d.querySelector('script');
    done({form: form, status: res.status, csp: res.headers.get('Content-Security-Policy'),
          method: mf && mf.getAttribute('method'), action: mf && mf.getAttribute('action'),
          fields: mf ? Array.prototype.map.call(mf.elements, function (e) { return e.name; }) : [],
          manifest: mf && mf.querySelector('[name=manifest]') ? mf.querySelector('[name=manifest]').value : null,
          nonce: script && script.getAttribute('nonce'), script: script && script.textContent});
  }); })
  .catch(function (e) { done({error: String(e)}); });
"""


def check_manifest_start(driver, base):
    driver.get(base + "/dashboard#github-app-setup")
    wait_for("the GitHub App step", lambda: driver.js(
        "var p = document.getElementById('github-app-setup'); return !!p && !p.hidden;"), 10)
    want_manifest = expected_manifest(base + "/dashboard")
    for kind, org, path in (("personal", "", "/settings/apps/new"),
                            ("organization", "my-org", "/organizations/my-org/settings/apps/new")):
        got = driver.js_async(POST_MANIFEST_START, kind, org)
        if got.get("error"):
            fail("manifest start (%s): %s" % (kind, got["error"]))
        form = got["form"]
        if (form["method"], form["target"], form["rel"], form["kind"], form["orgDisabled"]) != \
                ("post", "_blank", "noopener", "personal", True):
            fail("the start form is not as expected: %r" % form)
        if got["status"] != 200:
            fail("manifest start (%s) answered %s" % (kind, got["status"]))
        action = urllib.parse.urlsplit(got["action"] or "")
        query = urllib.parse.parse_qs(action.query, keep_blank_values=True)
        if (action.scheme, action.netloc, action.path) != ("https", "github.com", path) or \
                list(query) != ["state"] or len(query["state"]) != 1 or len(query["state"][0]) != 22:
            fail("manifest action (%s) is %r" % (kind, got["action"]))
        if got["method"] != "post" or got["fields"] != ["manifest", ""]:
            fail("manifest form (%s): method %r, fields %r" % (kind, got["method"], got["fields"]))
        if got["manifest"] != want_manifest:
            fail("manifest (%s) is %r, want %r" % (kind, got["manifest"], want_manifest))
        if query["state"][0] in (got["script"] or "") or "nonce-%s'" % got["nonce"] not in (got["csp"] or "") or \
                ".submit()" not in (got["script"] or ""):
            fail("manifest page script %r with nonce %r under %r" % (got["script"], got["nonce"], got["csp"]))
    # The real road in this tab: the page's script posts the manifest at once;
    # the post goes to GitHub's address (unresolvable here) unless the policy
    # refused it, which the console log would show.
    driver.js("var f = document.querySelector('form[action=\"/dashboard/github-app/manifest/start\"]');"
              "f.querySelector('[name=target_kind]').value = 'personal'; f.target = '_self'; f.submit();")
    wait_for("the post to GitHub's new-app page",
             lambda: driver.url().startswith("https://github.com/settings/apps/new?state="), 10)


def bad_log_entries(entries):
    bad = []
    for e in entries:
        msg = e.get("message", "")
        if "favicon.ico" in msg:
            continue  # the browser's own icon request, answered 404
        if e.get("level") == "SEVERE" or "Content Security Policy" in msg or "Refused to" in msg:
            bad.append(msg)
    return bad


def main():
    if len(sys.argv) != 3:
        fail("usage: dashboard_browser_test.py GATEWAY OUTPUT_DIR")
    gateway, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            fail("%s is missing: install the chromium and chromium-driver packages (scripts/install-deps.sh)" % path)

    work = tempfile.mkdtemp(prefix="dashboard-browser-")
    procs = []
    driver = None
    try:
        port = free_port()
        env = dict(os.environ, CORVANE_PREVIEW_MODE="1", CORVANE_HTTP_ADDR="127.0.0.1:%d" % port,
                   CVN_HOST_PORT=str(port), CORVANE_STATE_DB_PATH=os.path.join(work, "data/state.db"),
                   CORVANECTL_SECRET_PEPPER_FILE=os.path.join(work, "data/pepper"), CORVANE_ALLOWED_REPOS=REPO)
        gw_log = open(os.path.join(work, "gateway.log"), "w")
        procs.append(subprocess.Popen([gateway], env=env, stdout=gw_log, stderr=subprocess.STDOUT))
        base = "http://127.0.0.1:%d" % port
        wait_for("the gateway to listen", lambda: http_json("GET", base + "/dashboard/api/status")[0] == 200, 30)

        driver_port = free_port()
        drv_log = open(os.path.join(work, "chromedriver.log"), "w")
        procs.append(subprocess.Popen([CHROMEDRIVER, "--port=%d" % driver_port], stdout=drv_log,
                                      stderr=subprocess.STDOUT))
        driver = WebDriver(driver_port)
        wait_for("chromedriver to answer", lambda: http_json("GET", driver.base + "/status")[0] == 200, 20)
        try:
            driver.start(os.path.join(work, "profile"))
        except Exception as e:
            fail("Chromium could not start: %s" % e)

        # 1. The page loads; the chips fill from the status API.
        driver.get(base + "/dashboard")
        wait_for("the status refresh", lambda: driver.js(
            "var t = document.querySelector('[data-dashboard-updated]').textContent;"
            "return t.indexOf('Last updated: ') === 0 && t.indexOf('not checked') < 0 && t.indexOf('unavailable') < 0;"),
            10)
        chips = driver.js("return Array.prototype.map.call(document.querySelectorAll('[data-status-grid] .chip'),"
                          "function (c) { return [c.querySelector('.label').textContent,"
                          " c.querySelector('.pill').textContent, c.querySelector('.message').textContent]; });")
        status = http_json("GET", base + "/dashboard/api/status")[1]
        by_label = {c[0].lower(): c for c in chips}
        for key in ("gateway", "github_app_id", "runner_key", "write_readiness"):
            item = status[key]
            chip = by_label.get(item["label"].lower())
            if not chip or chip[1] != item["state"] or chip[2] != item["message"]:
                fail("chip for %s shows %r, the API says %r" % (key, chip, item))
        if "github app" not in by_label:
            fail("no aggregate GitHub App chip: %r" % chips)

        # 2. A runner key through the form: shown once, gone after a reload.
        driver.js("document.querySelector('[data-setup-nav=\"runner-key\"]').click();")
        driver.js("var f = document.querySelector('[data-runner-key-form]');"
                  "f.querySelector('[name=repo]').value = arguments[0];"
                  "f.querySelector('[name=branches]').value = 'main';"
                  "f.querySelector('[name=label]').value = 'browser-test';"
                  "f.querySelector('button[type=submit]').click();", REPO)
        key = wait_for("the created key", lambda: driver.js(
            "var k = document.getElementById('runner-key-value'); return k ? k.value : null;"), 10)
        if not key.startswith("cvn_live_"):
            fail("unexpected key field: %r" % key)
        visible = driver.js("var p = document.getElementById('runner-key-setup'); return !p.hidden && !p.closest('[hidden]');")
        if not visible:
            fail("the page did not open on the runner-key step after the redirect")
        driver.js("location.reload();")
        wait_for("the reloaded page", lambda: driver.js(
            "return document.readyState === 'complete' && !!document.querySelector('[data-status-grid]');"), 10)
        if driver.js("return document.body.innerHTML.indexOf(arguments[0]) >= 0;", key):
            fail("the key is shown again after a reload")

        # 3. A submission with that key reaches the table within one polling period.
        driver.js("document.querySelector('[data-console-nav=\"dashboard\"]').click();")
        time.sleep(0.5)  # let the first full load land, so the next is an incremental poll
        code, evidence = http_json("POST", base + "/api/v1/submit", {
            "operation": "write", "target_repo": REPO, "target_branch": "main",
            "snapshot_hash": "0123456789012345678901234567890123456789", "file_path": "docs/browser.md",
            "source_state": "absent", "payload": "aGk=", "agent_message": "browser test"},
            {"Authorization": "Bearer " + key})
        if code == 401:
            fail("the form-created key was refused: %r" % evidence)
        submitted = time.monotonic()
        rows = wait_for("the submission in the activity table", lambda: driver.js(
            "var rows = document.querySelectorAll('[data-events-body] tr');"
            "return rows.length ? Array.prototype.map.call(rows, function (r) { return r.textContent; }) : null;"),
            POLL_SECONDS + 2)
        took = time.monotonic() - submitted
        if not any(evidence.get("decision", "?") in r and REPO in r for r in rows):
            fail("the table does not show the submission: %r (evidence %r)" % (rows, evidence))
        print("submission shown after %.1f s" % took)
        driver.js("window.scrollTo(0, 0);")
        driver.screenshot(os.path.join(out_dir, "dashboard.png"))

        # 4. The GitHub App manifest start, read from the page, never sent to GitHub.
        started = time.monotonic()
        check_manifest_start(driver, base)
        print("manifest start checked in %.1f s" % (time.monotonic() - started))

        bad = bad_log_entries(driver.logs())
        if bad:
            fail("console errors or CSP violations: %r" % bad)

        # 5. A post from another origin is refused.
        foreign = serve_foreign_form(base + "/dashboard/runner-key")
        try:
            driver.get("http://127.0.0.1:%d/" % foreign.server_address[1])
            driver.js("document.getElementById('go').click();")
            wait_for("the refusal page", lambda: driver.js(
                "return document.body && document.body.textContent.indexOf("
                "'Runner Key request could not be created from this origin.') >= 0;"), 10)
        finally:
            foreign.shutdown()
        print("ok: screenshot at %s" % os.path.join(out_dir, "dashboard.png"))
    finally:
        if driver:
            driver.quit()
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
