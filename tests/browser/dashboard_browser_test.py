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
the machine); every reader of the Docs panel loads its document from
docs/public/githubrepo/; a post from another origin is refused. Saves a
screenshot of the page under the output directory.

What an operator meets: a key whose label holds template braces is still shown
once; a refused manifest start opens the GitHub App step on its alert; with 50
activity rows of 300-character values the page does not scroll sideways at
1280 and 700 pixels (screenshots dashboard-1280.png and dashboard-700.png);
every text and link keeps a contrast of at least 4.5:1 in both themes; in the
default mode without a setup token the runner-key step says how keys are made.
At 390, 700, 1280 and 1600 pixels no document reader, pre or panel scrolls
sideways and closed-set activity values break only between their words
(screenshots dashboard-<width>-<theme>.png in both themes); text fields and
selects keep a boundary of at least 3:1 and the colour scheme follows the
theme; a copy saved as MHTML and opened again shows the saved-copy banner and
holds no key; the sample agent settings name the configured port; with the
gateway stopped no chip reads ok and the readiness line says the service
cannot be reached, and the page recovers once it is back.

One truth on the page: the not-ready note follows write readiness on every
refresh (hidden once ready, shown and filled when readiness is lost); with
GitHub unreachable the aggregate GitHub App chip carries the failing detail's
message; with the gateway stopped the Gateway chip is an error ("cannot be
reached since ...") whichever panel is open; a refused runner-key post keeps
the agents.env box as posted and shows its error in the first screen at 390
pixels; the accessibility tree of the page, of the key result and of the
activity table has no unnamed control, link or landmark, pull-request links are
named by their number, the Setup group says whether it is expanded and the
active entry is marked current.

What the page knows and when it knew it: the GitHub checks show the time
the server made them; with GitHub answering 503 to every call, a submission it
refused takes Ready away within one poll and the page names the refusal's
time (a gateway with an App, in front of a small fake GitHub here); with
scripts off the page says it needs them and shows what the server drew, not
the saved-copy note; pull-request links and the agent address stay on one
line at every width; a stopped gateway is shown in the first screen of every
panel at 390 pixels and, once back, within one poll; "Refresh now" keeps the
rows shown; a made key's result takes the focus; a skip link leads to the
main panel; in the default mode the Docs panel offers no reader that cannot
load; a chip whose state is unknown looks it.

Usage: dashboard_browser_test.py GATEWAY_EXECUTABLE OUTPUT_DIR KEY_TOOL GATEWAY_TEST_CHILD
(KEY_TOOL prints an RSA private key: the App key of the default-mode gateway;
GATEWAY_TEST_CHILD is the gateway with its GitHub address settable)
"""

import datetime

import base64
import http.server
import json
import os
import shutil
import socket
import sqlite3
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
# The user documents, served as `make run` serves them.
DOCS_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "public",
                                         "githubrepo"))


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

    def cdp(self, command, params=None):
        return self.call("POST", self.s("/goog/cdp/execute"), {"cmd": command, "params": params or {}})

    def set_size(self, width, height):
        self.call("POST", self.s("/window/rect"), {"width": width, "height": height})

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


# ---- what an operator meets on the page ----

VISIBLE = "function visible(e) { return !!e && e.getClientRects().length > 0 && !e.closest('[hidden]'); }"


def create_key_through_form(driver, base, label):
    driver.get(base + "/dashboard#runner-key-setup")
    wait_for("the runner-key form", lambda: driver.js(
        VISIBLE + "return visible(document.querySelector('[data-runner-key-form]'));"), 10)
    driver.js("var f = document.querySelector('[data-runner-key-form]');"
              "f.querySelector('[name=repo]').value = arguments[0];"
              "f.querySelector('[name=branches]').value = 'main';"
              "f.querySelector('[name=label]').value = arguments[1];"
              "f.querySelector('button[type=submit]').click();", REPO, label)
    return wait_for("the created key", lambda: driver.js(
        "var k = document.getElementById('runner-key-value'); return k ? k.value : null;"), 10)


def check_key_with_braces_in_its_label(driver, base):
    """Values on the page (here the label echoed in the form) never make it a saved copy."""
    label = "team {{ci}}"
    key = create_key_through_form(driver, base, label)
    got = driver.js(VISIBLE + """
        var f = document.querySelector('[data-runner-key-form]');
        return {shown: visible(document.getElementById('runner-key-value')),
                staticCopy: document.body.getAttribute('data-static-html'),
                banner: visible(document.querySelector('.offline')),
                label: f ? f.querySelector('[name=label]').value : null};""")
    if not key.startswith("cvn_live_") or not got["shown"] or got["staticCopy"] or got["banner"]:
        fail("a key labelled %r is not shown as created: key %r, page %r" % (label, key, got))
    if got["label"] != label:
        fail("the form lost its label: %r" % got)
    # Live updates still run.
    driver.js("document.querySelector('[data-dashboard-updated]').textContent = 'Last updated: not checked yet';"
              "document.querySelector('[data-dashboard-refresh]').click();")
    wait_for("a live refresh on the page with braces", lambda: driver.js(
        "var t = document.querySelector('[data-dashboard-updated]').textContent;"
        "return t.indexOf('Last updated: ') === 0 && t.indexOf('not checked') < 0 && t.indexOf('unavailable') < 0;"),
        10)


def check_bad_org_slug_opens_the_app_step(driver, base):
    driver.get(base + "/dashboard")
    wait_for("the page", lambda: driver.js("return !!document.querySelector('[data-status-grid]');"), 10)
    # The form opens its answer in a new tab; here it stays in this one.
    driver.js("var f = document.querySelector('form[action=\"/dashboard/github-app/manifest/start\"]');"
              "var k = f.querySelector('[name=target_kind]'); k.value = 'organization';"
              "k.dispatchEvent(new Event('change', {bubbles: true}));"
              "f.querySelector('[name=org]').value = '-not-a-slug-'; f.target = '_self'; f.submit();")
    text = "Choose a personal account or enter a valid organization slug."
    got = wait_for("the refused start's page", lambda: driver.js(VISIBLE + """
        if (location.pathname !== '/dashboard/github-app/manifest/start' || document.readyState !== 'complete') return null;
        var want = arguments[0];
        var alerts = Array.prototype.filter.call(document.querySelectorAll('#github-app-setup .alert'),
            function (a) { return a.textContent.indexOf(want) >= 0; });
        return {step: visible(document.getElementById('github-app-setup')), alert: alerts.length === 1 && visible(alerts[0]),
                org: document.querySelector('[name=org]').value};""", text), 10)
    if not got["step"] or not got["alert"]:
        fail("a refused manifest start does not show its alert in the GitHub App step: %r" % got)
    if got["org"] != "-not-a-slug-":
        fail("the refused start lost the posted organization: %r" % got)


def seed_long_activity(db_path, count=50):
    """Activity rows whose texts are 300 characters each: long reasons (with
    blanks), repository and branch names and SHAs (without)."""
    def sized(unit):
        return (unit * (300 // len(unit) + 1))[:300]
    now_ms = int(time.time() * 1000)
    con = sqlite3.connect(db_path, timeout=30)
    try:
        with con:
            for i in range(count):
                con.execute(
                    "INSERT INTO gateway_activity_events (operation, decision, request_status, reject_stage,"
                    " required_next_action, target_repo, target_branch, head_sha, created_branch,"
                    " pull_request_number, pull_request_url, created_at_ms) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                    (sized("write_set"), "Blocked", sized("status"), sized("stage_"),
                     sized("ask the operator about this long reason "), "acme/" + sized("w")[5:],
                     "feature/" + sized("b")[8:], sized("0123456789abcdef"), sized("c"), i + 1,
                     "https://github.com/acme/widgets/pull/" + sized("9")[37:], now_ms - i))
    finally:
        con.close()


# Whether the page scrolls sideways, and where the status sidebar sits.
LAYOUT = VISIBLE + """
var root = document.documentElement, main = document.querySelector('main').getBoundingClientRect(),
    side = document.querySelector('aside.status').getBoundingClientRect();
return {scroll: root.scrollWidth, width: root.clientWidth, inner: window.innerWidth,
        main: [main.left, main.right, main.bottom], side: [side.left, side.right, side.top],
        rows: document.querySelectorAll('[data-events-body] tr').length,
        panel: (document.querySelector('[data-console-panel]:not([hidden])') || {}).getAttribute('data-console-panel')};
"""


def check_page_fits(driver, base, out_dir):
    for width in (1280, 700):
        driver.set_size(width, 900)
        driver.get(base + "/dashboard")
        wait_for("the page at %d pixels" % width, lambda: driver.js(
            "return document.readyState === 'complete' && window.innerWidth === arguments[0];", width), 10)
        panels = driver.js("return Array.prototype.map.call(document.querySelectorAll('[data-console-nav]'),"
                           " function (b) { return b.getAttribute('data-console-nav'); });")
        for panel in panels + ["dashboard"]:  # the activity log last, for the screenshot
            driver.js("document.querySelector('[data-console-nav=\"' + arguments[0] + '\"]').click();", panel)
            if panel == "dashboard":
                wait_for("50 long activity rows", lambda: driver.js(
                    "return document.querySelectorAll('[data-events-body] tr').length >= 50;"), 10)
            got = driver.js(LAYOUT)
            if got["panel"] != panel or got["scroll"] > got["width"]:
                fail("at %d pixels the %s panel scrolls sideways: %r" % (width, panel, got))
            left, right, top = got["side"]
            beside = left >= got["main"][1] - 1 and right <= got["inner"] + 1
            below = top >= got["main"][2] - 1 and left >= 0 and right <= got["inner"] + 1
            if not (beside if width == 1280 else below):
                fail("at %d pixels the status sidebar is off its place: %r" % (width, got))
        cut = driver.js("""
            var c = document.querySelector('[data-events-body] tr:nth-child(2) td[data-label="Next action"] .cell');
            return c && {title: c.title.length, cut: c.scrollHeight > c.clientHeight + 1};""")
        if not cut or cut["title"] != 300 or not cut["cut"]:
            fail("a 300-character reason is not cut with its whole text on hover: %r" % cut)
        # Taller, so that the table is in the picture.
        driver.set_size(width, 1400)
        driver.js("window.scrollTo(0, 0);")
        driver.screenshot(os.path.join(out_dir, "dashboard-%d.png" % width))
    driver.set_size(1400, 1000)


# Rows with values of the closed sets, as real submissions of the three
# roads leave them: operations, statuses, stages and next actions.
CLOSED_SET_ROWS = [
    ("write", "Admitted", "admitted_with_warning", "", "review_pull_request"),
    ("write_set", "Admitted", "followup_completed", "", "review_pull_request"),
    ("update_gateway_pr_write_set", "Blocked", "", "parent_pr_ownership_validation", "stop_and_surface_to_operator"),
    ("write_set", "Error", "unknown_materialization_status", "not_implemented_before_materialization",
     "retry_after_backoff"),
    ("update_gateway_pr_write_set", "Blocked", "", "rejected_attempt_rate_limit", "retry_after_backoff"),
    ("write", "Conflict", "verification_required", "post_materialization_verification",
     "stop_and_surface_to_operator"),
]


def seed_closed_set_activity(db_path):
    now_ms = int(time.time() * 1000) + 1000  # newest, on top of the table
    con = sqlite3.connect(db_path, timeout=30)
    try:
        with con:
            for i, (op, decision, status, stage, action) in enumerate(CLOSED_SET_ROWS * 3):
                con.execute(
                    "INSERT INTO gateway_activity_events (operation, decision, request_status, reject_stage,"
                    " required_next_action, target_repo, target_branch, head_sha, created_branch,"
                    " pull_request_number, pull_request_url, created_at_ms) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                    (op, decision, status, stage, action, REPO, ("main", "feature/config-update")[i % 2], "%040x" % i,
                     "", i + 1, "https://github.com/acme/widgets/pull/%d" % (i + 1), now_ms + i))
    finally:
        con.close()


# For every visible pre, document reader and panel, whether it scrolls (or
# spills) sideways; for
# every activity cell holding one closed-set value, whether a line ends inside
# a word (anywhere but after "_", "/", "-" or ".").
READING = VISIBLE + """
var wide = [];
Array.prototype.forEach.call(document.querySelectorAll('pre, .doc-body'), function (p) {
  if (visible(p) && p.scrollWidth > p.clientWidth) wide.push((p.className || 'pre') + ': ' + p.scrollWidth + ' > '
      + p.clientWidth + ' ' + p.textContent.slice(0, 40));
});
var broken = [], closed = 0;
Array.prototype.forEach.call(document.querySelectorAll('[data-events-body] td .cell'), function (c) {
  var text = c.textContent;
  if (!visible(c) || !/^[a-z]+(_[a-z]+)+$/.test(text)) return;
  closed++;
  var chars = [], walk = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
  while (walk.nextNode()) {
    var n = walk.currentNode;
    for (var i = 0; i < n.length; i++) {
      var r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);
      var rect = r.getClientRects()[0];
      chars.push({c: n.data[i], top: rect ? rect.top : null});
    }
  }
  for (var i = 1; i < chars.length; i++) {
    if (chars[i].top !== null && chars[i - 1].top !== null && chars[i].top > chars[i - 1].top + 2 &&
        '_/-.'.indexOf(chars[i - 1].c) < 0) {
      broken.push(c.closest('td').getAttribute('data-label') + ': ' + text);
      break;
    }
  }
});
Array.prototype.forEach.call(document.querySelectorAll('[data-console-panel], [data-setup-step-panel]'), function (p) {
  if (visible(p) && p.scrollWidth > p.clientWidth) wide.push('panel ' + p.getAttribute('data-console-panel') + ': '
      + p.scrollWidth + ' > ' + p.clientWidth);
});
return {wide: wide, broken: broken, closed: closed, scroll: document.documentElement.scrollWidth,
        width: document.documentElement.clientWidth};
