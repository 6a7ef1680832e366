#include "dashboard/page.hpp"

#include <array>
#include <utility>

#include "core/gocompat.hpp"
#include "core/text.hpp"
#include "dashboard/safe_text.hpp"

namespace gw::dashboard {

namespace {

using core::Trimmed;

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Element text and double-quoted attribute values.
std::string T(std::string_view s) { return EscapeHTML(s); }

const char* Bool(bool b) { return b ? "true" : "false"; }

// The page's style sheet and script contain no inserted value.
// Every text colour keeps a contrast of at least 4.5:1 against the
// backgrounds it is shown on, in both themes.
constexpr std::string_view kStyle = R"CSS(
:root{--bg:#f6f7f9;--panel:#fff;--text:#1c2330;--muted:#5b6575;--line:#d8dde5;--accent:#2357d9;--on-accent:#fff;--ok:#1a7f37;--warn:#8a5c00;--on-warn:#fff;--err:#cf222e}
:root[data-theme="dark"]{--bg:#0f141b;--panel:#171e28;--text:#e6edf3;--muted:#9aa6b5;--line:#2b3545;--accent:#6ea0ff;--on-accent:#0f141b;--ok:#3fb950;--warn:#d29922;--on-warn:#0f141b;--err:#f85149}
*{box-sizing:border-box}body{margin:0;font:14px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--text)}
[hidden]{display:none!important}
a,a:visited{color:var(--accent)}
button{font:inherit;color:var(--text);background:var(--bg);border:1px solid var(--line);border-radius:6px;padding:4px 10px;cursor:pointer}
.layout{display:grid;grid-template-columns:220px minmax(0,1fr) 300px;min-height:100vh}
.sidebar,.status{background:var(--panel);border-right:1px solid var(--line);padding:16px;min-width:0;overflow-wrap:anywhere}
.status{border-right:0;border-left:1px solid var(--line)}
.brand{display:flex;gap:8px;align-items:center;font-weight:700;margin-bottom:16px}
.mark{display:inline-block;width:32px;height:32px;border-radius:8px;background:var(--accent);color:var(--on-accent);text-align:center;line-height:32px}
nav button{display:block;width:100%;text-align:left;background:none;border:0;color:var(--text);padding:6px 8px;border-radius:6px}
nav button.active{background:var(--bg);font-weight:600}nav .sub{padding-left:20px}
main{padding:20px 28px;max-width:1000px;min-width:0;overflow-wrap:anywhere}
section,article{background:var(--panel);border:1px solid var(--line);border-radius:10px;padding:16px 20px;margin-bottom:16px}
.chip{border:1px solid var(--line);border-radius:8px;padding:8px;margin:6px 0}.chip.idle{border-style:dashed}
.chip .label{font-weight:600}.chip .message{display:block;color:var(--muted);font-size:12px}
.pill{display:inline-block;border-radius:999px;padding:0 8px;font-size:11px;margin-left:6px;border:1px solid var(--line)}
.state-ok{color:var(--ok)}.state-warn,.state-blocked,.state-action{color:var(--warn)}.state-error,.state-missing{color:var(--err)}.state-unknown{color:var(--muted)}
.alert{border-left:4px solid var(--err);padding:8px 12px;background:var(--bg)}.warning{border-left:4px solid var(--warn);padding:8px 12px;background:var(--bg)}
.success{border-left:4px solid var(--ok);padding:8px 12px;background:var(--bg)}
table{width:100%;border-collapse:collapse;font-size:12px}th,td{text-align:left;vertical-align:top;border-bottom:1px solid var(--line);padding:4px}
th{overflow-wrap:normal}td .cell{display:-webkit-box;-webkit-box-orient:vertical;-webkit-line-clamp:3;overflow:hidden;overflow-wrap:break-word}td .cell.long{overflow-wrap:anywhere}
label{display:block;margin:8px 0 2px}input[type=text],input[type=password],select{width:100%;padding:6px;border:1px solid var(--line);border-radius:6px;background:var(--bg);color:var(--text)}
::placeholder{color:var(--muted);opacity:1}
pre{background:var(--bg);padding:8px;border-radius:6px;overflow:auto;overflow-wrap:normal}
.offline{display:none;background:var(--warn);color:var(--on-warn);padding:8px 12px;border-radius:8px}
body[data-static-html="true"] .offline{display:block}
@media (max-width:1100px){.layout{grid-template-columns:200px minmax(0,1fr) 260px}}
@media (max-width:980px){.layout{grid-template-columns:minmax(0,1fr)}.sidebar{border-right:0;border-bottom:1px solid var(--line)}.status{border-left:0;border-top:1px solid var(--line)}
nav{display:flex;flex-wrap:wrap;gap:4px}nav button{display:inline-block;width:auto}nav [data-setup-group]{display:contents}main{max-width:none}}
@media (max-width:760px){main{padding:12px}section,article{padding:12px}
[data-activity-table],[data-activity-table] tbody,[data-activity-table] tr{display:block}[data-activity-table] thead{display:none}
[data-activity-table] tr{border-bottom:1px solid var(--line);padding:6px 0}
[data-activity-table] td{display:grid;grid-template-columns:7.5em minmax(0,1fr);gap:8px;border:0;padding:1px 0}
[data-activity-table] td::before{content:attr(data-label);color:var(--muted)}}
)CSS";

constexpr std::string_view kScript = R"JS(
(function () {
  "use strict";
  var doc = document, body = doc.body, root = doc.documentElement;
  function all(sel, el) { return Array.prototype.slice.call((el || doc).querySelectorAll(sel)); }
  function one(sel, el) { return (el || doc).querySelector(sel); }
  var store = { get: function (k) { try { return localStorage.getItem(k); } catch (e) { return null; } },
                set: function (k, v) { try { localStorage.setItem(k, v); } catch (e) {} } };
  // Only the server marks the page it renders; a copy without the mark (or
  // opened from a file) has no service behind it. Values on the page, which
  // may hold anything, never decide this.
  var staticHTML = body.getAttribute("data-server-rendered") !== "true" || location.protocol === "file:";

  // Theme.
  var themeButton = one("[data-theme-toggle]");
  function applyTheme(t) { root.setAttribute("data-theme", t); if (themeButton) themeButton.textContent = t === "dark" ? "Light mode" : "Dark mode"; }
  applyTheme(store.get("dashboard-theme") === "dark" ? "dark" : "light");
  if (themeButton) themeButton.addEventListener("click", function () {
    var t = root.getAttribute("data-theme") === "dark" ? "light" : "dark"; store.set("dashboard-theme", t); applyTheme(t);
  });

  // Welcome notice.
  var welcome = one("[data-welcome-notice]");
  if (welcome && store.get("velmora-self-hosted-welcome-dismissed") === "1") welcome.hidden = true;
  all("[data-welcome-dismiss]").forEach(function (b) { b.addEventListener("click", function () {
    store.set("velmora-self-hosted-welcome-dismissed", "1"); if (welcome) welcome.hidden = true; }); });

  // State pills and chips.
  function normState(s) {
    s = String(s || "").trim().toLowerCase();
    if (!s) return "unknown";
    if (s === "ok" || s === "missing" || s === "blocked" || s === "error" || s === "action") return s;
    if (s === "warn" || s === "warning") return "blocked";
    return "unknown";
  }
  function setChip(chip, state, message) {
    var pill = one(".pill", chip), msg = one(".message", chip);
    var n = normState(state);
    pill.className = "pill state-" + n;
    pill.textContent = String(state || "").trim() || "Unknown";
    msg.textContent = String(message || "").trim() || "Not checked yet";
    chip.classList.toggle("idle", n === "unknown" && !String(message || "").trim());
  }
  all(".pill").forEach(function (p) { p.className = "pill state-" + normState(p.textContent); if (!p.textContent.trim()) p.textContent = "Unknown"; });
  all(".chip").forEach(function (c) {
    var l = one(".label", c);
    if (!l || !l.textContent.trim() || l.textContent.indexOf("{" + "{") >= 0) { c.remove(); return; }
    var m = one(".message", c); if (m && !m.textContent.trim()) m.textContent = "Not checked yet";
  });
  all(".alert, .warning, .result, main p").forEach(function (e) {
    var t = e.textContent.trim(); if (!t || /^[.,;:!?\-]$/.test(t)) { if (!e.querySelector("input,button,a,select")) e.remove(); }
  });
  var grid = one("[data-status-grid]");
  var chips = {};
  function indexChips() {
    chips = {};
    all(".chip", grid).forEach(function (c) { var k = one(".label", c).textContent.trim().toLowerCase(); chips[k] = c; if (k === "repository installation") chips.repository = c; });
  }
  function makeChip(label) {
    var c = doc.createElement("div"); c.className = "chip";
    c.innerHTML = '<span class="label"></span><span class="pill state-unknown">Unknown</span><span class="message">Not checked yet</span>';
    one(".label", c).textContent = label; return c;
  }
  var detail = ["github app id", "github app private key", "github app authentication"];
  function updateAggregate() {
    var agg = chips["github app"]; if (!agg) return;
    var order = ["error", "missing", "blocked", "action", "unknown", "ok"], worst = "ok", message = "", seen = false;
    detail.forEach(function (k) {
      var c = chips[k]; if (!c) return; seen = true;
      var s = normState(one(".pill", c).textContent);
      if (order.indexOf(s) < order.indexOf(worst)) worst = s;
      var m = one(".message", c).textContent.trim(); if (!message && m && m !== "Not checked yet") message = m;
    });
    if (!seen) worst = "unknown";
    setChip(agg, worst === "unknown" ? "" : worst.toUpperCase(), message);
  }
  function prepareGrid() {
    if (!grid) return;
    indexChips();
    if (!chips["github app"] && chips.gateway) {
      var agg = makeChip("GitHub App"); chips.gateway.after(agg);
    }
    indexChips();
    detail.forEach(function (k) { if (chips[k]) chips[k].classList.add("detail"); });
    var ri = chips["repository installation"];
    if (ri && !ri.classList.contains("detail")) one(".label", ri).textContent = "Repository";
    all(".chip", grid).forEach(function (c) { var p = one(".pill", c), m = one(".message", c);
      c.classList.toggle("idle", normState(p.textContent) === "unknown" && (!m.textContent.trim() || m.textContent.trim() === "Not checked yet")); });
    updateAggregate();
  }

  // Navigation.
  var stepFromHash = { "github-app-setup": "github-app", "repo-install-setup": "repo-install", "runner-key-setup": "runner-key",
    "runner-key-result": "runner-key", "read-token-setup": "read-token", "demo-run-setup": "demo-run", "agent-env-setup": "agent-env" };
  function showPanel(name, step) {
    all("[data-console-panel]").forEach(function (p) { p.hidden = p.getAttribute("data-console-panel") !== name; });
    all("[data-console-nav]").forEach(function (b) { b.classList.toggle("active", b.getAttribute("data-console-nav") === name); });
    var group = one("[data-setup-group]"); if (group) group.hidden = name !== "setup";
    if (name === "setup") {
      step = step || preferredStep();
      all("[data-setup-step-panel]").forEach(function (p) { p.hidden = p.getAttribute("data-setup-step-panel") !== step; });
      all("[data-setup-nav]").forEach(function (b) { b.classList.toggle("active", b.getAttribute("data-setup-nav") === step); });
    }
  }
  function preferredStep() {
    var app = one("#github-app-setup");
    if (app && app.getAttribute("data-server-invalid") === "true") return "github-app";
    return body.getAttribute("data-preferred-setup-step") || body.getAttribute("data-next-action-step") || "github-app";
  }
  all("[data-console-nav]").forEach(function (b) { b.addEventListener("click", function () { showPanel(b.getAttribute("data-console-nav")); }); });
  all("[data-setup-nav]").forEach(function (b) { b.addEventListener("click", function () { showPanel("setup", b.getAttribute("data-setup-nav")); }); });
  all("[data-open-docs-panel]").forEach(function (b) { b.addEventListener("click", function () { showPanel("docs"); }); });
  function forcedStep() {
    var h = (location.hash || "").replace(/^#/, "");
    if (stepFromHash[h]) return stepFromHash[h];
    // A step that holds the answer to the operator's last form post opens on it.
    var answered = [["#runner-key-setup", "runner-key"], ["#github-app-setup", "github-app"]];
    for (var i = 0; i < answered.length; i++) {
      var p = one(answered[i][0]);
      if (p && (p.getAttribute("data-server-result") === "true" || p.getAttribute("data-server-error") === "true")) return answered[i][1];
    }
    return "";
  }

  // Copy key.
  all("[data-copy-runner-key]").forEach(function (b) { b.addEventListener("click", function () {
    var f = one("#runner-key-value"); if (!f) return; f.select();
    function done() { b.textContent = "Copied"; }
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(f.value).then(done, function () { doc.execCommand("copy"); done(); });
    else { doc.execCommand("copy"); done(); }
  }); });

  // Manifest form organisation field.
  var kind = one("select[name=target_kind]"), org = one("input[name=org]");
  function syncOrg() {
    if (!kind || !org) return; var isOrg = kind.value === "organization";
    org.disabled = !isOrg; org.required = isOrg; org.placeholder = isOrg ? "your-org-slug" : ""; if (!isOrg) org.value = "";
  }
  if (kind) { kind.addEventListener("change", syncOrg); syncOrg(); }

  // Docs readers.
  all("[data-doc-source]").forEach(function (d) { d.addEventListener("toggle", function () {
    if (!d.open || d.getAttribute("data-loaded") === "true") return; d.setAttribute("data-loaded", "true");
    var out = one(".doc-body", d);
    fetch(d.getAttribute("data-doc-source"), { headers: { Accept: "text/markdown, text/plain, */*" }, credentials: "same-origin" })
      .then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.text(); })
      .then(function (t) { out.textContent = t; }, function () { out.textContent = "Could not load this document. Read it locally at " + d.getAttribute("data-doc-path") + "."; });
  }); });

  function chipMessage(k) { var c = chips[k]; return c ? one(".message", c).textContent.trim() : ""; }
  function updateInline() {
    var r = one("[data-write-readiness-text]"); if (r && chips["write readiness"]) r.textContent = chipMessage("write readiness") || "Not checked yet.";
    var id = one("[data-github-app-id-status]"); if (id) id.textContent = "App ID \u00b7 " + (chipMessage("github app id") || "Not checked yet");
    var pem = one("[data-github-app-pem-status]"); if (pem) pem.textContent = "PEM \u00b7 " + (chipMessage("github app private key") || "Not checked yet");
  }

  if (staticHTML) {
    body.setAttribute("data-static-html", "true");
    all("[data-disabled-only], #runner-key-result, [data-activity-table]").forEach(function (e) { e.remove(); });
    if (grid) {
      grid.innerHTML = "";
      ["Gateway", "GitHub App", "GitHub App ID", "GitHub App private key", "GitHub App authentication", "Repository", "Runner Key", "Write readiness", "Next action"]
        .forEach(function (l) { grid.appendChild(makeChip(l)); });
    }
    all("input, textarea").forEach(function (f) { if ((f.value || "").indexOf("{" + "{") >= 0) f.value = ""; });
    showPanel("getting-started");
    return;
  }

  prepareGrid();
  updateInline();
  var fs = forcedStep();
  if (fs) showPanel("setup", fs); else showPanel("getting-started");

  // Live refresh.
  var paused = false, timer = null, cursor = "", loaded = false;
  var tbody = one("[data-events-body]"), empty = one("[data-events-empty]"), summary = one("[data-activity-summary]");
  function setUpdated(text) { all("[data-dashboard-updated], [data-dashboard-updated-panel]").forEach(function (e) { e.textContent = text; }); }
  function eventKey(ev) {
    var m = /^(\d{13})-([a-z]+)-(\d{20})$/.exec(ev.cursor || "");
    if (m) return m[2] + ":" + m[3];
    if (ev.cursor) return ev.cursor;
    return [ev.timestamp, ev.operation, ev.decision, ev.request_status, ev.reject_stage, ev.repo, ev.branch, ev.pr_url].join("|");
  }
  // As the server writes them: each cell names its column (narrow screens show
  // the rows as lists); long values are cut after three lines with the whole
  // text on hover, and only a value of more than 14 characters (the time
  // aside) may break within a word.
  var columns = all("[data-activity-table] th").map(function (th) { return th.textContent; });
  function labelled(tr, td) { td.setAttribute("data-label", columns[tr.children.length] || ""); tr.appendChild(td); }
  function cell(tr, text, bold) { var td = doc.createElement("td"), span = doc.createElement("span"); var v = String(text || "").trim() || "-";
    span.className = tr.children.length > 0 && v.length > 14 ? "cell long" : "cell"; span.title = v;
    if (bold) { var b = doc.createElement("b"); b.textContent = v; span.appendChild(b); } else span.textContent = v;
    td.appendChild(span); labelled(tr, td); }
  function row(ev) {
    var tr = doc.createElement("tr"); tr.setAttribute("data-event-key", eventKey(ev));
    var when = ev.timestamp ? new Date(ev.timestamp) : null;
    cell(tr, when && !isNaN(when) ? when.toLocaleString() : "-");
    cell(tr, ev.operation); cell(tr, ev.decision, true); cell(tr, ev.request_status); cell(tr, ev.reject_stage); cell(tr, ev.repo); cell(tr, ev.branch);
    var td = doc.createElement("td");
    if (ev.pr_url && /^https?:\/\//i.test(ev.pr_url)) { var a = doc.createElement("a"); a.href = ev.pr_url; a.target = "_blank"; a.rel = "noopener noreferrer"; a.textContent = "PR"; td.appendChild(a); }
    else td.textContent = "-";
    labelled(tr, td); cell(tr, ev.required_next_action); return tr;
  }
  function afterEvents() {
    if (!tbody) return;
    var rows = all("tr", tbody);
    while (rows.length > 300) { rows.pop().remove(); }
    var n = all("tr", tbody).length;
    if (empty) empty.hidden = n > 0;
    if (summary) summary.textContent = n === 0 ? "No submitted intents recorded yet." : n + " latest sanitized event" + (n === 1 ? "" : "s") + " loaded.";
    var last = one("[data-demo-last-pr]"), link = one("a", tbody);
    if (last && link) { last.textContent = ""; var a = doc.createElement("a"); a.href = link.href; a.target = "_blank"; a.rel = "noopener noreferrer"; a.textContent = link.href; last.appendChild(a); }
  }
  function getJSON(url) {
    return fetch(url, { headers: { Accept: "application/json" }, credentials: "same-origin" }).then(function (r) { if (!r.ok) throw new Error(String(r.status)); return r.json(); });
  }
  var keys = ["gateway", "github_app_id", "github_app_private_key", "github_app_authentication", "repository_installation", "runner_key", "write_readiness", "next_action"];
  function refresh(full) {
    var statusURL = "/dashboard/api/status" + (full ? "?refresh=1" : "");
    var eventsURL = "/dashboard/api/events?limit=100";
    if (!full && loaded && cursor) eventsURL += "&after=" + encodeURIComponent(cursor);
    return Promise.all([getJSON(statusURL), getJSON(eventsURL)]).then(function (res) {
      var st = res[0], evs = res[1];
      keys.forEach(function (k) { var item = st[k]; if (!item) return; var c = chips[String(item.label || "").trim().toLowerCase()];
        if (!c && k === "repository_installation") c = chips.repository; if (c) setChip(c, item.state, item.message); });
      updateAggregate(); updateInline();
      var when = new Date(st.updated_at);
      setUpdated("Last updated: " + (isNaN(when) ? "-" : when.toLocaleTimeString()));
      if (tbody) {
        var list = evs.events || [];
        if (full || !loaded) { tbody.innerHTML = ""; list.forEach(function (ev) { tbody.appendChild(row(ev)); }); }
        else { list.forEach(function (ev) { var k = eventKey(ev);
          all("tr", tbody).forEach(function (tr) { if (tr.getAttribute("data-event-key") === k) tr.remove(); });
          tbody.insertBefore(row(ev), tbody.firstChild); }); }
        loaded = true;
        if (evs.next_cursor) cursor = evs.next_cursor;
        else list.forEach(function (ev) { if (ev.cursor && ev.cursor > cursor) cursor = ev.cursor; });
        afterEvents();
      }
    }).catch(function () { setUpdated("Last updated: unavailable"); });
  }
  function schedule() { if (timer) clearInterval(timer); timer = setInterval(function () { if (!paused) refresh(false); }, 3000); }
  all("[data-dashboard-refresh], [data-dashboard-refresh-panel]").forEach(function (b) { b.addEventListener("click", function () { refresh(true); }); });
  all("[data-dashboard-pause], [data-dashboard-pause-panel]").forEach(function (b) { b.addEventListener("click", function () {
    paused = !paused; all("[data-dashboard-pause], [data-dashboard-pause-panel]").forEach(function (x) { x.textContent = paused ? "Resume live updates" : "Pause live updates"; }); }); });
  window.addEventListener("pagehide", function (e) { if (!e.persisted && timer) { clearInterval(timer); timer = null; } });
  refresh(true); schedule();
})();
)JS";

const std::array<std::string_view, 9> kActivityColumns = {
    "Time", "Operation", "Decision", "Status", "Reject stage", "Repo", "Branch", "PR", "Next action",
};
// The page script uses the same figure for the rows it adds.
constexpr size_t kActivityLongValue = 14;

const std::array<std::string_view, 16> kDocs = {
    "01-overview.md",     "02-quickstart.md",         "03-self-hosted-gateway.md", "04-github-app-setup.md",
    "05-runner-key.md",   "06-agent-instructions.md", "07-policy-yaml.md",         "08-intent-json-reference.md",
    "09-local-runner.md", "10-story-demo.md",         "11-guard-result.md",        "12-security-model.md",
    "13-limitations.md",  "14-troubleshooting.md",    "15-operations.md",          "16-validation-checklist.md",
};

void ResetForm(std::string& out, const DashboardPageData& d) {
  out += R"(<form method="post" action="/dashboard/github-app/manifest/reset" autocomplete="off">)";
  out += R"(<input type="hidden" name="github_app_manifest_reset_nonce" value=")" +
         T(d.github_app_manifest_reset_nonce) + R"(">)";
  out +=
      R"(<label><input type="checkbox" name="confirm_reset" value="1" required> I understand the local GitHub App files are removed</label>)";
  out += R"(<button type="submit">Reset local GitHub App setup</button></form>)";
}

