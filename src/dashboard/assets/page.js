(function() {
"use strict";
var doc = document, body = doc.body, root = doc.documentElement;
// The note for a page without scripts goes first: a copy saved from here then
// has none, and shows the saved-copy note instead.
Array.prototype.slice.call(doc.querySelectorAll("noscript")).forEach(function(n) {
  n.remove();
});
function all(sel, el) {
  return Array.prototype.slice.call((el || doc).querySelectorAll(sel));
}
function one(sel, el) {
  return (el || doc).querySelector(sel);
}
var store = {
  get: function(k) {
    try {
      return localStorage.getItem(k);
    } catch (e) {
      return null;
    }
  },
  set: function(k, v) {
    try {
      localStorage.setItem(k, v);
    } catch (e) {
    }
  }
};
// Only the server marks the page it renders; a copy without the mark (or
// opened from a file) has no service behind it. Values on the page, which
// may hold anything, never decide this.
var staticHTML = body.getAttribute("data-server-rendered") !== "true" || location.protocol === "file:";

// Theme.
var themeButton = one("[data-theme-toggle]");
function applyTheme(t) {
  root.setAttribute("data-theme", t);
  if (themeButton) themeButton.textContent = t === "dark" ? "Light mode" : "Dark mode";
}
applyTheme(store.get("dashboard-theme") === "dark" ? "dark" : "light");
if (themeButton)
  themeButton.addEventListener("click", function() {
    var t = root.getAttribute("data-theme") === "dark" ? "light" : "dark";
    store.set("dashboard-theme", t);
    applyTheme(t);
  });

// Welcome notice.
var welcome = one("[data-welcome-notice]");
if (welcome && store.get("velmora-self-hosted-welcome-dismissed") === "1") welcome.hidden = true;
all("[data-welcome-dismiss]").forEach(function(b) {
  b.addEventListener("click", function() {
    store.set("velmora-self-hosted-welcome-dismissed", "1");
    if (welcome) welcome.hidden = true;
  });
});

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
  // What is not known looks it, whatever its words.
  chip.classList.toggle("idle", n === "unknown");
}
// A GitHub check's own time (the server's RFC 3339 text), shown in local time.
function setChecked(chip, at) {
  var el = one(".checked", chip);
  if (!at) {
    if (el) el.remove();
    return;
  }
  if (!el) {
    el = doc.createElement("span");
    el.className = "checked";
    chip.appendChild(el);
  }
  el.setAttribute("data-checked-at", at);
  var when = new Date(at);
  el.textContent = "Checked " + (isNaN(when) ? at : when.toLocaleTimeString());
}
all(".pill").forEach(function(p) {
  p.className = "pill state-" + normState(p.textContent);
  if (!p.textContent.trim()) p.textContent = "Unknown";
});
all(".chip").forEach(function(c) {
  var l = one(".label", c);
  if (!l || !l.textContent.trim() ||
      l.textContent.indexOf(
          "{" +
          "{") >= 0) {
    c.remove();
    return;
  }
  var m = one(".message", c);
  if (m && !m.textContent.trim()) m.textContent = "Not checked yet";
});
all(".alert, .warning, .result, main p").forEach(function(e) {
  var t = e.textContent.trim();
  if (!t || /^[.,;:!?\-]$/.test(t)) {
    if (!e.querySelector("input,button,a,select")) e.remove();
  }
});
var grid = one("[data-status-grid]");
var chips = {};
function indexChips() {
  chips = {};
  all(".chip", grid).forEach(function(c) {
    var k = one(".label", c).textContent.trim().toLowerCase();
    chips[k] = c;
    if (k === "repository installation") chips.repository = c;
  });
}
function makeChip(label) {
  var c = doc.createElement("div");
  c.className = "chip";
  c.innerHTML =
      '<span class="label"></span><span class="pill state-unknown">Unknown</span><span class="message">Not checked yet</span>';
  one(".label", c).textContent = label;
  return c;
}
var detail = ["github app id", "github app private key", "github app authentication"];
function updateAggregate() {
  var agg = chips["github app"];
  if (!agg) return;
  // The chip says what is worst, in the words of the detail that is.
  var order = ["error", "missing", "blocked", "action", "unknown", "ok"], worst = "ok", message = "", seen = false;
  var found = [];
  detail.forEach(function(k) {
    var c = chips[k];
    if (!c) return;
    seen = true;
    var s = normState(one(".pill", c).textContent), m = one(".message", c).textContent.trim();
    if (order.indexOf(s) < order.indexOf(worst)) worst = s;
    found.push({state: s, message: m === "Not checked yet" ? "" : m});
  });
  if (!seen) worst = "unknown";
  found.forEach(function(f) {
    if (!message && f.state === worst) message = f.message;
  });
  found.forEach(function(f) {
    if (!message) message = f.message;
  });
  setChip(agg, worst === "unknown" ? "" : worst.toUpperCase(), message);
  var auth = chips["github app authentication"] && one(".checked", chips["github app authentication"]);
  setChecked(agg, auth ? auth.getAttribute("data-checked-at") : "");
}
function prepareGrid() {
  if (!grid) return;
  indexChips();
  if (!chips["github app"] && chips.gateway) {
    var agg = makeChip("GitHub App");
    chips.gateway.after(agg);
  }
  indexChips();
  detail.forEach(function(k) {
    if (chips[k]) chips[k].classList.add("detail");
  });
  var ri = chips["repository installation"];
  if (ri && !ri.classList.contains("detail")) one(".label", ri).textContent = "Repository";
  all(".chip", grid).forEach(function(c) {
    c.classList.toggle("idle", normState(one(".pill", c).textContent) === "unknown");
    var checked = one(".checked", c);
    if (checked) setChecked(c, checked.getAttribute("data-checked-at"));
  });
  updateAggregate();
}

// Navigation.
var stepFromHash = {
  "github-app-setup": "github-app",
  "repo-install-setup": "repo-install",
  "runner-key-setup": "runner-key",
  "runner-key-result": "runner-key",
  "read-token-setup": "read-token",
  "demo-run-setup": "demo-run",
  "agent-env-setup": "agent-env"
};
function showPanel(name, step) {
  all("[data-console-panel]").forEach(function(p) {
    p.hidden = p.getAttribute("data-console-panel") !== name;
  });
  all("[data-console-nav]").forEach(function(b) {
    var on = b.getAttribute("data-console-nav") === name;
    b.classList.toggle("active", on);
    if (on)
      b.setAttribute("aria-current", "page");
    else
      b.removeAttribute("aria-current");
    if (b.hasAttribute("data-nav-parent")) b.setAttribute("aria-expanded", name === "setup" ? "true" : "false");
  });
  var group = one("[data-setup-group]");
  if (group) group.hidden = name !== "setup";
  if (name === "setup") {
    step = step || preferredStep();
    all("[data-setup-step-panel]").forEach(function(p) {
      p.hidden = p.getAttribute("data-setup-step-panel") !== step;
    });
    all("[data-setup-nav]").forEach(function(b) {
      var on = b.getAttribute("data-setup-nav") === step;
      b.classList.toggle("active", on);
      if (on)
        b.setAttribute("aria-current", "step");
      else
        b.removeAttribute("aria-current");
    });
  }
}
function preferredStep() {
  var app = one("#github-app-setup");
  if (app && app.getAttribute("data-server-invalid") === "true") return "github-app";
  return body.getAttribute("data-preferred-setup-step") || body.getAttribute("data-next-action-step") || "github-app";
}
all("[data-console-nav]").forEach(function(b) {
  b.addEventListener("click", function() {
    showPanel(b.getAttribute("data-console-nav"));
  });
});
all("[data-setup-nav]").forEach(function(b) {
  b.addEventListener("click", function() {
    showPanel("setup", b.getAttribute("data-setup-nav"));
  });
});
all("[data-open-docs-panel]").forEach(function(b) {
  b.addEventListener("click", function() {
    showPanel("docs");
  });
});
function forcedStep() {
  var h = (location.hash || "").replace(/^#/, "");
  if (stepFromHash[h]) return stepFromHash[h];
  // A step that holds the answer to the operator's last form post opens on it.
  var answered = [["#runner-key-setup", "runner-key"], ["#github-app-setup", "github-app"]];
  for (var i = 0; i < answered.length; i++) {
    var p = one(answered[i][0]);
    if (p && (p.getAttribute("data-server-result") === "true" || p.getAttribute("data-server-error") === "true"))
      return answered[i][1];
  }
  return "";
}

// Copy key.
all("[data-copy-runner-key]").forEach(function(b) {
  b.addEventListener("click", function() {
    var f = one("#runner-key-value");
    if (!f) return;
    f.select();
    function done() {
      b.textContent = "Copied";
    }
    if (navigator.clipboard && navigator.clipboard.writeText)
      navigator.clipboard.writeText(f.value).then(done, function() {
        doc.execCommand("copy");
        done();
      });
    else {
      doc.execCommand("copy");
      done();
    }
  });
});

// Manifest form organisation field.
var kind = one("select[name=target_kind]"), org = one("input[name=org]");
function syncOrg() {
  if (!kind || !org) return;
  var isOrg = kind.value === "organization";
  org.disabled = !isOrg;
  org.required = isOrg;
  org.placeholder = isOrg ? "your-org-slug" : "";
  if (!isOrg) org.value = "";
}
if (kind) {
  kind.addEventListener("change", syncOrg);
  syncOrg();
}

// Docs readers.
all("[data-doc-source]").forEach(function(d) {
  d.addEventListener("toggle", function() {
    if (!d.open || d.getAttribute("data-loaded") === "true") return;
    d.setAttribute("data-loaded", "true");
    var out = one(".doc-body", d);
    fetch(
        d.getAttribute("data-doc-source"),
        {headers: {Accept: "text/markdown, text/plain, */*"}, credentials: "same-origin"})
        .then(function(r) {
          if (!r.ok) throw new Error(String(r.status));
          return r.text();
        })
        .then(
            function(t) {
              out.textContent = t;
            },
            function() {
              out.textContent =
                  "Could not load this document. Read it locally at " + d.getAttribute("data-doc-path") + ".";
            });
  });
});

function chipMessage(k) {
  var c = chips[k];
  return c ? one(".message", c).textContent.trim() : "";
}
function updateInline() {
  var r = one("[data-write-readiness-text]");
  if (r && chips["write readiness"]) r.textContent = chipMessage("write readiness") || "Not checked yet.";
  var id = one("[data-github-app-id-status]");
  if (id) id.textContent = "App ID \u00b7 " + (chipMessage("github app id") || "Not checked yet");
  var pem = one("[data-github-app-pem-status]");
  if (pem) pem.textContent = "PEM \u00b7 " + (chipMessage("github app private key") || "Not checked yet");
}

if (staticHTML) {
  body.setAttribute("data-static-html", "true");
  all("[data-disabled-only], #runner-key-result, [data-activity-table]").forEach(function(e) {
    e.remove();
  });
  if (grid) {
    grid.innerHTML = "";
    ["Gateway", "GitHub App", "GitHub App ID", "GitHub App private key", "GitHub App authentication", "Repository",
     "Runner Key", "Write readiness", "Next action"]
        .forEach(function(l) {
          grid.appendChild(makeChip(l));
        });
  }
  all("input, textarea").forEach(function(f) {
    if ((f.value || "")
            .indexOf(
                "{" +
                "{") >= 0)
      f.value = "";
  });
  showPanel("getting-started");
  return;
}

// What only the live page shows, in a style sheet adopted by this script: a
// saved copy keeps the document and its style elements but not this sheet,
// so the copy shows the saved-copy banner and no key. The key itself leaves
// the markup for the field's live value, which no copy keeps.
var liveStyle = ".offline{display:none}#runner-key-value,[data-copy-runner-key]{display:inline-block}";
try {
  var liveSheet = new CSSStyleSheet();
  liveSheet.replaceSync(liveStyle);
  doc.adoptedStyleSheets = doc.adoptedStyleSheets.concat([liveSheet]);
} catch (e) {
  var liveElement = doc.createElement("style");
  liveElement.textContent = liveStyle;
  doc.head.appendChild(liveElement);
}
var keyField = one("#runner-key-value");
if (keyField) {
  var key = keyField.value;
  keyField.removeAttribute("value");
  keyField.value = key;
}

prepareGrid();
updateInline();
var fs = forcedStep();
if (fs)
  showPanel("setup", fs);
else
  showPanel("getting-started");
// The answer to a refused form post is what the operator looks for first:
// bring it into view (on a narrow screen it sits below the navigation).
var answer = fs &&
    (one('[data-setup-step-panel="' + fs + '"] [data-form-error]') ||
     (fs === "runner-key" ? one("#runner-key-result") : null));
if (answer) {
  answer.setAttribute("tabindex", "-1");
  answer.focus({preventScroll: true});
  answer.scrollIntoView({block: "start"});
}

// Live refresh.
var paused = false, timer = null, stopped = false, cursor = "", loaded = false;
var tbody = one("[data-events-body]"), empty = one("[data-events-empty]"), summary = one("[data-activity-summary]");
function setUpdated(text) {
  all("[data-dashboard-updated], [data-dashboard-updated-panel]").forEach(function(e) {
    e.textContent = text;
  });
}
function eventKey(ev) {
  var m = /^(\d{13})-([a-z]+)-(\d{20})$/.exec(ev.cursor || "");
  if (m) return m[2] + ":" + m[3];
  if (ev.cursor) return ev.cursor;
  return [
    ev.timestamp, ev.operation, ev.decision, ev.request_status, ev.reject_stage, ev.repo, ev.branch, ev.pr_url
  ].join("|");
}
// As the server writes them: each cell names its column (narrow screens show
// the rows as lists); values may break after "_", "/", "-" and "." (the time
// at its blanks only); a value with a run of more than 16 characters without
// such a place keeps one line, shortened, and one of more than 40 characters
// is cut after three lines; the whole text is on hover.
var columns = all("[data-activity-table] th").map(function(th) {
  return {label: th.textContent, field: th.getAttribute("data-field"), cell: th.getAttribute("data-cell")};
});
function labelled(tr, td) {
  var column = columns[tr.children.length];
  td.setAttribute("data-label", column ? column.label : "");
  tr.appendChild(td);
}
function breakable(el, v) {
  v.replace(/([_\/.\-])(?!$)/g, "$1\n").split("\n").forEach(function(piece, i) {
    if (i > 0) el.appendChild(doc.createElement("wbr"));
    el.appendChild(doc.createTextNode(piece));
  });
}
function cell(tr, text, bold) {
  var td = doc.createElement("td"), span = doc.createElement("span");
  var v = String(text || "").trim() || "-";
  var column = columns[tr.children.length];
  var time = !!column && column.cell === "time";
  var longRun = !time && /[^\s_\/.\-]{17,}/.test(v);
  span.className = "cell" + (longRun ? " long" : "") + (longRun || v.length > 40 ? " cut" : "");
  span.title = v;
  var holder = span;
  if (bold) {
    holder = doc.createElement("b");
    span.appendChild(holder);
  }
  if (time)
    holder.textContent = v;
  else
    breakable(holder, v);
  td.appendChild(span);
  labelled(tr, td);
}
// A link is named by its pull request's number: the one the row showed
// before (the server knows it) or else the one its address ends in.
var prNames = {};
function prName(url, key) {
  if (prNames[key]) return prNames[key];
  var m = /\/pull\/(\d+)\/?$/.exec(url || "");
  return m ? "#" + m[1] : "Pull request";
}
function rememberPRNames() {
  prNames = {};
  all("tr", tbody).forEach(function(tr) {
    var a = one("a", tr), k = tr.getAttribute("data-event-key");
    if (a && k && a.textContent.trim()) prNames[k] = a.textContent.trim();
  });
}
function row(ev) {
  var tr = doc.createElement("tr");
  tr.setAttribute("data-event-key", eventKey(ev));
  // One cell per column head, each drawn as its head says, from the key it names.
  columns.forEach(function(column) {
    var v = ev[column.field];
    if (column.cell === "time") {
      var when = v ? new Date(v) : null;
      cell(tr, when && !isNaN(when) ? when.toLocaleString(undefined, {dateStyle: "short", timeStyle: "medium"}) : "-");
    } else if (column.cell === "link") {
      var td = doc.createElement("td");
      if (v && /^https?:\/\//i.test(v)) {
        var a = doc.createElement("a"), name = prName(v, tr.getAttribute("data-event-key"));
        a.href = v;
        a.target = "_blank";
        a.rel = "noopener noreferrer";
        a.textContent = name;
        if (name.length > 17) a.className = "cell long cut";
        td.appendChild(a);
      } else
        td.textContent = "-";
      labelled(tr, td);
    } else
      cell(tr, v, column.cell === "strong");
  });
  return tr;
}
function afterEvents() {
  if (!tbody) return;
  var rows = all("tr", tbody);
  while (rows.length > 300) {
    rows.pop().remove();
  }
  var n = all("tr", tbody).length;
  if (empty) empty.hidden = n > 0;
  if (summary)
    summary.textContent = n === 0 ? "No submitted intents recorded yet." :
                                    n + " latest sanitized event" + (n === 1 ? "" : "s") + " loaded.";
  var last = one("[data-demo-last-pr]"), link = one("a", tbody);
  if (last && link) {
    last.textContent = "";
    var a = doc.createElement("a");
    a.href = link.href;
    a.target = "_blank";
    a.rel = "noopener noreferrer";
    a.textContent = link.href;
    last.appendChild(a);
  }
}
// A request the server does not answer within this long counts as failed.
var requestTimeout = 10000;
function getJSON(url) {
  var abort = window.AbortController ? new AbortController() : null;
  var limit = setTimeout(function() {
    if (abort) abort.abort();
  }, requestTimeout);
  return fetch(url, {headers: {Accept: "application/json"}, credentials: "same-origin", signal: abort && abort.signal})
      .then(function(r) {
        if (!r.ok) throw new Error(String(r.status));
        return r.json();
      })
      .finally(function() {
        clearTimeout(limit);
      });
}
var keys = [
  "gateway", "github_app_id", "github_app_private_key", "github_app_authentication", "repository_installation",
  "runner_key", "write_readiness", "next_action"
];

// While the service cannot be reached, no chip may keep a state it can no
// longer vouch for: each takes the unknown look and keeps its last good
// value as such, and the readiness line says so. The next good refresh
// restores them.
// The Gateway chip itself is the error: the service does not answer.
var lastGood = null, unreachable = false, outage = one("[data-outage]");
function seen(state, message) {
  var when = lastGood ? "at " + lastGood.toLocaleTimeString() : "when this page loaded";
  var known = normState(state) !== "unknown";
  var head = known ? "Last seen " + state.toLowerCase() + " " + when : "Not known " + when;
  return head + (message ? ": " + message : ".");
}
function markUnreachable() {
  if (unreachable || !grid) return;
  unreachable = true;
  var since = new Date().toLocaleTimeString();
  var readiness = chipMessage("write readiness");
  if (readiness === "Not checked yet") readiness = "";
  all(".chip", grid).forEach(function(c) {
    if (c === chips["github app"]) return;
    if (c === chips.gateway) {
      setChip(c, "error", "The service cannot be reached since " + since + ".");
      return;
    }
    var pill = one(".pill", c), msg = one(".message", c), message = msg.textContent.trim();
    if (message === "Not checked yet") message = "";
    var state = pill.textContent.trim();
    pill.className = "pill state-unknown";
    pill.textContent = "Unknown";
    msg.textContent = seen(state, message);
    c.classList.add("idle");
  });
  updateAggregate();
  updateInline();
  var r = one("[data-write-readiness-text]");
  if (r)
    r.textContent = "The service cannot be reached since " + since + ", so its readiness is unknown." +
        (readiness ? " " + (lastGood ? "At " + lastGood.toLocaleTimeString() : "When this page loaded") +
                 " it read: " + readiness :
                     "");
  announce("The service cannot be reached since " + since + ".");
  if (outage) {
    outage.textContent = "The service cannot be reached since " + since + ". What this page shows was seen " +
        (lastGood ? "at " + lastGood.toLocaleTimeString() : "when it loaded") + "; it reconnects by itself.";
    outage.hidden = false;
  }
}

// Changes of what matters most are read out; a refresh that changes nothing
// says nothing.
var announcer = one("[data-status-announce]"), announced = null;
function announce(text) {
  if (announcer) announcer.textContent = text;
}
function announceChanges() {
  var parts = ["gateway", "github app", "write readiness"]
                  .map(function(k) {
                    var c = chips[k];
                    return c ? one(".label", c).textContent.trim() + ": " + one(".pill", c).textContent.trim() : "";
                  })
                  .filter(Boolean);
  var now = parts.join(", ");
  if (announced !== null && now !== announced) announce("Status changed. " + now + ".");
  announced = now;
}

// The not-ready note says what the server's page would say now.
var notReady = one("[data-dashboard-not-ready]"), notReadyText = one("[data-dashboard-not-ready-text]");
function updateNotReady(st) {
  if (!notReady) return;
  var wr = st.write_readiness || {}, na = st.next_action || {};
  var text = wr.state === "ok" ?
      "" :
      String(wr.message || "").trim() || String(na.message || "").trim() || "Setup is not fully ready yet.";
  if (notReadyText) notReadyText.textContent = text;
  notReady.hidden = !text;
}

function refresh(full) {
  var statusURL = "/dashboard/api/status" + (full ? "?refresh=1" : "");
  var eventsURL = "/dashboard/api/events?limit=100";
  if (!full && loaded && cursor) eventsURL += "&after=" + encodeURIComponent(cursor);
  return Promise.all([getJSON(statusURL), getJSON(eventsURL)])
      .then(function(res) {
        var st = res[0], evs = res[1];
        keys.forEach(function(k) {
          var item = st[k];
          if (!item) return;
          var c = chips[String(item.label || "").trim().toLowerCase()];
          if (!c && k === "repository_installation") c = chips.repository;
          if (c) {
            setChip(c, item.state, item.message);
            setChecked(c, item.checked_at);
          }
        });
        var wasUnreachable = unreachable;
        unreachable = false;
        lastGood = new Date();
        updateAggregate();
        updateInline();
        updateNotReady(st);
        if (wasUnreachable) {
          announce("The service answers again.");
          announced = null;
        }
        if (outage) {
          outage.hidden = true;
          outage.textContent = "";
        }
        announceChanges();
        var when = new Date(st.updated_at);
        setUpdated("Last updated: " + (isNaN(when) ? "-" : when.toLocaleTimeString()));
        if (tbody) {
          var list = evs.events || [];
          rememberPRNames();
          if (!loaded) {
            tbody.innerHTML = "";
            list.forEach(function(ev) {
              tbody.appendChild(row(ev));
            });
          } else if (full) {
            // The newest page over the rows shown: each row it holds is
            // redrawn in its place, new ones go on top, the rest stay.
            var shown = {}, fresh = [];
            all("tr", tbody).forEach(function(tr) {
              shown[tr.getAttribute("data-event-key")] = tr;
            });
            list.forEach(function(ev) {
              var k = eventKey(ev), tr = row(ev);
              if (shown[k])
                tbody.replaceChild(tr, shown[k]);
              else
                fresh.push(tr);
            });
            for (var i = fresh.length - 1; i >= 0; i--) tbody.insertBefore(fresh[i], tbody.firstChild);
          } else {
            list.forEach(function(ev) {
              var k = eventKey(ev);
              all("tr", tbody).forEach(function(tr) {
                if (tr.getAttribute("data-event-key") === k) tr.remove();
              });
              tbody.insertBefore(row(ev), tbody.firstChild);
            });
          }
          loaded = true;
          if (evs.next_cursor)
            cursor = evs.next_cursor;
          else
            list.forEach(function(ev) {
              if (ev.cursor && ev.cursor > cursor) cursor = ev.cursor;
            });
          afterEvents();
        }
        return true;
      })
      .catch(function() {
        setUpdated("Last updated: unavailable");
        markUnreachable();
        return false;
      });
}

// Every 3 seconds; while the service is down the wait grows to 5 seconds and
// no more, so that a service that is back shows within one poll.
var period = 3000, longestWait = 5000, failures = 0;
function schedule() {
  if (timer) clearTimeout(timer);
  timer = null;
  if (stopped) return;
  timer = setTimeout(function() {
    timer = null;
    if (paused) return schedule();
    run(false);
  }, Math.min(period * Math.pow(2, failures), longestWait));
}
function run(full) {
  refresh(full).then(function(ok) {
    failures = ok ? 0 : Math.min(failures + 1, 10);
    schedule();
  });
}
all("[data-dashboard-refresh], [data-dashboard-refresh-panel]").forEach(function(b) {
  b.addEventListener("click", function() {
    run(true);
  });
});
all("[data-dashboard-pause], [data-dashboard-pause-panel]").forEach(function(b) {
  b.addEventListener("click", function() {
    paused = !paused;
    all("[data-dashboard-pause], [data-dashboard-pause-panel]").forEach(function(x) {
      x.textContent = paused ? "Resume live updates" : "Pause live updates";
    });
  });
});
window.addEventListener("pagehide", function(e) {
  if (!e.persisted) {
    stopped = true;
    if (timer) clearTimeout(timer);
    timer = null;
  }
});
run(true);
})();