"""


def set_theme(driver, theme):
    if driver.js("return document.documentElement.getAttribute('data-theme');") != theme:
        driver.js("document.querySelector('[data-theme-toggle]').click();")
    if driver.js("return document.documentElement.getAttribute('data-theme');") != theme:
        fail("the theme toggle did not switch to %s" % theme)


def check_reading_at_every_width(driver, base, out_dir):
    """At 390, 700, 1280 and 1600 pixels: no document reader and no pre
    scrolls sideways, nor the page; closed-set values in the activity table
    break only between their words. Screenshots of the activity log in both
    themes: dashboard-<width>-<theme>.png."""
    shots = []
    for width in (390, 700, 1280, 1600):
        driver.set_size(width, 1000)
        driver.get(base + "/dashboard")
        wait_for("the page at %d pixels" % width, lambda: driver.js(
            "return document.readyState === 'complete' && window.innerWidth === arguments[0];", width), 10)
        steps = driver.js("return Array.prototype.map.call(document.querySelectorAll('[data-setup-nav]'),"
                          " function (b) { return b.getAttribute('data-setup-nav'); });")
        places = [("panel", p) for p in ("getting-started", "how-it-works", "demo", "faq")] + \
            [("step", s) for s in steps] + [("panel", "docs"), ("panel", "dashboard")]
        for kind, name in places:
            if kind == "step":
                driver.js("document.querySelector('[data-setup-nav=\"' + arguments[0] + '\"]').click();", name)
            else:
                driver.js("document.querySelector('[data-console-nav=\"' + arguments[0] + '\"]').click();", name)
            if name == "docs":
                driver.js("document.querySelectorAll('[data-doc-source]').forEach(function (d) { d.open = true; });")
                wait_for("every document at %d pixels" % width, lambda: driver.js(
                    "return Array.prototype.every.call(document.querySelectorAll('.doc-body'), function (b) {"
                    " return b.textContent.indexOf('Open this reader') !== 0; });"), 10)
            if name == "dashboard":
                wait_for("the closed-set rows", lambda: driver.js(
                    "return document.body.textContent.indexOf('parent_pr_ownership_validation') >= 0;"), 10)
            got = driver.js(READING)
            if got["wide"] or got["scroll"] > got["width"]:
                fail("at %d pixels the %s %s scrolls sideways: %r" % (width, name, kind, got))
            if name == "dashboard":
                if got["closed"] < 30:
                    fail("at %d pixels too few closed-set cells were seen: %r" % (width, got))
                if got["broken"]:
                    fail("at %d pixels closed-set values break inside a word: %r" % (width, got["broken"]))
        for theme in ("light", "dark"):
            set_theme(driver, theme)
            # Narrow, the table starts below the fold: the picture starts at the log.
            driver.js("window.scrollTo(0, 0); if (window.innerWidth < 980)"
                      " document.querySelector('[data-activity-summary]').scrollIntoView();")
            name = "dashboard-%d-%s.png" % (width, theme)
            driver.screenshot(os.path.join(out_dir, name))
            shots.append(name)
        set_theme(driver, "light")
    driver.set_size(1400, 1000)
    return shots


def relative_luminance_js():
    return CONTRAST.split("var low = []")[0]


# The boundary of every text field and select against what surrounds it, and
# the colour scheme of native controls, in the current theme.
CONTROLS = """
var low = [], checked = 0;
Array.prototype.forEach.call(document.querySelectorAll('input[type=text], input[type=password], select'),
    function (el) {
  checked++;
  var r = ratio(el.parentElement, getComputedStyle(el).borderTopColor);
  if (r < 3) low.push((el.name || el.id) + ': ' + r.toFixed(2));
});
return {low: low, checked: checked, scheme: getComputedStyle(document.documentElement).colorScheme};
"""


def check_control_boundaries(driver, base):
    driver.get(base + "/dashboard#runner-key-setup")
    wait_for("the page", lambda: driver.js("return document.readyState === 'complete';"), 10)
    for theme in ("light", "dark"):
        set_theme(driver, theme)
        got = driver.js(relative_luminance_js() + CONTROLS)
        if got["checked"] < 4 or got["low"]:
            fail("control boundaries below 3:1 in the %s theme: %r" % (theme, got))
        if got["scheme"] != theme:
            fail("the %s theme has color-scheme %r" % (theme, got["scheme"]))
    set_theme(driver, "light")


def mhtml_html(snapshot):
    """The decoded text of every part of an MHTML snapshot."""
    import email
    message = email.message_from_string(snapshot)
    return "".join(part.get_payload(decode=True).decode("utf-8", "replace")
                   for part in message.walk() if not part.is_multipart())


def check_saved_copy(driver, base, port, work):
    """A copy of the page saved as one file (MHTML) while a new key is shown:
    opened again, without its scripts, it says it is a saved copy and holds
    no key. The live page shows the key once and the agent sample names the
    configured port."""
    driver.get("about:blank")  # the form's page loads anew, not as a fragment of the last one
    key = create_key_through_form(driver, base, "saved-copy")
    want = "CORVANE_URL=http://127.0.0.1:%d\n" % port
    samples = driver.js("return Array.prototype.map.call(document.querySelectorAll('#runner-key-result pre,"
                        " #agent-env-setup pre'), function (p) { return p.textContent; });")
    if len(samples) != 2 or not all(want in t for t in samples):
        fail("the sample agent settings do not name port %d: %r" % (port, samples))
    live = driver.js(VISIBLE + "return {banner: visible(document.querySelector('.offline')),"
                     " key: visible(document.getElementById('runner-key-value'))};")
    if live["banner"] or not live["key"]:
        fail("the live page hides its key or shows the saved-copy banner: %r" % live)
    snapshot = driver.call("POST", driver.s("/goog/cdp/execute"),
                           {"cmd": "Page.captureSnapshot", "params": {"format": "mhtml"}})["data"]
    if key in mhtml_html(snapshot) or key in snapshot:
        fail("the saved copy holds the one-time key")
    path = os.path.join(work, "saved-dashboard.mhtml")
    with open(path, "w") as f:
        f.write(snapshot)
    driver.get("file://" + path)
    got = wait_for("the saved copy", lambda: driver.js(VISIBLE + """
        var banner = document.querySelector('.offline');
        if (document.readyState !== 'complete' || !banner) return null;
        return {banner: visible(banner) && getComputedStyle(banner).display !== 'none',
                keys: Array.prototype.filter.call(document.querySelectorAll('input'), function (i) {
                  return visible(i) && i.value.indexOf('cvn_live_') === 0; }).length,
                text: document.body.innerText.indexOf('cvn_live_') >= 0};"""), 10)
    if not got["banner"] or got["keys"] or got["text"]:
        fail("the saved copy looks live: %r" % got)


# Chips and readiness text while the service cannot be reached.
UNREACHABLE = """
var pills = Array.prototype.map.call(document.querySelectorAll('[data-status-grid] .pill'),
    function (p) { return p.textContent.trim(); });