constexpr std::string_view kStoragePaths =
    "<details><summary>Where the App is stored</summary><p>The manifest flow stores the App configuration in "
    "data/github-app-config.json and its private key in data/github-app.pem. secrets/github-app.pem is used only "
    "for manual setup.</p></details>";

constexpr std::string_view kManualSetup =
    "<summary>Manual setup</summary><p>Set GITHUB_APP_ID, place the App's private key at secrets/github-app.pem "
    "and restart the service.</p>";

void GitHubAppStep(std::string& out, const DashboardPageData& d) {
  const auto& mf = d.github_app_manifest_form;
  bool open = !mf.success.empty() || !mf.error.empty() || d.status.github_app_manifest_present ||
              d.status.github_app_manifest_invalid;
  out += R"(<article data-setup-step-panel="github-app" id="github-app-setup" hidden data-server-open=")";
  out += Bool(open);
  out += R"(" data-server-invalid=")";
  out += Bool(d.status.github_app_manifest_invalid);
  out += R"(" data-server-result=")";
  out += Bool(!mf.success.empty());
  out += R"(" data-server-error=")";
  out += Bool(!mf.error.empty());
  out += R"("><h2>1. GitHub App</h2>)";
  out += "<pre>service  \u2192  GitHub App  \u2192  " + T(d.TargetRepoDisplay()) + "</pre>";
  out +=
      "<p>Required: a GitHub App that this service authenticates as. The manifest flow stores it in "
      "data/github-app-config.json and data/github-app.pem (secrets/github-app.pem only for manual setup).</p>";
  out += R"(<p><span data-github-app-id-status>App ID</span> <span data-github-app-pem-status>PEM</span></p>)";
  if (!mf.success.empty()) out += R"(<p class="success">)" + T(mf.success) + "</p>" + std::string(kStoragePaths);
  if (!mf.error.empty()) out += R"(<p class="alert">)" + T(mf.error) + "</p>";
  if (d.status.github_app_manifest_invalid) {
    out +=
        R"(<p class="alert">The local GitHub App setup is invalid. The stored key is never shown. Reset it and create the App again.</p>)";
    ResetForm(out, d);
  } else if (d.status.github_app_manifest_present) {
    out += "<p>GitHub App configured locally.</p>" + std::string(kStoragePaths) +
           "<details><summary>Reset local GitHub App setup</summary>";
    ResetForm(out, d);
    out += "</details>";
  } else if (d.ShowGitHubAppManifestSetup()) {
    bool org = d.GitHubAppManifestTargetKind() == "organization";
    out +=
        R"(<form method="post" action="/dashboard/github-app/manifest/start" autocomplete="off" target="_blank" rel="noopener">)";
    out += R"(<label>Account type<select name="target_kind" required><option value="personal")";
    out += org ? "" : " selected";
    out += R"(>personal</option><option value="organization")";
    out += org ? " selected" : "";
    out += R"(>organization</option></select></label><label>Organization<input type="text" name="org" value=")" +
           T(mf.org) + "\"";
    out += org ? "" : " disabled";
    out += R"(></label><button type="submit">Create GitHub App from template</button></form>)";
    if (d.ShowGitHubAppManifestOrgSuggestion()) {
      out += "<p>For " + T(d.TargetRepoDisplay()) + ", choose organization and enter " +
             T(d.GitHubAppManifestOrgSuggestion()) + ".</p>";
    }
    out +=
        "<details><summary>Permissions requested</summary><p>Contents and pull requests: read and write. "
        "Metadata: read-only. Checks: read and write.</p></details>";
    out += kStoragePaths;
    out += "<details>" + std::string(kManualSetup) + "</details>";
  } else {
    out += "<p>Manual GitHub App environment configuration is active.</p><details open>" + std::string(kManualSetup) +
           "</details>";
  }
  out += "<ul><li>App created</li><li>App ID and private key found</li><li>Authentication verified</li></ul></article>";
}

void AllowlistWarning(std::string& out, const DashboardPageData& d) {
  if (!d.ShowAllowlistConfigurationWarning()) return;
  out += R"(<p class="warning">Set CORVANE_ALLOWED_REPOS=)" + T(d.AllowlistRepoEnvValue()) +
         " in the service's .env file (not in data/agents.env), restart it and use \"Refresh now\".</p>";
}

void RepoInstallStep(std::string& out, const DashboardPageData& d) {
  out +=
      R"(<article data-setup-step-panel="repo-install" id="repo-install-setup" hidden><h2>2. Repository install</h2>)";
  out += "<pre>GitHub App  \u2192  installed on  \u2192  " + T(d.TargetRepoDisplay()) + "</pre>";
  AllowlistWarning(out, d);
  out +=
      "<ol><li>Prepare a test repository from the test-repo template.</li><li>Confirm the policy file "
      ".github/corvane.yaml on the target branch.</li><li>Install the App on only the selected repository " +
      T(d.TargetRepoDisplay()) + ".</li><li>Use \"Refresh now\".</li></ol>";
  out += "<details><summary>Target and policy</summary><p>Repository: " + T(d.TargetRepoDisplay()) +
         "</p><p>Policy: .github/corvane.yaml</p><pre>mode: guarded\nallowed_paths:\n  - config/*\nblocked_paths:\n"
         "  - security/*\n  - .github/*\n# config/* matches only direct children of config/</pre></details>";
  out += "<ul><li>CORVANE_ALLOWED_REPOS=" + T(d.AllowlistRepoEnvValue()) + "</li><li>App installed</li></ul></article>";
}