return {pills: pills, ok: pills.filter(function (p) { return p.toLowerCase() === 'ok'; }).length,
        readiness: document.querySelector('[data-write-readiness-text]').textContent,
        updated: document.querySelector('[data-dashboard-updated]').textContent,
        messages: Array.prototype.map.call(document.querySelectorAll('[data-status-grid] .message'),
            function (m) { return m.textContent; })};
"""


GATEWAY_CHIP = """
var chip = Array.prototype.filter.call(document.querySelectorAll('[data-status-grid] .chip'), function (c) {
  return c.querySelector('.label').textContent.trim() === 'Gateway'; })[0];
return chip && {visible: visible(chip), pill: chip.querySelector('.pill').className.replace('pill ', ''),
                message: chip.querySelector('.message').textContent};
"""


def check_stopped_gateway(driver, base, start_gateway, stop_gateway, out_dir):
    """With the gateway stopped, within a few seconds no chip reads ok and
    the readiness line says the service cannot be reached (the last good
    values kept as such); once it is back, the page recovers by itself."""
    driver.get(base + "/dashboard")
    wait_for("a good refresh", lambda: driver.js(UNREACHABLE)["ok"] > 0 and
             "not checked" not in driver.js(UNREACHABLE)["updated"], 10)
    stop_gateway()
    stopped = time.monotonic()
    got = wait_for("the unreachable look", lambda: (lambda g: g if g["ok"] == 0 and
                   "cannot be reached" in g["readiness"] else None)(driver.js(UNREACHABLE)), 8)
    print("the stopped gateway shown after %.1f s" % (time.monotonic() - stopped))
    if not any(m.startswith("Last seen ok") for m in got["messages"]) or got["updated"] != "Last updated: unavailable":
        fail("the last good values are not kept as such: %r" % got)
    if not got["readiness"].startswith("The service cannot be reached since ") or "unknown at" in got["readiness"]:
        fail("the readiness line does not read naturally: %r" % got["readiness"])
    if any(m.startswith("Last seen unknown") for m in got["messages"]):
        fail("a chip reads 'Last seen unknown': %r" % got["messages"])
    if not driver.js("return document.querySelector('[data-status-announce]').textContent;").startswith(
            "The service cannot be reached since "):
        fail("the outage is not announced")
    panels = driver.js("return Array.prototype.map.call(document.querySelectorAll('[data-console-nav]'),"
                       " function (b) { return b.getAttribute('data-console-nav'); });")
    for panel in panels:
        driver.js("document.querySelector('[data-console-nav=\"' + arguments[0] + '\"]').click();", panel)
        chip = driver.js(VISIBLE + GATEWAY_CHIP)
        if not chip or not chip["visible"] or chip["pill"] != "state-error" or \
                not chip["message"].startswith("The service cannot be reached since "):
            fail("with the gateway stopped, the %s panel shows the Gateway chip as %r" % (panel, chip))
    driver.set_size(390, 844)
    try:
        for panel in panels:
            driver.js("document.querySelector('[data-console-nav=\"' + arguments[0] + '\"]').click();"
                      "window.scrollTo(0, 0);", panel)
            got = driver.js(VISIBLE + """
                var o = document.querySelector('[data-outage]'), r = o.getBoundingClientRect();
                return {shown: visible(o), bottom: r.bottom, height: window.innerHeight, text: o.textContent};""")
            if not got["shown"] or got["bottom"] > got["height"] or \
                    not got["text"].startswith("The service cannot be reached since "):
                fail("at 390 pixels the outage is not in the first screen of the %s panel: %r" % (panel, got))
            if panel == "getting-started":
                driver.screenshot(os.path.join(out_dir, "dashboard-390-outage.png"))
    finally:
        driver.set_size(1400, 1000)
    time.sleep(8)  # failed refreshes: the polling waits longer, up to its limit
    start_gateway()
    restarted = time.monotonic()
    wait_for("the recovery within one poll", lambda: (lambda g: g["ok"] > 0 and
             "cannot be reached" not in g["readiness"] and
             not any(m.startswith("Last seen") for m in g["messages"]))(driver.js(UNREACHABLE)), 5.5)
    print("recovered %.1f s after the restart" % (time.monotonic() - restarted))
    if driver.js(VISIBLE + "return visible(document.querySelector('[data-outage]'));"):
        fail("the outage note stays after the recovery")


# Every element with text of its own, form fields included, in both themes:
# the text colour (with the opacity of its ancestors) over the composite of
# the backgrounds behind it.
CONTRAST = """
function rgba(c) {
  var p = c.match(/[\\d.]+/g).map(Number);
  return {r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1};
}
function over(top, under) {
  return {r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
          b: top.b * top.a + under.b * (1 - top.a), a: 1};
}
function lum(c) {
  function ch(v) { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); }
  return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b);
}
function background(el) {
  var chain = []; for (var e = el; e; e = e.parentElement) chain.unshift(e);
  var bg = {r: 255, g: 255, b: 255, a: 1};
  chain.forEach(function (e) { var c = rgba(getComputedStyle(e).backgroundColor); if (c.a > 0) bg = over(c, bg); });
  return bg;
}
function opacity(el) { var o = 1; for (var e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; }
function ratio(el, color) {
  var fg = rgba(color); fg.a *= opacity(el);
  var bg = background(el), l1 = lum(over(fg, bg)), l2 = lum(bg);
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
}
var low = [], checked = 0;
function check(el, color, what) {
  checked++;
  var r = ratio(el, color);
  if (r < 4.5) low.push(what + ' ' + (el.className || el.tagName) + ' "' + (el.textContent || el.value || '').trim().slice(0, 40) + '": ' + r.toFixed(2));
}
Array.prototype.forEach.call(document.body.querySelectorAll('*'), function (el) {
  if (el.closest('script, style, option')) return;
  var own = Array.prototype.some.call(el.childNodes, function (n) { return n.nodeType === 3 && n.textContent.trim(); });
  if (el.disabled) return;  // an inactive control may be dimmed
  var field = (el.tagName === 'INPUT' && (el.type === 'text' || el.type === 'password')) || el.tagName === 'SELECT';
  if (own || (field && el.value)) check(el, getComputedStyle(el).color, el.tagName === 'A' ? 'link' : 'text');
  if (el.placeholder) check(el, getComputedStyle(el, '::placeholder').color, 'placeholder');
});
return {low: low, checked: checked, links: document.querySelectorAll('a').length};
"""


def check_contrast(driver, base, out_dir):
    driver.get(base + "/dashboard")
    wait_for("the page", lambda: driver.js("return document.readyState === 'complete';"), 10)
    for theme in ("light", "dark"):
        if driver.js("return document.documentElement.getAttribute('data-theme');") != theme:
            driver.js("document.querySelector('[data-theme-toggle]').click();")
        if driver.js("return document.documentElement.getAttribute('data-theme');") != theme:
            fail("the theme toggle did not switch to %s" % theme)
        got = driver.js(CONTRAST)
        if got["checked"] < 100 or got["links"] < 1:
            fail("the contrast check saw too little of the page (%s theme): %r" % (theme, got))
        if got["low"]:
            fail("contrast below 4.5:1 in the %s theme: %r" % (theme, got["low"]))
        if theme == "dark":
            driver.js("document.querySelector('[data-setup-nav=\"runner-key\"]').click(); window.scrollTo(0, 0);")
            driver.screenshot(os.path.join(out_dir, "dashboard-dark.png"))
    driver.js("document.querySelector('[data-theme-toggle]').click();")  # back to light


def check_default_mode_without_setup_token(driver, gateway, key_tool, work, procs):
    """Outside preview mode and without a setup token, the runner-key step
    names the two ways to a key instead of a silent disabled form. Returns the
    gateway's address."""
    port = free_port()
    key_path = os.path.join(work, "default-app.pem")
    with open(key_path, "wb") as f:
        f.write(subprocess.run([key_tool], check=True, stdout=subprocess.PIPE, timeout=60).stdout)
    # GitHub is reached only through a proxy that is not there: nothing leaves the machine.
    nowhere = "http://127.0.0.1:%d" % free_port()
    env = dict(os.environ, CORVANE_HTTP_ADDR="127.0.0.1:%d" % port,
               CORVANE_STATE_DB_PATH=os.path.join(work, "default/state.db"), CORVANECTL_SECRET_PEPPER="pepper",
               GITHUB_APP_ID="1", GITHUB_APP_PRIVATE_KEY_PATH=key_path, CORVANE_ALLOWED_REPOS=REPO,
               HTTPS_PROXY=nowhere, https_proxy=nowhere, ALL_PROXY=nowhere, all_proxy=nowhere)
    for name in ("CORVANE_PREVIEW_MODE", "CORVANE_SELF_HOSTED_MODE", "CORVANE_DASHBOARD_SETUP_TOKEN",
                 "NO_PROXY", "no_proxy"):
        env.pop(name, None)
    log = open(os.path.join(work, "default-gateway.log"), "w")
    procs.append(subprocess.Popen([gateway], env=env, stdout=log, stderr=subprocess.STDOUT))
    base = "http://127.0.0.1:%d" % port
    wait_for("the default-mode gateway", lambda: http_json("GET", base + "/dashboard/api/status")[0] == 200, 30)
    driver.get(base + "/dashboard#runner-key-setup")
    got = wait_for("the runner-key step", lambda: driver.js(VISIBLE + """
        var p = document.getElementById('runner-key-setup');
        return visible(p) && {text: p.textContent, form: !!p.querySelector('form')};"""), 10)
    if got["form"] or "CORVANE_DASHBOARD_SETUP_TOKEN" not in got["text"] or \
            "admin create-runner-key" not in got["text"]:
        fail("without a setup token the runner-key step does not say how to make a key: %r" % got)
    docs = driver.js("document.querySelector('[data-console-nav=\"docs\"]').click();"
                     "var p = document.querySelector('[data-console-panel=\"docs\"]');"
                     "return {readers: p.querySelectorAll('[data-doc-source]').length, text: p.textContent};")
    if docs["readers"] or "docs/public/githubrepo/" not in docs["text"]:
        fail("the default mode offers document readers that cannot load: %r" % docs)
    return base


def check_docs_readers(driver, base):
    """Every reader of the Docs panel loads the document it names: the text it
    shows is that file of docs/public/githubrepo/, byte for byte."""
    driver.get(base + "/dashboard")
    wait_for("the page", lambda: driver.js("return document.readyState === 'complete';"), 10)
    driver.js("document.querySelector('[data-console-nav=\"docs\"]').click();")
    readers = driver.js("return Array.prototype.map.call(document.querySelectorAll('[data-doc-source]'),"
                        " function (d) { return d.getAttribute('data-doc-path'); });")
    if len(readers) != 16:
        fail("the Docs panel has %d readers, not 16: %r" % (len(readers), readers))
    driver.js("document.querySelectorAll('[data-doc-source]').forEach(function (d) { d.open = true; });")
    for i, path in enumerate(readers):
        name = path.rsplit("/", 1)[-1]
        with open(os.path.join(DOCS_DIR, name), encoding="utf-8") as f:
            want = f.read()
        shown = wait_for("the reader of %s" % name, lambda: driver.js(
            "var t = document.querySelectorAll('[data-doc-source]')[arguments[0]].querySelector('.doc-body')"
            ".textContent; return t.indexOf('Open this reader') === 0 ? null : t;", i), 10)
        if shown != want:
            fail("the reader of %s shows %r" % (name, shown[:200]))


# The status API's answers as the page receives them, changed by a function
# the test sets (window.__statusPatch): a fixed installation, or a lost one,
# without a GitHub App behind the preview gateway.
PATCH_STATUS = """
if (!window.__fetch) {
  window.__fetch = window.fetch;
  window.fetch = function (url, opts) {
    return window.__fetch(url, opts).then(function (res) {
      if (String(url).indexOf('/dashboard/api/status') < 0 || !window.__statusPatch) return res;
      return res.json().then(function (st) {
        window.__statusPatch(st);
        return new Response(JSON.stringify(st), {status: res.status, headers: {'Content-Type': 'application/json'}});
      });
    });
  };
}
window.__statusPatch = arguments[0] === null ? null : new Function('st', arguments[0]);
"""

NOTE = VISIBLE + """
var n = document.querySelector('[data-dashboard-not-ready]');
return {shown: visible(n), text: n.querySelector('[data-dashboard-not-ready-text]').textContent,
        readiness: document.querySelector('[data-write-readiness-text]').textContent,
        updated: document.querySelector('[data-dashboard-updated]').textContent};
"""


# The cells of one activity row (the newest, or the one with the given key),
# by their labels, the time aside.
ROW_BY_LABEL = """
var key = arguments[0], rows = document.querySelectorAll('[data-events-body] tr'), tr = rows[0];
Array.prototype.forEach.call(rows, function (r) { if (key && r.getAttribute('data-event-key') === key) tr = r; });
var cells = {};
Array.prototype.forEach.call(tr ? tr.children : [], function (td) {
  var label = td.getAttribute('data-label');
  if (label !== 'Time') cells[label] = td.textContent;
});
return {key: tr ? tr.getAttribute('data-event-key') : null, cells: cells};
"""


def refresh_now(driver):
    driver.js("document.querySelector('[data-dashboard-updated]').textContent = 'Last updated: not checked yet';"
              "document.querySelector('[data-dashboard-refresh]').click();")
    wait_for("a refresh", lambda: "not checked" not in driver.js(NOTE)["updated"], 10)
    return driver.js(NOTE)


def check_not_ready_note_follows_readiness(driver, base):
    """Not ready -> fixed -> "Refresh now": the note is hidden; lost again:
    it is shown with the new reason."""
    driver.get(base + "/dashboard")
    wait_for("the first refresh", lambda: "not checked" not in driver.js(NOTE)["updated"], 10)
    driver.js("document.querySelector('[data-console-nav=\"dashboard\"]').click();")
    got = driver.js(NOTE)
    status = http_json("GET", base + "/dashboard/api/status")[1]
    if status["write_readiness"]["state"] == "ok" or not got["shown"] or \
            got["text"] != status["write_readiness"]["message"]:
        fail("the preview gateway's page does not show why it is not ready: %r (status %r)" % (got, status))
    driver.js(PATCH_STATUS, "st.write_readiness.state = 'ok'; st.write_readiness.message = "
                            "'Ready for guarded PR submission.';")
    got = refresh_now(driver)
    if got["shown"] or got["readiness"] != "Ready for guarded PR submission.":
        fail("once ready, the page still says it is not: %r" % got)
    driver.js(PATCH_STATUS, "st.write_readiness.state = 'missing'; st.write_readiness.message = '';"
                            "st.next_action.message = 'Install the GitHub App on the repository again.';")
    got = refresh_now(driver)
    if not got["shown"] or got["text"] != "Install the GitHub App on the repository again.":
        fail("readiness lost after the page loaded is not shown: %r" % got)
    driver.js(PATCH_STATUS, None)
    got = refresh_now(driver)
    if not got["shown"] or got["text"] != status["write_readiness"]["message"]:
        fail("the note does not follow the real status again: %r" % got)


CHIPS = """
var out = {};
Array.prototype.forEach.call(document.querySelectorAll('[data-status-grid] .chip'), function (c) {
  out[c.querySelector('.label').textContent.trim()] = [c.querySelector('.pill').textContent.trim(),
                                                       c.querySelector('.message').textContent.trim()];
});
return out;
"""


def check_github_outage_chip(driver, base):
    """GitHub cannot be reached (the default-mode gateway's proxy is not there):
    the aggregate chip is an error in the words of the failing detail."""
    driver.get(base + "/dashboard")
    chips = wait_for("the authentication error", lambda: (lambda c: c if c.get("GitHub App authentication", [""])[0]
                     == "error" else None)(driver.js(CHIPS)), 20)
    agg, auth, app_id = chips.get("GitHub App"), chips["GitHub App authentication"], chips.get("GitHub App ID")
    if app_id is None or app_id[0] != "ok":
        fail("the App ID should be configured here: %r" % chips)
    if agg != ["ERROR", auth[1]]:
        fail("the GitHub App chip reads %r while its failing detail says %r" % (agg, auth))


def check_refused_key_form(driver, base, out_dir):
    """At 390 pixels a refused runner-key post opens on its error, in the
    first screen, with the agents.env box as the operator left it; the same
    for a refused App setup."""
    driver.set_size(390, 844)
    try:
        driver.get(base + "/dashboard#runner-key-setup")
        wait_for("the runner-key form", lambda: driver.js(
            VISIBLE + "return visible(document.querySelector('[data-runner-key-form]'));"), 10)
        driver.js("var f = document.querySelector('[data-runner-key-form]');"
                  "f.querySelector('[name=repo]').value = 'not-a-repository';"
                  "f.querySelector('[name=branches]').value = 'main';"
                  "f.querySelector('[name=write_agents_env]').checked = false;"
                  "f.querySelector('button[type=submit]').click();")
        first_screen = VISIBLE + """
            var e = document.querySelector(arguments[0]);
            if (document.readyState !== 'complete' || !e) return null;
            var r = e.getBoundingClientRect();
            return {shown: visible(e), top: r.top, bottom: r.bottom, height: window.innerHeight,
                    focused: document.activeElement === e, text: e.textContent,
                    box: (document.querySelector('[name=write_agents_env]') || {}).checked};"""
        got = wait_for("the refused post's page", lambda: driver.js(first_screen, "[data-runner-key-error]"), 10)
        if not got["shown"] or got["top"] < -1 or got["bottom"] > got["height"] or not got["focused"]:
            fail("at 390 pixels the runner-key error is not in the first screen: %r" % got)
        if got["box"] is not False:
            fail("the agents.env box was ticked again after a refused post: %r" % got)
        driver.get(base + "/dashboard")
        wait_for("the page", lambda: driver.js("return !!document.querySelector('[data-status-grid]');"), 10)
        driver.js("var f = document.querySelector('form[action=\"/dashboard/github-app/manifest/start\"]');"
                  "var k = f.querySelector('[name=target_kind]'); k.value = 'organization';"
                  "k.dispatchEvent(new Event('change', {bubbles: true}));"
                  "f.querySelector('[name=org]').value = '-bad-'; f.target = '_self'; f.submit();")
        got = wait_for("the refused start's page", lambda: driver.js(first_screen, "#github-app-setup [data-form-error]"),
                       10)
        if not got["shown"] or got["top"] < -1 or got["bottom"] > got["height"]:
            fail("at 390 pixels the GitHub App setup error is not in the first screen: %r" % got)
        driver.screenshot(os.path.join(out_dir, "dashboard-390-app-error.png"))
    finally:
        driver.set_size(1400, 1000)


# The accessibility tree, as assistive technology gets it: every control,
# link and landmark has a name; landmarks of one role are told apart.
NAMED_ROLES = {"button", "link", "textbox", "checkbox", "combobox", "searchbox", "radio", "listbox", "slider",
               "spinbutton", "switch", "complementary", "navigation", "main", "banner", "contentinfo", "form",
               "region"}
LANDMARKS = {"complementary", "navigation", "region", "form"}


def ax_problems(driver, where):
    nodes = driver.cdp("Accessibility.getFullAXTree")["nodes"]
    problems, landmarks = [], {}
    for n in nodes:
        if n.get("ignored"):
            continue
        role = (n.get("role") or {}).get("value", "")
        name = str((n.get("name") or {}).get("value", "")).strip()
        if role in NAMED_ROLES - {"main", "banner", "contentinfo", "form", "region", "navigation"} and not name:
            problems.append("%s: a %s without a name" % (where, role))
        if role in LANDMARKS and name:
            landmarks.setdefault((role, name), 0)
            landmarks[(role, name)] += 1
        if role == "complementary" and not name:
            problems.append("%s: an unnamed complementary landmark" % where)
        if role == "link" and name == "PR":
            problems.append("%s: a pull-request link named only \"PR\"" % where)
    problems += ["%s: %d %s landmarks named %r" % (where, c, r, nm) for (r, nm), c in landmarks.items() if c > 1]
    return problems


def check_accessibility(driver, base, key_created):
    problems = []
    driver.get(base + "/dashboard")
    wait_for("the first refresh", lambda: driver.js(
        "return document.querySelector('[data-dashboard-updated]').textContent.indexOf('Last updated: ') === 0 &&"
        " document.querySelector('[data-events-body] tr') !== null;"), 10)
    nav = driver.js("""
        var setup = document.querySelector('[data-nav-parent]');
        var before = setup.getAttribute('aria-expanded');
        setup.click();
        var after = setup.getAttribute('aria-expanded');
        var current = Array.prototype.map.call(document.querySelectorAll('nav [aria-current]'),
            function (b) { return [b.textContent, b.getAttribute('aria-current')]; });
        return {before: before, after: after, current: current, live: !!document.querySelector(
            '[role=status][aria-live=polite][data-status-announce]')};""")
    if nav["before"] != "false" or nav["after"] != "true" or len(nav["current"]) != 2 or not nav["live"]:
        fail("the navigation does not say what is open: %r" % nav)
    problems += ax_problems(driver, "setup")
    driver.js("document.querySelector('[data-console-nav=\"dashboard\"]').click();")
    links = driver.js("return Array.prototype.map.call(document.querySelectorAll('[data-events-body] a'),"
                      " function (a) { return a.textContent; });")
    if not links or any(not l.startswith("#") or not l[1:].isdigit() for l in links):
        fail("pull-request links are not named by their number after a refresh: %r" % links[:5])
    problems += ax_problems(driver, "activity")
    driver.get("about:blank")  # a fresh load, not a jump within the page
    key_created()
    problems += ax_problems(driver, "key result")
    if problems:
        fail("accessibility: %r" % problems[:20])


def seed_numbered_pulls(db_path, first, count, at_ms):
    """Rows whose pull requests have numbers from `first` on, newest last."""
    con = sqlite3.connect(db_path, timeout=30)
    try:
        with con:
            for i in range(count):
                n = first + i
                con.execute(
                    "INSERT INTO gateway_activity_events (operation, decision, request_status, reject_stage,"
                    " required_next_action, target_repo, target_branch, head_sha, created_branch,"
                    " pull_request_number, pull_request_url, created_at_ms) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                    ("write", "Admitted", "admitted", "", "review_pull_request", REPO, "main", "%040x" % n, "", n,
                     "https://github.com/acme/widgets/pull/%d" % n, at_ms + i))
    finally:
        con.close()