void RunnerKeyStep(std::string& out, const DashboardPageData& d) {
  const auto& f = d.runner_key_form;
  bool has_result = f.result.has_value();
  out += R"(<article data-setup-step-panel="runner-key" id="runner-key-setup" hidden data-server-open=")";
  out += Bool(!f.error.empty() || has_result);
  out += R"(" data-server-result=")";
  out += Bool(has_result);
  out += R"(" data-server-error=")";
  out += Bool(!f.error.empty());
  out += R"("><h2>3. Runner Key</h2>)";
  if (!d.runner_key_enabled) {
    if (!f.error.empty()) out += R"(<p class="alert" data-runner-key-error>)" + T(f.error) + "</p>";
    out +=
        "<p data-disabled-only>Runner Key creation is disabled for this process. To create keys here, set "
        "CORVANE_DASHBOARD_SETUP_TOKEN for the service, restart it and enter that token in this form; or create a "
        "key on the service's host with <code>gateway admin create-runner-key -repo owner/repo -branches "
        "main</code> (the service picks it up when it restarts).</p></article>";
    return;
  }
  if (!f.error.empty()) out += R"(<p class="alert" data-runner-key-error>)" + T(f.error) + "</p>";
  if (has_result) {
    const auto& r = *f.result;
    out += R"(<div class="result success" id="runner-key-result"><h3>Runner Key created</h3>)";
    out += "<p><b>This key is shown only once.</b> It is not a GitHub token.</p>";
    out += "<p>Repository: " + T(r.repo) + "<br>Branches: " + T(r.branches) + "</p>";
    out += R"(<input type="text" id="runner-key-value" readonly value=")" + T(r.runner_key) + R"(">)";
    out += R"(<button type="button" data-copy-runner-key>Copy key</button>)";
    if (!r.agents_env_message.empty()) out += "<p><b>" + T(r.agents_env_message) + "</b></p>";
    out +=
        "<pre>CORVANE_URL=http://"
        "127.0.0.1:18080\nCORVANE_API_KEY=&lt;runner-key&gt;\nGITHUB_READ_TOKEN=&lt;read-token&gt;\n"
        "TEST_REPO=" +
        T(r.repo) + "\nTEST_BRANCH=" + T(r.branches) + "</pre>";
    out += "<p>Give the key to the agent through its environment; never commit it.</p>";
    out += "<ul><li>Key copied</li><li>Agent settings updated</li></ul>";
    if (!r.warning.empty()) out += R"(<p class="warning">)" + T(r.warning) + "</p>";
    out += "</div>";
  }
  out += "<p>Required: a runner key scoped to one repository and its branch or base patterns.</p>";
  AllowlistWarning(out, d);
  out += R"(<form method="post" action="/dashboard/runner-key" autocomplete="off" data-runner-key-form>)";
  out += R"(<input type="hidden" name="runner_key_create_nonce" value=")" + T(f.create_nonce) + R"(">)";
  out += R"(<label>Repository<input type="text" name="repo" required placeholder="owner/repo" value=")" +
         T(d.RunnerKeyRepoValue()) + R"("></label>)";
  out += R"(<label>Branches<input type="text" name="branches" required placeholder="main" value=")" + T(f.branches) +
         R"("></label>)";
  out += R"(<label>Label<input type="text" name="label" placeholder="local-self-hosted" value=")" + T(f.label) +
         R"("></label>)";
  if (d.runner_key_setup_token_required) {
    out += R"(<label>Setup token<input type="password" name="setup_token" required autocomplete="off"></label>)";
  }
  out +=
      R"(<label><input type="checkbox" name="write_agents_env" value="1" checked> Write or update data/agents.env (an existing read token is kept)</label>)";
  out += R"(<button type="submit">)";
  out += has_result ? "Create another Runner Key" : "Create Runner Key";
  out += "</button></form>";
  if (!has_result) out += "<ul><li>Repository matches the allow-list</li><li>Branch scope set</li></ul>";
  out += "</article>";
}