# Whether the text `arguments[0]` (within the element `arguments[1]`) lies on one line.
ON_ONE_LINE = """
var want = arguments[0], el = document.querySelector(arguments[1]);
var walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
while (walk.nextNode()) {
  var n = walk.currentNode, at = n.data.indexOf(want);
  if (at < 0) continue;
  var r = document.createRange(); r.setStart(n, at); r.setEnd(n, at + want.length);
  var tops = Array.prototype.map.call(r.getClientRects(), function (x) { return Math.round(x.top); });
  return {lines: tops.filter(function (t, i) { return tops.indexOf(t) === i; }).length};
}
return null;
"""


def check_numbers_stay_whole(driver, base, db_path, port, out_dir):
    """Three-digit pull-request numbers and the agent address keep one line."""
    seed_numbered_pulls(db_path, 460, 12, int(time.time() * 1000) + 5000)
    for width in (390, 768, 1280, 1920):
        driver.set_size(width, 1000)
        driver.get(base + "/dashboard")
        wait_for("the page at %d pixels" % width, lambda: driver.js(
            "return document.readyState === 'complete' && window.innerWidth === arguments[0];", width), 10)
        driver.js("document.querySelector('[data-console-nav=\"dashboard\"]').click();")
        links = wait_for("the numbered pull requests", lambda: driver.js("""
            var links = Array.prototype.filter.call(document.querySelectorAll('[data-events-body] a'),
                function (a) { return /^#4\\d\\d$/.test(a.textContent); });
            return links.length >= 12 && links.map(function (a) {
              return [a.textContent, a.getClientRects().length]; });"""), 10)
        broken = [l for l in links if l[1] != 1]
        if broken:
            fail("at %d pixels pull-request links break across lines: %r" % (width, broken))
        if width == 1280:
            driver.js("window.scrollTo(0, 0);")
            driver.screenshot(os.path.join(out_dir, "dashboard-1280-numbers.png"))
        driver.js("document.querySelector('[data-setup-nav=\"agent-env\"]').click();")
        got = driver.js(ON_ONE_LINE, "http://127.0.0.1:%d" % port, "#agent-env-setup pre")
        if not got or got["lines"] != 1:
            fail("at %d pixels the agent address breaks: %r" % (width, got))
    driver.set_size(1400, 1000)


def check_refresh_keeps_rows(driver, base, db_path):
    """Rows that arrived by polling stay when "Refresh now" reloads the newest page."""
    seed_numbered_pulls(db_path, 600, 40, int(time.time() * 1000) - 86400000)  # more than one page in all
    driver.get(base + "/dashboard")
    driver.js("document.querySelector('[data-console-nav=\"dashboard\"]').click();")
    count = "return document.querySelectorAll('[data-events-body] tr').length;"
    wait_for("the first full load", lambda: driver.js(count) == 100, 10)
    seed_numbered_pulls(db_path, 700, 15, int(time.time() * 1000) + 10000)
    wait_for("the polled rows", lambda: driver.js(count) == 115, POLL_SECONDS + 3)
    refresh_now(driver)
    time.sleep(0.5)
    if driver.js(count) != 115:
        fail("Refresh now cut the table to %d rows" % driver.js(count))


def check_without_scripts(driver, base, out_dir):
    """Scripts off: the page says it needs them, shows every panel the server
    drew with the time it drew it, and no saved-copy note."""
    driver.get("about:blank")
    driver.cdp("Emulation.setScriptExecutionDisabled", {"value": True})
    try:
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        driver.get(base + "/dashboard")
        got = wait_for("the page without scripts", lambda: driver.call("POST", driver.s("/goog/cdp/execute"), {
            "cmd": "Runtime.evaluate", "params": {"returnByValue": True, "expression": VISIBLE.replace(
                "function visible", "(function () { function visible") + """
            var note = document.querySelector('[data-noscript]'), t = note && note.querySelector('time');
            // Drawn hidden for the script; without it, shown by the page's own style.
            function drawn(e) { return !!e && e.getClientRects().length > 0; }
            return {offline: drawn(document.querySelector('.offline')), note: visible(note),
                    text: note ? note.textContent : '', time: t ? t.getAttribute('datetime') : '',
                    activity: drawn(document.querySelector('[data-console-panel="dashboard"]')),
                    rows: document.querySelectorAll('[data-events-body] tr').length,
                    keyForm: drawn(document.querySelector('[data-runner-key-form]'))};
            })()"""}})["result"].get("value"), 10)
        after = datetime.datetime.now(datetime.timezone.utc)
        if got["offline"] or not got["note"] or "need scripts" not in got["text"] or not got["activity"] or \
                not got["rows"] or got["keyForm"]:
            fail("without scripts the page is not true: %r" % got)
        drawn = datetime.datetime.strptime(got["time"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
        if not before <= drawn <= after:
            fail("without scripts the page's time %r is not when it was drawn" % got["time"])
        driver.screenshot(os.path.join(out_dir, "dashboard-noscript.png"))
    finally:
        driver.cdp("Emulation.setScriptExecutionDisabled", {"value": False})


class FakeGitHub:
    """Just enough of GitHub for the readiness checks, answering 503 to every
    call once `failing` is set."""

    def __init__(self):
        self.failing = False
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                path = self.path.split("?")[0]
                if fake.failing:
                    status, body = 503, {"message": "Service Unavailable"}
                elif self.command == "GET" and path == "/app":
                    status, body = 200, {"id": 1, "slug": "pellworth-gateway", "name": "Pellworth Gateway"}
                elif self.command == "GET" and path == "/repos/%s/installation" % REPO:
                    status, body = 200, {"id": 7}
                else:
                    status, body = 404, {"message": "Not Found"}
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PATCH = do_PUT = answer

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]


def rfc3339(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)


def check_github_refusal(driver, gateway, child, key_tool, work, procs, out_dir):
    """A gateway with an App, ready; then GitHub answers 503 to every call and
    one submission is refused: within one poll the page no longer says Ready
    and names the refusal's time and the last full check's; the check's time
    shown is the server's."""
    fake = FakeGitHub()
    try:
        data = os.path.join(work, "app")
        os.makedirs(data)
        key_path = os.path.join(data, "app.pem")
        with open(key_path, "wb") as f:
            f.write(subprocess.run([key_tool], check=True, stdout=subprocess.PIPE, timeout=60).stdout)
        port = free_port()
        env = dict(os.environ, CORVANE_HTTP_ADDR="127.0.0.1:%d" % port, CORVANE_STATE_DB_PATH=data + "/state.db",
                   CORVANECTL_SECRET_PEPPER="pepper", GITHUB_APP_ID="1", GITHUB_APP_PRIVATE_KEY_PATH=key_path,
                   CORVANE_ALLOWED_REPOS=REPO, GW_TEST_GITHUB_URL=fake.url, GW_TEST_GITHUB_APP_ID="1",
                   GW_TEST_GITHUB_KEY_FILE=key_path)
        for name in ("CORVANE_PREVIEW_MODE", "CORVANE_SELF_HOSTED_MODE", "CORVANE_DASHBOARD_SETUP_TOKEN"):
            env.pop(name, None)
        issued = subprocess.run([gateway, "admin", "create-runner-key", "-repo", REPO, "-branches", "main", "-format",
                                 "env"], env=env, check=True, stdout=subprocess.PIPE, timeout=60).stdout.decode()
        key = issued.strip().split("CORVANE_API_KEY=", 1)[1].split()[0]
        log = open(os.path.join(work, "app-gateway.log"), "w")
        procs.append(subprocess.Popen([child], env=env, stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT))
        base = "http://127.0.0.1:%d" % port
        wait_for("the gateway with an App", lambda: http_json("GET", base + "/dashboard/api/status")[0] == 200, 30)

        driver.get(base + "/dashboard")
        driver.js("document.querySelector('[data-console-nav=\"dashboard\"]').click();")
        wait_for("Ready", lambda: (lambda c: c if c.get("Write readiness", [""])[0] == "ok" else None)(
            driver.js(CHIPS)), 10)
        status = http_json("GET", base + "/dashboard/api/status")[1]
        checked = status["github_app_authentication"].get("checked_at", "")
        shown = driver.js("""
            var out = {};
            Array.prototype.forEach.call(document.querySelectorAll('[data-status-grid] .chip'), function (c) {
              var t = c.querySelector('.checked');
              if (t) out[c.querySelector('.label').textContent.trim()] = [t.getAttribute('data-checked-at'),
                  t.textContent, new Date(t.getAttribute('data-checked-at')).toLocaleTimeString()];
            });
            return out;""")
        for label in ("GitHub App", "GitHub App authentication", "Repository"):
            at = shown.get(label)
            if not checked or not at or at[0] != checked or at[1] != "Checked " + at[2]:
                fail("the %s chip does not show the server's check time %r: %r" % (label, checked, shown))

        fake.failing = True
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        code, evidence = http_json("POST", base + "/api/v1/submit", {
            "operation": "write", "target_repo": REPO, "target_branch": "main",
            "snapshot_hash": "0123456789012345678901234567890123456789", "file_path": "config/refused.md",
            "source_state": "absent", "payload": "aGk=", "agent_message": "refused by GitHub"},
            {"Authorization": "Bearer " + key})
        after = datetime.datetime.now(datetime.timezone.utc)
        if evidence.get("required_next_action") != "retry_after_backoff":
            fail("GitHub's 503 was not answered as a retry: %s %r" % (code, evidence))
        refused = time.monotonic()
        got = wait_for("the refusal on the page", lambda: (lambda c: c if c.get("Write readiness", [""])[0] != "ok"
                       else None)(driver.js(CHIPS)), POLL_SECONDS + 2)
        print("the refusal shown after %.1f s" % (time.monotonic() - refused))
        message = got["Write readiness"][1]
        prefix, suffix = "GitHub refused a submission at ", "; last full check at %s." % checked
        if not message.startswith(prefix) or not message.endswith(suffix):
            fail("the readiness line does not name the refusal: %r" % got)
        at = rfc3339(message[len(prefix):].split("Z", 1)[0] + "Z")
        if not before <= at <= after or ": 503;" not in message:
            fail("the refusal's time or status is not the submission's: %r (between %s and %s)" % (message, before,
                                                                                                    after))
        line = driver.js("return document.querySelector('[data-write-readiness-text]').textContent;")
        if line != message or got["GitHub App"][0] != "ERROR" or got["GitHub App"][1] != message:
            fail("the GitHub chip and the readiness line do not say it: %r, %r" % (line, got))
        driver.js("window.scrollTo(0, 0);")
        driver.screenshot(os.path.join(out_dir, "dashboard-github-refused.png"))
        print("a submission GitHub refused takes Ready away and is named with its time")
    finally:
        fake.server.shutdown()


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
    if len(sys.argv) != 5:
        fail("usage: dashboard_browser_test.py GATEWAY OUTPUT_DIR KEY_TOOL GATEWAY_TEST_CHILD")
    gateway, out_dir, key_tool, child = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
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
                   CORVANECTL_SECRET_PEPPER_FILE=os.path.join(work, "data/pepper"), CORVANE_ALLOWED_REPOS=REPO,
                   CORVANE_DASHBOARD_DOCS_DIR=DOCS_DIR)
        gw_log = open(os.path.join(work, "gateway.log"), "w")
        base = "http://127.0.0.1:%d" % port
        preview = []

        def start_gateway():
            preview.append(subprocess.Popen([gateway], env=env, stdout=gw_log, stderr=subprocess.STDOUT))
            procs.append(preview[-1])
            wait_for("the gateway to listen", lambda: http_json("GET", base + "/dashboard/api/status")[0] == 200, 30)

        def stop_gateway():
            preview[-1].terminate()
            preview[-1].wait(timeout=10)

        start_gateway()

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
        looks = driver.js("return Array.prototype.map.call(document.querySelectorAll('[data-status-grid] .chip'),"
                          " function (c) { return [c.querySelector('.pill').className, c.classList.contains('idle')]; });")
        if any(cls.endswith("state-unknown") != idle for cls, idle in looks):
            fail("a chip's look does not follow its state: %r" % looks)
        first = driver.js("var e = document.querySelector('a[href], button, input, select, textarea, [tabindex]');"
                          "return e && [e.className, e.getAttribute('href'),"
                          " !!document.getElementById((e.getAttribute('href') || '#').slice(1))];")
        if first != ["skip-link", "#main-panel", True]:
            fail("the first stop of the keyboard is not a skip link to the main panel: %r" % first)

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
        focused = driver.js("return document.activeElement && document.activeElement.id;")
        if focused != "runner-key-result":
            fail("the made key's result does not have the focus: %r" % focused)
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
        # The script drew that row from the events API; the server draws it from
        # the same list of fields: cell for cell by label, they read the same
        # (the time aside, which the script shows in the browser's own form).
        script_row = driver.js(ROW_BY_LABEL, None)
        driver.js("location.reload();")
        wait_for("the reloaded page", lambda: driver.js(
            "return document.readyState === 'complete' && !!document.querySelector('[data-events-body] tr');"), 10)
        server_row = driver.js(ROW_BY_LABEL, script_row["key"])
        if not script_row["cells"] or script_row["cells"] != server_row["cells"]:
            fail("the script and the server draw the row apart: %r against %r" % (script_row, server_row))
        driver.js("window.scrollTo(0, 0);")
        driver.screenshot(os.path.join(out_dir, "dashboard.png"))

        check_key_with_braces_in_its_label(driver, base)
        print("a key labelled with braces is shown once")

        # 4. The GitHub App manifest start, read from the page, never sent to GitHub.
        started = time.monotonic()
        check_manifest_start(driver, base)
        print("manifest start checked in %.1f s" % (time.monotonic() - started))

        seed_long_activity(env["CORVANE_STATE_DB_PATH"])
        check_page_fits(driver, base, out_dir)
        print("no sideways scroll at 1280 and 700 pixels")
        check_contrast(driver, base, out_dir)
        print("contrast at least 4.5:1 in both themes")

        # Every reader of the Docs panel loads its document.
        check_docs_readers(driver, base)
        print("all 16 documents load in the Docs panel")

        seed_closed_set_activity(env["CORVANE_STATE_DB_PATH"])
        shots = check_reading_at_every_width(driver, base, out_dir)
        print("no reader or pre scrolls sideways and closed-set values keep their words at 390, 700, 1280 and 1600"
              " pixels")
        check_control_boundaries(driver, base)
        print("control boundaries at least 3:1 and the colour scheme follows the theme")
        check_numbers_stay_whole(driver, base, env["CORVANE_STATE_DB_PATH"], port, out_dir)
        print("pull-request links and the agent address stay on one line at 390, 768, 1280 and 1920 pixels")
        check_refresh_keeps_rows(driver, base, env["CORVANE_STATE_DB_PATH"])
        print("Refresh now keeps the rows shown")

        bad = bad_log_entries(driver.logs())
        if bad:
            fail("console errors or CSP violations: %r" % bad)

        # The refused start answers 400, which the console reports; nothing else may show there.
        check_bad_org_slug_opens_the_app_step(driver, base)
        bad = [m for m in bad_log_entries(driver.logs()) if "manifest/start" not in m or "400" not in m]
        if bad:
            fail("console errors or CSP violations after a refused start: %r" % bad)
        print("a refused manifest start opens the GitHub App step")

        check_not_ready_note_follows_readiness(driver, base)
        print("the not-ready note follows write readiness on every refresh")
        check_accessibility(driver, base, lambda: create_key_through_form(driver, base, "a11y"))
        print("the accessibility tree names every control, link and landmark")
        check_refused_key_form(driver, base, out_dir)
        driver.logs()  # the refused posts answer 400
        print("a refused post keeps the agents.env box and shows its error in the first screen at 390 pixels")

        check_saved_copy(driver, base, port, work)
        print("a saved copy shows the banner and no key; the sample names the configured port")
        check_without_scripts(driver, base, out_dir)
        print("without scripts the page says it needs them and shows what the server drew, with its time")
        check_stopped_gateway(driver, base, start_gateway, stop_gateway, out_dir)
        print("a stopped gateway shows as unreachable, and the page recovers by itself")
        driver.logs()  # the refused requests while it was down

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

        default_base = check_default_mode_without_setup_token(driver, gateway, key_tool, work, procs)
        print("the default mode without a setup token says how to make a key")
        check_github_outage_chip(driver, default_base)
        print("with GitHub unreachable the GitHub App chip carries the failing detail's message")
        check_github_refusal(driver, gateway, child, key_tool, work, procs, out_dir)
        print("ok: screenshots dashboard.png, dashboard-1280.png, dashboard-700.png, dashboard-dark.png and %s in %s"
              % (", ".join(shots), out_dir))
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