void StaticSteps(std::string& out, const DashboardPageData& d) {
  out += R"(<article data-setup-step-panel="read-token" id="read-token-setup" hidden><h2>4. GitHub Read Token</h2>)";
  out += "<p>Create a fine-grained read-only GitHub token: resource owner " + T(d.TargetRepoOwnerDisplay()) +
         ", repository " + T(d.TargetRepoDisplay()) +
         ", contents, pull requests and metadata read-only. Store it as GITHUB_READ_TOKEN in data/agents.env; never "
         "paste it into the dashboard.</p><p>Check that the agent cannot push (this must fail):</p>"
         "<pre>git -c credential.helper= push --dry-run origin HEAD:cvn-readonly-push-test</pre></article>";
  out += R"(<article data-setup-step-panel="demo-run" id="demo-run-setup" hidden><h2>5. Run the demo</h2>)";
  out +=
      "<pre>intent (security/...)  \u2192  Blocked\nintent (config/...)    \u2192  Admitted \u2192 pull request</pre>";
  AllowlistWarning(out, d);
  out += "<pre>examples/self-hosted/check-test-repo.sh\nexamples/self-hosted/run-story-demo.sh</pre></article>";
  out += R"(<article data-setup-step-panel="agent-env" id="agent-env-setup" hidden><h2>6. Agent instructions</h2>)";
  out +=
      "<p>Hand the agent the service address, the runner key, the read token and the agent instructions "
      "document.</p><pre>CORVANE_URL=http://127.0.0.1:18080\nCORVANE_API_KEY=&lt;runner-key&gt;\n"
      "GITHUB_READ_TOKEN=&lt;read-token&gt;\nTEST_REPO=" +
      T(d.TargetRepoEnvValue()) + "\nTEST_BRANCH=" + T(d.RunnerKeyBranchEnvValue()) + "</pre>";
  out +=
      "<p>Provide it as an env file, exported variables, or the agent's own settings.</p>"
      "<ul><li>Agent has the key</li><li>Agent reads with its own token</li></ul></article>";
}

void ActivityPanel(std::string& out, const DashboardPageData& d) {
  out += R"(<section data-console-panel="dashboard" hidden><div class="toolbar">)"
         R"(<button type="button" data-dashboard-refresh-panel>Refresh now</button> )"
         R"(<button type="button" data-dashboard-pause-panel>Pause live updates</button> )"
         R"(<span data-dashboard-updated-panel>Last updated: not checked yet</span></div>)";
  out += R"(<h2>Live readiness</h2><p data-write-readiness-text>Not checked yet.</p>)";
  std::string warning = d.DashboardReadinessWarning();
  if (!warning.empty()) {
    out += R"(<div class="warning" data-dashboard-not-ready><b>Status not ready yet</b> )" + T(warning) + "</div>";
  }
  out += "<h2>Activity log</h2>";
  if (!d.ShowActivityDashboard()) {
    out += "<p>Open this view from a running service to see its activity.</p></section>";
    return;
  }
  out += R"(<p data-activity-summary>)" + T(DashboardAPISafeText(d.status.activity_status.message)) + "</p>";
  out += R"(<table data-activity-table><thead><tr>)";
  for (std::string_view name : kActivityColumns) out += "<th>" + T(name) + "</th>";
  out += "</tr></thead><tbody data-events-body>";
  // The same redaction and link rules as the events API. Each cell names its
  // column (narrow screens show the rows as lists); long values are cut after
  // three lines with the whole text on hover, and only a value longer than
  // kActivityLongValue (the time aside) may break within a word, so that
  // ordinary values read whole.
  size_t column = 0;
  auto open_cell = [&] { out += R"(<td data-label=")" + T(kActivityColumns[column++]) + "\">"; };
  auto cell = [&](std::string_view v, bool bold = false) {
    std::string safe = DashboardAPISafeText(v);
    if (safe.empty()) safe = "-";
    bool long_value = column > 0 && safe.size() > kActivityLongValue;
    std::string text = T(safe);
    open_cell();
    out += long_value ? R"(<span class="cell long" title=")" : R"(<span class="cell" title=")";
    out += text + "\">";
    out += bold ? "<b>" + text + "</b>" : text;
    out += "</span></td>";
  };
  for (const auto& v : d.status.recent_activity) {
    column = 0;
    out += R"(<tr data-event-key=")" + T(DashboardAPISafeText(v.EventKey())) + "\">";
    cell(v.CreatedAtDisplay());
    cell(v.OperationDisplay());
    cell(v.decision, true);
    cell(v.request_status);
    cell(v.reject_stage);
    cell(v.target_repo);
    cell(v.target_branch);
    std::string url = DashboardAPISafePRURL(v.pull_request_url);
    if (!url.empty()) {
      open_cell();
      out += R"(<a href=")" + T(url) + R"(" target="_blank" rel="noopener noreferrer">)" + T(v.PullRequestDisplay()) +
             "</a></td>";
    } else {
      cell(v.PullRequestDisplay());
    }
    cell(v.RequiredNextActionDisplay());
    out += "</tr>";
  }
  out += "</tbody></table>";
  out += R"(<p data-events-empty)";
  out += d.status.recent_activity.empty() ? "" : " hidden";
  out += ">No submitted intents recorded yet.</p></section>";
}

void DocsPanel(std::string& out) {
  out += R"(<section data-console-panel="docs" hidden><h2>Docs</h2>)";
  for (std::string_view name : kDocs) {
    out += R"(<details data-doc-source="/dashboard/docs/velmora/)" + T(name) +
           R"(" data-doc-path="docs/public/githubrepo/)" + T(name) + "\"><summary>" + T(name) +
           R"(</summary><pre class="doc-body">Open this reader to load the document.</pre></details>)";
  }
  out +=
      "<p>Also packaged: user-guide/start-here.md, test-repo-template/README.md, "
      "test-repo-template/docs/policy-explained.md.</p></section>";
}

void StaticPanels(std::string& out, const DashboardPageData& d) {
  out +=
      R"(<section data-console-panel="getting-started"><h2>Getting started</h2>)"
      "<pre>agent \u2192 runner key \u2192 service \u2192 GitHub App connection \u2192 GitHub\nagent \u2192 own read "
      "token \u2192 GitHub (read only)</pre><p>Agents never write to GitHub themselves: they submit intents, and "
      "the service checks each against the repository's policy before it opens a pull request.</p>"
      "<p>Example: an intent that writes under security/ is blocked; the agent moves the change under config/, "
      "and the service opens a reviewable pull request.</p></section>";
  out += R"(<section data-console-panel="how-it-works" hidden><h2>How it works</h2>)"
         "<p>Read path: the agent reads the repository with its own read-only token. Submit path: the agent submits "
         "an intent with its runner key; the service validates it and writes as the GitHub App.</p><ul>"
         "<li>Admitted</li><li>Reused</li><li>Follow-up</li><li>Blocked</li><li>Conflict</li>"
         "<li>Verification required</li></ul><p>The service blocks writes outside the policy and never merges.</p>"
         "</section>";
  out += R"(<section data-console-panel="demo" hidden><h2>Demo</h2><p>Target: )" + T(d.TargetRepoDisplay()) +
         "</p><p>Policy mode: guarded</p><pre>examples/self-hosted/check-test-repo.sh\n"
         "examples/self-hosted/run-story-demo.sh</pre><ul><li>Blocked: a path under security/</li>"
         "<li>Admitted: a pull request under config/</li></ul><p data-demo-last-pr>No pull request yet.</p></section>";
  out += R"(<section data-console-panel="faq" hidden><h2>FAQ</h2><dl>)"
         "<dt>The port is busy</dt><dd>Set CVN_HOST_PORT to another port.</dd>"
         "<dt>Repository installation not found</dt><dd>Install the App on the target repository.</dd>"
         "<dt>The manifest-created App is invalid</dt><dd>Reset the local GitHub App setup and create it again.</dd>"
         "<dt>No runner key</dt><dd>Create one in the Runner Key step.</dd>"
         "<dt>The read token is answered 401, 403 or 404</dt><dd>Check its owner, repository and permissions.</dd>"
         "<dt>The agent can still push</dt><dd>Remove its write credentials.</dd>"
         "<dt>A path is blocked by policy</dt><dd>Write under an allowed path.</dd>"
         "<dt>config/* does not match nested paths</dt><dd>It matches direct children only.</dd>"
         "<dt>/livez is ok but setup is incomplete</dt><dd>/livez only says the process runs.</dd>"
         "<dt>After the demo</dt><dd>Open the pull request and the Activity log.</dd></dl></section>";
}

}  // namespace

std::string DashboardStepFromMessage(std::string_view message) {
  std::string m = gocompat::ToLower(gocompat::TrimSpace(message));
  if (m.empty()) return {};
  if (Contains(m, "runner")) return "runner-key";
  if (Contains(m, "install") || Contains(m, "repository")) return "repo-install";
  if (Contains(m, "read token") || Contains(m, "read-only")) return "read-token";
  if (Contains(m, "demo") || Contains(m, "story")) return "demo-run";
  if (Contains(m, "agent") || Contains(m, "instruction")) return "agent-env";
  return "github-app";
}

std::string DashboardPageData::DashboardReadinessWarning() const {
  if (status.write_readiness.state == ItemState::kOK) return {};
  if (auto m = Trimmed(status.write_readiness.message); !m.empty()) return m;
  if (auto m = Trimmed(status.next_action.message); !m.empty()) return m;
  return "Setup is not fully ready yet.";
}

bool DashboardPageData::ShowGitHubAppManifestSetup() const {
  if (!github_app_manifest_enabled) return false;
  return status.github_app_manifest_invalid || status.github_app_id.state != ItemState::kOK ||
         status.github_app_private_key.state != ItemState::kOK || !Trimmed(github_app_manifest_form.success).empty() ||
         !Trimmed(github_app_manifest_form.error).empty();
}

std::string DashboardPageData::TargetRepoDisplay() const {
  std::string t = Trimmed(status.target_repo);
  return t.empty() ? "your test repository" : t;
}

std::string DashboardPageData::TargetRepoOwnerDisplay() const {
  std::string t = Trimmed(status.target_repo);
  if (size_t slash = t.find('/'); slash != std::string::npos) {
    std::string owner = Trimmed(std::string_view(t).substr(0, slash));
    if (!owner.empty()) return owner;
  }
  return "your account or organization";
}

std::string DashboardPageData::GitHubAppManifestTargetKind() const {
  return gocompat::EqualFold(gocompat::TrimSpace(github_app_manifest_form.target_kind), "organization") ? "organization"
                                                                                                        : "personal";
}

std::string DashboardPageData::GitHubAppManifestOrgSuggestion() const {
  return Trimmed(github_app_manifest_default_org);
}

std::string DashboardPageData::RunnerKeyRepoValue() const {
  std::string r = Trimmed(runner_key_form.repo);
  return r.empty() ? Trimmed(status.target_repo) : r;
}

std::string DashboardPageData::TargetRepoEnvValue() const {
  std::string t = Trimmed(status.target_repo);
  return t.empty() ? "<your-test-repository>" : t;
}

std::string DashboardPageData::AllowlistRepoEnvValue() const {
  if (auto t = Trimmed(status.target_repo); !t.empty()) return t;
  if (auto r = Trimmed(RunnerKeyRepoValue()); !r.empty()) return r;
  return "owner/repo";
}

std::string DashboardPageData::RunnerKeyBranchEnvValue() const {
  if (auto b = Trimmed(runner_key_form.branches); !b.empty()) return b;
  if (runner_key_form.result) {
    if (auto b = Trimmed(runner_key_form.result->branches); !b.empty()) return b;
  }
  return "<runner-key-branch-or-base-scope>";
}

bool DashboardPageData::ShowAllowlistConfigurationWarning() const {
  return Trimmed(status.target_repo).empty() && Contains(status.next_action.message, "CORVANE_ALLOWED_REPOS");
}

std::string DashboardPageData::NextActionStep() const { return DashboardStepFromMessage(status.next_action.message); }

std::string DashboardPageData::PreferredSetupStep() const {
  if (runner_key_form.result || !Trimmed(runner_key_form.error).empty()) return "runner-key";
  if (status.github_app_manifest_invalid) return "github-app";
  if (!status.next_action.message.empty()) return DashboardStepFromMessage(status.next_action.message);
  return "github-app";
}

std::string RenderDashboardPage(const DashboardPageData& d) {
  std::string out;
  out.reserve(64 * 1024);
  out +=
      R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)"
      R"(<meta name="viewport" content="width=device-width, initial-scale=1"><title>Velmora Dashboard</title><style>)";
  out += kStyle;
  out += "</style></head>";
  out += R"(<body data-view-mode=")" + T(d.InitialView()) + R"(" data-default-view=")" + T(d.InitialView()) +
         R"(" data-activity-enabled=")" + Bool(d.ShowActivityDashboard()) + R"(" data-next-action-step=")" +
         T(d.NextActionStep()) + R"(" data-preferred-setup-step=")" + T(d.PreferredSetupStep()) +
         R"(" data-server-rendered="true">)";
  out +=
      R"(<div class="layout"><aside class="sidebar"><div class="brand"><span class="mark">VM</span>Velmora Gateway</div><nav>)"
      R"(<button type="button" data-console-nav="getting-started">Getting started</button>)"
      R"(<button type="button" data-console-nav="how-it-works">How it works</button>)"
      R"(<button type="button" data-console-nav="setup" data-nav-parent>Setup</button><div data-setup-group hidden>)"
      R"(<button type="button" class="sub" data-setup-nav="github-app">GitHub App</button>)"
      R"(<button type="button" class="sub" data-setup-nav="repo-install">Repository install</button>)"
      R"(<button type="button" class="sub" data-setup-nav="runner-key">Runner Key</button>)"
      R"(<button type="button" class="sub" data-setup-nav="read-token">GitHub Read Token</button>)"
      R"(<button type="button" class="sub" data-setup-nav="demo-run">Run the demo</button>)"
      R"(<button type="button" class="sub" data-setup-nav="agent-env">Agent instructions</button></div>)"
      R"(<button type="button" data-console-nav="dashboard">Dashboard</button>)"
      R"(<button type="button" data-console-nav="docs">Docs</button>)"
      R"(<button type="button" data-console-nav="demo">Demo</button>)"
      R"(<button type="button" data-console-nav="faq">FAQ</button></nav>)"
      R"(<button type="button" data-theme-toggle>Dark mode</button></aside><main>)";
  out +=
      R"(<div class="offline">This is a saved copy. Open the dashboard from the running service to see live status.</div>)"
      "<header><h1>Self-hosted Velmora v1.3</h1><p>Let coding agents propose changes to GitHub through one "
      "guarded gateway.</p></header>";
  out +=
      R"(<section data-welcome-notice><p>This service runs on your machine and collects no telemetry. It talks )"
      R"(to GitHub only through the configured GitHub App.</p><button type="button" data-welcome-dismiss>Got it</button> )"
      R"(<button type="button" data-open-docs-panel>Open docs</button></section>)";
  StaticPanels(out, d);
  out += R"(<section data-console-panel="setup" hidden>)";
  GitHubAppStep(out, d);
  RepoInstallStep(out, d);
  RunnerKeyStep(out, d);
  StaticSteps(out, d);
  out += "</section>";
  ActivityPanel(out, d);
  DocsPanel(out);
  out += R"(</main><aside class="status"><h2>Status</h2>)"
         R"(<button type="button" data-dashboard-refresh>Refresh now</button> )"
         R"(<button type="button" data-dashboard-pause>Pause live updates</button>)"
         R"(<p data-dashboard-updated>Last updated: not checked yet</p><div data-status-grid>)";
  for (const auto& item : d.Items()) {
    if (item.label.empty()) continue;
    std::string state(ItemStateText(item.state));
    out += R"(<div class="chip"><span class="label">)" + T(DashboardAPISafeText(item.label)) +
           R"(</span><span class="pill state-)" + T(state) + "\">" + T(state) + R"(</span><span class="message">)" +
           T(DashboardAPISafeText(item.message)) + "</span></div>";
  }
  out += R"(</div></aside></div><script nonce=")" + T(d.nonce) + "\">";
  out += kScript;
  out += "</script></body></html>\n";
  return out;
}

}  // namespace gw::dashboard
