/*
 * Draws the whole dashboard page as one HTML string from a DashboardPageData. RenderDashboardPage
 * opens the document, then passes a single Html buffer to one helper per panel or setup step, so
 * the order of the calls is the order on the page, and each helper must close the elements it
 * opens. The helpers only read the data. Where a repository, branch or message is missing, the
 * DashboardPageData methods near the end supply the fallback text, and they also decide which
 * setup step is put forward. Activity rows take a longer path: each value is redacted, measured
 * and given break points before it is written.
 */
#include "dashboard/page.hpp"

#include <array>
#include <utility>

#include "core/gocompat.hpp"
#include "core/text.hpp"
#include "dashboard/handler.hpp"
#include "dashboard/internal/html.hpp"
#include "dashboard/internal/page_assets.hpp"
#include "dashboard/safe_text.hpp"

namespace gw::dashboard {

namespace {

using core::Trimmed;

// Plain case-sensitive search. DashboardStepFromMessage lowers its text first, while the
// allow-list check looks for the setting's name in capitals.
bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The words go into data attributes, where a missing attribute and "false" are different things,
// so both cases are spelled out.
std::string_view Bool(bool b) { return b ? "true" : "false"; }

// The name of a cell's drawing as the page script reads it.
std::string_view ActivityCellText(core::ActivityCell cell) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when one is added. The return after the switch serves only a value outside the enumeration.
  switch (cell) {
    case core::ActivityCell::kTime:
      return "time";
    case core::ActivityCell::kText:
      return "text";
    case core::ActivityCell::kStrong:
      return "strong";
    case core::ActivityCell::kLink:
      return "link";
    case core::ActivityCell::kNone:
      return "";
  }
  return "";
}

// Activity values may break after these (the page script marks the same).
constexpr std::string_view kActivityBreakAfter = "_/-.";
// A value holding a longer run without a blank or one of those (a SHA, say)
// stays on one line, shortened; one longer than kActivityCutAfter in all is
// cut after three lines (every value of the closed sets is shorter, and reads
// whole). The page script uses the same figures.
constexpr size_t kActivityLongRun = 16;
constexpr size_t kActivityCutAfter = 40;

// What ActivityPanel needs to pick a cell's classes: long_run asks for one shortened line, chars
// decides whether a value is long enough to be cut.
struct ValueShape {
  bool long_run = false;
  size_t chars = 0;
};

// Measures a value in one pass. "config/app.yaml" has 15 characters and runs of 6, 3 and 4, so it
// is neither long nor cut. A 40-digit SHA sets long_run at its 17th digit; its length of 40 alone
// would not pass kActivityCutAfter. An empty value gives the defaults.
ValueShape ShapeOf(std::string_view v) {
  ValueShape shape;
  size_t run = 0;
  for (char c : v) {
    // In UTF-8 every byte after a character's first has the top bits 10. Skipping those makes a
    // two-byte letter such as é count once, both in the total and in the run.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // characters, not bytes
    ++shape.chars;
    // A separator ends the run but has already been counted in chars, so the total covers the
    // whole value. The set must stay the one Breakable uses, or a value could be judged breakable
    // and then get no break point.
    if (c == ' ' || kActivityBreakAfter.find(c) != std::string_view::npos) {
      run = 0;
    } else if (++run > kActivityLongRun) {
      shape.long_run = true;
    }
  }
  return shape;
}

// The text with a break opportunity after each separator that has text after it.
void Breakable(Html& out, std::string_view v) {
  // "a/b.c" becomes "a/", "b." and "c" with a break point between them. The size test ends the
  // loop at a separator that is the last character, so "docs/" is written whole by the line after
  // the loop. The separators are ASCII, so no multi-byte character is split.
  for (size_t at; (at = v.find_first_of(kActivityBreakAfter)) != std::string_view::npos && at + 1 < v.size();) {
    out << v.substr(0, at + 1) << "<wbr>";
    v.remove_prefix(at + 1);
  }
  out << v;
}

// What a page without scripts shows: the server's panels, not the controls
// that only the script drives, nor the texts only it fills.
constexpr std::string_view kNoScriptStyle =
    ".offline,nav,[data-theme-toggle],[data-welcome-dismiss],[data-open-docs-panel],[data-dashboard-refresh],"
    "[data-dashboard-pause],[data-dashboard-refresh-panel],[data-dashboard-pause-panel],[data-dashboard-updated],"
    "[data-dashboard-updated-panel],[data-write-readiness-text],[data-doc-source],#runner-key-setup form,"
    "#runner-key-setup form~ul{display:none!important}"
    "[data-console-panel][hidden],[data-setup-step-panel][hidden]{display:block!important}";

// Each name is the last part of both the document's route and its path in the source tree, so a
// renamed document must be renamed here too. The order is the order shown. The array's size is
// written out: raising it without adding a name would leave an empty entry, drawn as a reader
// without a document.
const std::array<std::string_view, 16> kDocs = {
    "01-overview.md",     "02-quickstart.md",         "03-self-hosted-gateway.md", "04-github-app-setup.md",
    "05-runner-key.md",   "06-agent-instructions.md", "07-policy-yaml.md",         "08-intent-json-reference.md",
    "09-local-runner.md", "10-story-demo.md",         "11-guard-result.md",        "12-security-model.md",
    "13-limitations.md",  "14-troubleshooting.md",    "15-operations.md",          "16-validation-checklist.md",
};

// The field names and the value "1" are what HandleGitHubAppManifestReset reads. The required
// attribute only makes the browser ask for the tick; the handler checks it again before it spends
// the nonce. GitHubAppStep draws this form in two branches that exclude each other, so the nonce
// appears once in a page.
void ResetForm(Html& out, const DashboardPageData& d) {
  out << R"(<form method="post" action="/dashboard/github-app/manifest/reset" autocomplete="off">)";
  out << R"(<input type="hidden" name="github_app_manifest_reset_nonce" value=")" << d.github_app_manifest_reset_nonce
      << R"(">)";
  out << R"(<label><input type="checkbox" name="confirm_reset" value="1" required> I understand the local GitHub App files are removed</label>)";
  out << R"(<button type="submit">Reset local GitHub App setup</button></form>)";
}

// Holds finished markup and is therefore a character array written like the other literals. As a
// string_view it would have to go through Raw, as kNoScriptStyle does.
constexpr char kStoragePaths[] =
    "<details><summary>Where the App is stored</summary><p>The manifest flow stores the App configuration in "
    "data/github-app-config.json and its private key in data/github-app.pem. secrets/github-app.pem is used only "
    "for manual setup.</p></details>";

// Starts at the summary and leaves the details element to the caller, because GitHubAppStep wraps
// it once closed, as an alternative to the template, and once open, when manual setup is the
// active way.
constexpr char kManualSetup[] =
    "<summary>Manual setup</summary><p>Set GITHUB_APP_ID, place the App's private key at secrets/github-app.pem "
    "and restart the service.</p>";

// Draws the App step in one of four forms: invalid setup, stored App, creation form, or manual
// configuration. Messages from the last manifest request come before these, so an error and the
// form to try again can stand together.
void GitHubAppStep(Html& out, const DashboardPageData& d) {
  const auto& mf = d.github_app_manifest_form;
  // True when the step has something to report: a message from the last request, or a stored
  // setup, valid or not. The article itself is still drawn hidden; the flag only goes out as an
  // attribute.
  bool open = !mf.success.empty() || !mf.error.empty() || d.status.github_app_manifest_present ||
              d.status.github_app_manifest_invalid;
  out << R"(<article data-setup-step-panel="github-app" id="github-app-setup" hidden data-server-open=")";
  out << Bool(open);
  out << R"(" data-server-invalid=")";
  out << Bool(d.status.github_app_manifest_invalid);
  out << R"(" data-server-result=")";
  out << Bool(!mf.success.empty());
  out << R"(" data-server-error=")";
  out << Bool(!mf.error.empty());
  out << R"("><h2>1. GitHub App</h2>)";
  out << "<pre>service  \u2192  GitHub App  \u2192  " << d.TargetRepoDisplay() << "</pre>";
  out << "<p>Required: a GitHub App that this service authenticates as. The manifest flow stores it in "
         "data/github-app-config.json and data/github-app.pem (secrets/github-app.pem only for manual setup).</p>";
  out << R"(<p><span data-github-app-id-status>App ID</span> <span data-github-app-pem-status>PEM</span></p>)";
  if (!mf.success.empty()) out << R"(<p class="success">)" << mf.success << "</p>" << kStoragePaths;
  if (!mf.error.empty()) out << R"(<p class="alert" role="alert" data-form-error>)" << mf.error << "</p>";
  // The order of these branches matters. An invalid setup is tested first so that it is not
  // announced as configured, and so that reset is offered in place of creation:
  // ShowGitHubAppManifestSetup also answers true for an invalid setup and would otherwise draw the
  // form.
  if (d.status.github_app_manifest_invalid) {
    out << R"(<p class="alert">The local GitHub App setup is invalid. The stored key is never shown. Reset it and create the App again.</p>)";
    ResetForm(out, d);
  } else if (d.status.github_app_manifest_present) {
    out << "<p>GitHub App configured locally.</p>" << kStoragePaths
        << "<details><summary>Reset local GitHub App setup</summary>";
    ResetForm(out, d);
    out << "</details>";
  } else if (d.ShowGitHubAppManifestSetup()) {
    // One flag keeps the selected option and the organization field in step when the form is drawn
    // again after an error, with the posted choice restored.
    bool org = d.GitHubAppManifestTargetKind() == "organization";
    out << R"(<form method="post" action="/dashboard/github-app/manifest/start" autocomplete="off" target="_blank" rel="noopener">)";
    out << R"(<label>Account type<select name="target_kind" required><option value="personal")";
    if (!org) out << " selected";
    out << R"(>personal</option><option value="organization")";
    if (org) out << " selected";
    out << R"(>organization</option></select></label><label>Organization<input type="text" name="org" value=")"
        << mf.org << "\"";
    // Browsers leave a disabled field out of the post, so a personal choice arrives with an empty
    // org. That is enough, since DashboardGitHubManifestAction looks at the slug only for the kind
    // "organization".
    if (!org) out << " disabled";
    out << R"(></label><button type="submit">Create GitHub App from template</button></form>)";
    if (d.ShowGitHubAppManifestOrgSuggestion()) {
      out << "<p>For " << d.TargetRepoDisplay() << ", choose organization and enter "
          << d.GitHubAppManifestOrgSuggestion() << ".</p>";
    }
    out << "<details><summary>Permissions requested</summary><p>Contents and pull requests: read and write. "
           "Metadata: read-only. Checks: read and write.</p></details>";
    out << kStoragePaths;
    out << "<details>" << kManualSetup << "</details>";
  } else {
    // Reached when the manifest flow is off, or when App ID and private key are both OK without a
    // stored manifest App or a message to show.
    out << "<p>Manual GitHub App environment configuration is active.</p><details open>" << kManualSetup
        << "</details>";
  }
  out << "<ul><li>App created</li><li>App ID and private key found</li><li>Authentication verified</li></ul></article>";
}

// Shared by the repository, runner key and demo steps, and writes nothing unless the warning
// applies. It applies only without a target repository, so the value printed is the repository
// typed into the runner key form, or "owner/repo".
void AllowlistWarning(Html& out, const DashboardPageData& d) {
  if (!d.ShowAllowlistConfigurationWarning()) return;
  out << R"(<p class="warning">Set CORVANE_ALLOWED_REPOS=)" << d.AllowlistRepoEnvValue()
      << " in the service's .env file (not in data/agents.env), restart it and use \"Refresh now\".</p>";
}

void RepoInstallStep(Html& out, const DashboardPageData& d) {
  out << R"(<article data-setup-step-panel="repo-install" id="repo-install-setup" hidden><h2>2. Repository install</h2>)";
  out << "<pre>GitHub App  \u2192  installed on  \u2192  " << d.TargetRepoDisplay() << "</pre>";
  AllowlistWarning(out, d);
  out << "<ol><li>Prepare a test repository from the test-repo template.</li><li>Confirm the policy file "
         ".github/corvane.yaml on the target branch.</li><li>Install the App on only the selected repository "
      << d.TargetRepoDisplay() << ".</li><li>Use \"Refresh now\".</li></ol>";
  out << "<details><summary>Target and policy</summary><p>Repository: " << d.TargetRepoDisplay()
      << "</p><p>Policy: .github/corvane.yaml</p><pre>mode: guarded\nallowed_paths:\n  - config/*\nblocked_paths:\n"
         "  - security/*\n  - .github/*\n# config/* matches only direct children of config/</pre></details>";
  // Uses the value meant for a settings file, not the display text: without a target this reads
  // "owner/repo" where the display text would put the words "your test repository" after the
  // equals sign.
  out << "<ul><li>CORVANE_ALLOWED_REPOS=" << d.AllowlistRepoEnvValue() << "</li><li>App installed</li></ul></article>";
}

// Draws the runner key step for three situations: creation disabled, a key just made, and the
// plain form. The last two share the form at the end, so another key can be made straight after
// the first.
void RunnerKeyStep(Html& out, const DashboardPageData& d) {
  const auto& f = d.runner_key_form;
  bool has_result = f.result.has_value();
  out << R"(<article data-setup-step-panel="runner-key" id="runner-key-setup" hidden data-server-open=")";
  out << Bool(!f.error.empty() || has_result);
  out << R"(" data-server-result=")";
  out << Bool(has_result);
  out << R"(" data-server-error=")";
  out << Bool(!f.error.empty());
  out << R"("><h2>3. Runner Key</h2>)";
  // This branch ends the article in its own text and returns, so nothing that belongs to the form,
  // such as the create nonce or the token field, reaches the page while creation is disabled.
  if (!d.runner_key_enabled) {
    if (!f.error.empty())
      out << R"(<p class="alert" role="alert" data-runner-key-error data-form-error>)" << f.error << "</p>";
    out << "<p data-disabled-only>Runner Key creation is disabled for this process. To create keys here, set "
           "CORVANE_DASHBOARD_SETUP_TOKEN for the service, restart it and enter that token in this form; or create a "
           "key on the service's host with <code>gateway admin create-runner-key -repo owner/repo -branches "
           "main</code> (the service picks it up when it restarts).</p></article>";
    return;
  }
  if (!f.error.empty())
    out << R"(<p class="alert" role="alert" data-runner-key-error data-form-error>)" << f.error << "</p>";
  // The key itself is written in one place only, the read-only input. The settings block below it
  // prints a placeholder instead, so copying that block does not copy the key.
  if (has_result) {
    const auto& r = *f.result;
    out << R"(<div class="result success" id="runner-key-result"><h3>Runner Key created</h3>)";
    out << "<p><b>This key is shown only once.</b> It is not a GitHub token.</p>";
    out << "<p>Repository: " << r.repo << "<br>Branches: " << r.branches << "</p>";
    out << R"(<input type="text" id="runner-key-value" readonly value=")" << r.runner_key
        << R"(" aria-label="Runner Key, shown once">)";
    out << R"(<button type="button" data-copy-runner-key>Copy key</button>)";
    if (!r.agents_env_message.empty()) out << "<p><b>" << r.agents_env_message << "</b></p>";
    // The wbr lets a long address move to the next line on narrow screens without adding a
    // character to the text. Repository and branches come from the created key, not from the form,
    // so the block matches what the key was made for.
    out << "<pre>CORVANE_URL=<wbr>" << d.agent_gateway_url
        << "\nCORVANE_API_KEY=&lt;runner-key&gt;\nGITHUB_READ_TOKEN=&lt;read-token&gt;\n"
           "TEST_REPO="
        << r.repo << "\nTEST_BRANCH=" << r.branches << "</pre>";
    out << "<p>Give the key to the agent through its environment; never commit it.</p>";
    out << "<ul><li>Key copied</li><li>Agent settings updated</li></ul>";
    if (!r.warning.empty()) out << R"(<p class="warning">)" << r.warning << "</p>";
    out << "</div>";
  }
  out << "<p>Required: a runner key scoped to one repository and its branch or base patterns.</p>";
  AllowlistWarning(out, d);
  out << R"(<form method="post" action="/dashboard/runner-key" autocomplete="off" data-runner-key-form>)";
  out << R"(<input type="hidden" name="runner_key_create_nonce" value=")" << f.create_nonce << R"(">)";
  // Repository, branches and label are filled from the form data, so a rejected request does not
  // have to be typed again. The repository falls back to the target repository when the form has
  // none.
  out << R"(<label>Repository<input type="text" name="repo" required placeholder="owner/repo" value=")"
      << d.RunnerKeyRepoValue() << R"("></label>)";
  out << R"(<label>Branches<input type="text" name="branches" required placeholder="main" value=")" << f.branches
      << R"("></label>)";
  out << R"(<label>Label<input type="text" name="label" placeholder="local-self-hosted" value=")" << f.label
      << R"("></label>)";
  if (d.runner_key_setup_token_required) {
    // Unlike the other text fields this one has no value attribute: a posted setup token is not
    // written back into the page and must be entered again for each request.
    out << R"(<label>Setup token<input type="password" name="setup_token" required autocomplete="off"></label>)";
  }
  // Offered only where the creator writes the file.
  if (d.agents_env_available) {
    out << R"(<label><input type="checkbox" name="write_agents_env" value="1")";
    if (f.write_agents_env) out << " checked";
    out << R"(> Write or update data/agents.env (an existing read token is kept)</label>)";
  }
  out << R"(<button type="submit">)";
  // The two literals differ in length, so the conditional yields a bare character pointer. The
  // string_view around it hands the buffer a text value of known type.
  out << std::string_view(has_result ? "Create another Runner Key" : "Create Runner Key");
  out << "</button></form>";
  if (!has_result) out << "<ul><li>Repository matches the allow-list</li><li>Branch scope set</li></ul>";
  out << "</article>";
}

// Steps 4 to 6, which have no form or result of their own. Only the repository, its owner, the
// service address and the branch scope vary, each with a fallback, so the commands read sensibly
// before anything is configured.
void StaticSteps(Html& out, const DashboardPageData& d) {
  out << R"(<article data-setup-step-panel="read-token" id="read-token-setup" hidden><h2>4. GitHub Read Token</h2>)";
  out << "<p>Create a fine-grained read-only GitHub token: resource owner " << d.TargetRepoOwnerDisplay()
      << ", repository " << d.TargetRepoDisplay()
      << ", contents, pull requests and metadata read-only. Store it as GITHUB_READ_TOKEN in data/agents.env; never "
         "paste it into the dashboard.</p><p>Check that the agent cannot push (this must fail):</p>"
         "<pre>git -c credential.helper= push --dry-run origin HEAD:cvn-readonly-push-test</pre></article>";
  out << R"(<article data-setup-step-panel="demo-run" id="demo-run-setup" hidden><h2>5. Run the demo</h2>)";
  out << "<pre>intent (security/...)  \u2192  Blocked\nintent (config/...)    \u2192  Admitted \u2192 pull "
         "request</pre>";
  AllowlistWarning(out, d);
  out << "<pre>examples/self-hosted/check-test-repo.sh\nexamples/self-hosted/run-story-demo.sh</pre></article>";
  out << R"(<article data-setup-step-panel="agent-env" id="agent-env-setup" hidden><h2>6. Agent instructions</h2>)";
  out << "<p>Hand the agent the service address, the runner key, the read token and the agent instructions "
         "document.</p><pre>CORVANE_URL=<wbr>"
      << d.agent_gateway_url << "\nCORVANE_API_KEY=&lt;runner-key&gt;\nGITHUB_READ_TOKEN=&lt;read-token&gt;\nTEST_REPO="
      << d.TargetRepoEnvValue() << "\nTEST_BRANCH=" << d.RunnerKeyBranchEnvValue() << "</pre>";
  out << "<p>Provide it as an env file, exported variables, or the agent's own settings.</p>"
         "<ul><li>Agent has the key</li><li>Agent reads with its own token</li></ul></article>";
}

// Draws readiness and the activity table. The elements the live refresh works on are present even
// when they have nothing to show, marked hidden, so the first server drawing and later updates use
// the same structure.
void ActivityPanel(Html& out, const DashboardPageData& d) {
  out << R"(<section data-console-panel="dashboard" hidden><div class="toolbar">)"
         R"(<button type="button" data-dashboard-refresh-panel>Refresh now</button> )"
         R"(<button type="button" data-dashboard-pause-panel>Pause live updates</button> )"
         R"(<span data-dashboard-updated-panel>Last updated: not checked yet</span></div>)";
  out << R"(<h2>Live readiness</h2><p data-write-readiness-text>Not checked yet.</p>)";
  // Always present, so that the live refresh can show, fill and hide it.
  std::string warning = d.DashboardReadinessWarning();
  out << R"(<div class="warning" data-dashboard-not-ready)";
  // DashboardReadinessWarning is empty only when write readiness is OK, so the empty text alone
  // decides whether the box is hidden.
  if (warning.empty()) out << " hidden";
  out << R"(><b>Status not ready yet</b> <span data-dashboard-not-ready-text>)" << warning << "</span></div>";
  out << "<h2>Activity log</h2>";
  // Without activity the section is closed here, and neither the table nor the line for an empty
  // log is drawn.
  if (!d.ShowActivityDashboard()) {
    out << "<p>Open this view from a running service to see its activity.</p></section>";
    return;
  }
  out << R"(<p data-activity-summary>)" << DashboardAPISafeText(d.status.activity_status.message) << "</p>";
  out << R"(<table data-activity-table><thead><tr>)";
  // Each head names the events API's key of its column and how its cell is
  // drawn, so the script draws a row from the same list.
  for (const core::ActivityField* f : core::kActivityPageFields) {
    out << R"(<th data-field=")" << f->json_key << R"(" data-cell=")" << ActivityCellText(f->cell) << "\">" << f->label
        << "</th>";
  }
  out << "</tr></thead><tbody data-events-body>";
  // The same redaction and link rules as the events API. Each cell names its
  // column (narrow screens show the rows as lists); values break after the
  // separators (the time at its blanks only), are cut after three lines with
  // the whole text on hover, and one with a long unbroken run keeps one line,
  // shortened, so that no value is split within a word.
  size_t column = 0;
  // Writes the opening tag with the current column's label and moves on to the next column. It
  // must run exactly once per drawn cell: a second call, or none, would put every later label of
  // the row on the wrong value, and one call too many would read past the last field.
  auto open_cell = [&] { out << R"(<td data-label=")" << core::kActivityPageFields[column++]->label << "\">"; };
  auto cell = [&](std::string_view v, bool bold = false) {
    // Redaction comes before everything else, so the length, the hover text and the visible text
    // all derive from the same redacted value. The dash is chosen afterwards and so also stands in
    // for a value that redaction leaves empty.
    std::string safe = DashboardAPISafeText(v);
    if (safe.empty()) safe = "-";
    // Must be read before open_cell runs, because that call already advances column to the next
    // field.
    bool time = core::kActivityPageFields[column]->cell == core::ActivityCell::kTime;
    ValueShape shape = ShapeOf(safe);
    // A time is written without break points inside it, so a run in it does not make it a long
    // value. It can still be cut by its total length.
    bool long_run = !time && shape.long_run;
    open_cell();
    out << R"(<span class="cell)";
    if (long_run) out << " long";
    // A 40-digit SHA gets "cell long cut", a path of 41 characters with short parts gets "cell
    // cut", and "config/app.yaml" gets "cell" alone.
    if (long_run || shape.chars > kActivityCutAfter) out << " cut";
    out << R"(" title=")";
    out << safe << "\">";
    if (bold) out << "<b>";
    if (time) {
      out << safe;
    } else {
      Breakable(out, safe);
    }
    if (bold) out << "</b>";
    out << "</span></td>";
  };
  for (const auto& v : d.status.recent_activity) {
    // The lambdas share this counter by reference, so each row has to start again at the first
    // label.
    column = 0;
    out << R"(<tr data-event-key=")" << DashboardAPISafeText(v.EventKey()) << "\">";
    for (const core::ActivityField* f : core::kActivityPageFields) {
      // Cells are drawn in the order of kActivityPageFields, the list the table head was drawn
      // from. That shared order is what keeps values under their heads.
      switch (f->cell) {
        case core::ActivityCell::kTime:
          cell(v.CreatedAtDisplay());
          break;
        case core::ActivityCell::kText:
        case core::ActivityCell::kStrong:
          // The field holds a pointer to a member of the activity record, and v.*f->text reads
          // that member from this row. The arrow binds first, so no brackets are needed. A new
          // text column therefore needs an entry in the list and no code here.
          cell(v.*f->text, f->cell == core::ActivityCell::kStrong);
          break;
        case core::ActivityCell::kLink:
          // Only an address that DashboardAPISafePRURL accepts becomes a link; otherwise the same
          // text is drawn as an ordinary cell. Both ways call open_cell once, here directly and
          // below through cell, so the labels stay aligned.
          if (std::string url = DashboardAPISafePRURL(v.*f->text); !url.empty()) {
            open_cell();
            out << R"(<a href=")" << url << R"(" target="_blank" rel="noopener noreferrer">)" << v.PullRequestDisplay()
                << "</a></td>";
          } else {
            cell(v.PullRequestDisplay());
          }
          break;
        case core::ActivityCell::kNone:
          break;
      }
    }
    out << "</tr>";
  }
  out << "</tbody></table>";
  out << R"(<p data-events-empty)";
  // The line is written even when rows exist and is only hidden then, so it can be shown later
  // without being created.
  if (!d.status.recent_activity.empty()) out << " hidden";
  out << ">No submitted intents recorded yet.</p></section>";
}

// Draws either a plain list of names or one reader per document, both from kDocs. A reader starts
// with a hint as its text and carries the address to load from in data-doc-source.
void DocsPanel(Html& out, const DashboardPageData& d) {
  out << R"(<section data-console-panel="docs" hidden><h2>Docs</h2>)";
  if (!d.docs_available) {
    // No docs route is served: readers would only fail to load.
    out << "<p>This gateway does not serve its documents. They are in docs/public/githubrepo/ of its source: ";
    for (size_t i = 0; i < kDocs.size(); ++i) {
      if (i > 0) out << ", ";
      out << kDocs[i];
    }
    out << ".</p></section>";
    return;
  }
  out << R"(<noscript><p>The readers load their documents with scripts; the documents are in docs/public/githubrepo/.</p></noscript>)";
  for (std::string_view name : kDocs) {
    out << R"(<details data-doc-source="/dashboard/docs/velmora/)" << name
        << R"(" data-doc-path="docs/public/githubrepo/)" << name << "\"><summary>" << name
        << R"(</summary><pre class="doc-body">Open this reader to load the document.</pre></details>)";
  }
  out << "<p>Also packaged: user-guide/start-here.md, test-repo-template/README.md, "
         "test-repo-template/docs/policy-explained.md.</p></section>";
}

// The panels that explain the service. Getting started is the one section on the page drawn
// without the hidden attribute, so it is what shows until another panel is chosen. Of these panels
// only the demo uses the page data, for the target repository.
void StaticPanels(Html& out, const DashboardPageData& d) {
  out << R"(<section data-console-panel="getting-started"><h2>Getting started</h2>)"
         "<pre>agent \u2192 runner key \u2192 service \u2192 GitHub App connection \u2192 GitHub\nagent \u2192 own "
         "read "
         "token \u2192 GitHub (read only)</pre><p>Agents never write to GitHub themselves: they submit intents, and "
         "the service checks each against the repository's policy before it opens a pull request.</p>"
         "<p>Example: an intent that writes under security/ is blocked; the agent moves the change under config/, "
         "and the service opens a reviewable pull request.</p></section>";
  out << R"(<section data-console-panel="how-it-works" hidden><h2>How it works</h2>)"
         "<p>Read path: the agent reads the repository with its own read-only token. Submit path: the agent submits "
         "an intent with its runner key; the service validates it and writes as the GitHub App.</p><ul>"
         "<li>Admitted</li><li>Reused</li><li>Follow-up</li><li>Blocked</li><li>Conflict</li>"
         "<li>Verification required</li></ul><p>The service blocks writes outside the policy and never merges.</p>"
         "</section>";
  out << R"(<section data-console-panel="demo" hidden><h2>Demo</h2><p>Target: )" << d.TargetRepoDisplay()
      << "</p><p>Policy mode: guarded</p><pre>examples/self-hosted/check-test-repo.sh\n"
         "examples/self-hosted/run-story-demo.sh</pre><ul><li>Blocked: a path under security/</li>"
         "<li>Admitted: a pull request under config/</li></ul><p data-demo-last-pr>No pull request yet.</p></section>";
  out << R"(<section data-console-panel="faq" hidden><h2>FAQ</h2><dl>)"
         "<dt>The port is busy</dt><dd>Stop the other process, or start the gateway with another CORVANE_HTTP_ADDR "
         "(and that port in CVN_HOST_PORT for agents.env).</dd>"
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

// Maps a message to a setup step by the first matching word, so the order of the tests decides.
// "Create a runner key for the repository" gives runner-key although it also names a repository,
// and "Give the agent a read-only token" gives read-token before "agent" is tried. A blank message
// gives an empty step; text that matches nothing gives github-app.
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

// Picks the most specific text there is: the readiness message, then the next action, then a
// general sentence. Messages of blanks count as missing. The result is never empty while readiness
// is not OK, which ActivityPanel relies on.
std::string DashboardPageData::DashboardReadinessWarning() const {
  if (status.write_readiness.state == ItemState::kOK) return {};
  if (auto m = Trimmed(status.write_readiness.message); !m.empty()) return m;
  if (auto m = Trimmed(status.next_action.message); !m.empty()) return m;
  return "Setup is not fully ready yet.";
}

// A disabled flow overrides all other conditions. Otherwise the form is wanted while App ID or key
// is not OK, and also while a success or error message is waiting, even if both are OK by then.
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

// "acme/site" gives "acme". A target without a slash, or with nothing before it, as in "/site",
// gives the general wording instead of a wrong owner.
std::string DashboardPageData::TargetRepoOwnerDisplay() const {
  std::string t = Trimmed(status.target_repo);
  if (size_t slash = t.find('/'); slash != std::string::npos) {
    std::string owner = Trimmed(std::string_view(t).substr(0, slash));
    if (!owner.empty()) return owner;
  }
  return "your account or organization";
}

// Anything but "organization", in any case and with blanks around it, counts as personal, so the
// form has a valid choice selected even on a first visit with an empty field.
std::string DashboardPageData::GitHubAppManifestTargetKind() const {
  return gocompat::EqualFold(gocompat::TrimSpace(github_app_manifest_form.target_kind), "organization") ? "organization"
                                                                                                        : "personal";
}

std::string DashboardPageData::GitHubAppManifestOrgSuggestion() const {
  return Trimmed(github_app_manifest_default_org);
}

// What was typed goes before the configured target, so an entry that was rejected stays in the
// field to be corrected.
std::string DashboardPageData::RunnerKeyRepoValue() const {
  std::string r = Trimmed(runner_key_form.repo);
  return r.empty() ? Trimmed(status.target_repo) : r;
}

// The angle brackets mark the fallback as a placeholder in the settings block, where the wording
// of TargetRepoDisplay could pass for a value.
std::string DashboardPageData::TargetRepoEnvValue() const {
  std::string t = Trimmed(status.target_repo);
  return t.empty() ? "<your-test-repository>" : t;
}

// The target is tried first, so when the second test runs RunnerKeyRepoValue can only return the
// repository from the form: its own fallback, the target, is already known to be blank.
std::string DashboardPageData::AllowlistRepoEnvValue() const {
  if (auto t = Trimmed(status.target_repo); !t.empty()) return t;
  if (auto r = Trimmed(RunnerKeyRepoValue()); !r.empty()) return r;
  return "owner/repo";
}

// The form's branches come first, then those of a key just created, so the agent settings in step
// 6 can name a scope even when the form is empty.
std::string DashboardPageData::RunnerKeyBranchEnvValue() const {
  if (auto b = Trimmed(runner_key_form.branches); !b.empty()) return b;
  if (runner_key_form.result) {
    if (auto b = Trimmed(runner_key_form.result->branches); !b.empty()) return b;
  }
  return "<runner-key-branch-or-base-scope>";
}

// Both parts are needed: no target repository, and a next action that names the setting. The
// search is for the exact capitals, so rewording that message can silently turn the warning off in
// all three steps.
bool DashboardPageData::ShowAllowlistConfigurationWarning() const {
  return Trimmed(status.target_repo).empty() && Contains(status.next_action.message, "CORVANE_ALLOWED_REPOS");
}

std::string DashboardPageData::NextActionStep() const { return DashboardStepFromMessage(status.next_action.message); }

// The outcome of a runner key request goes first, so its result or error is not passed over for
// another step. A broken App setup comes next, ahead of the general next action, and github-app is
// the start when there is no message.
std::string DashboardPageData::PreferredSetupStep() const {
  if (runner_key_form.result || !Trimmed(runner_key_form.error).empty()) return "runner-key";
  if (status.github_app_manifest_invalid) return "github-app";
  if (!status.next_action.message.empty()) return DashboardStepFromMessage(status.next_action.message);
  return "github-app";
}

// Each part is appended in document order and nothing is revisited, so whatever a part depends on
// must already be settled in the data. The setup section is opened and closed here, while the step
// helpers write only the articles inside it.
std::string RenderDashboardPage(const DashboardPageData& d) {
  Html out(64 * 1024);
  out << R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)"
         R"(<meta name="viewport" content="width=device-width, initial-scale=1"><title>Velmora Dashboard</title><style>)";
  out << "\n";
  // Browsers do not decode entities inside style and script elements, so escaped characters there
  // would reach the style sheet or script literally. Both assets are therefore written raw.
  out.Raw(PageStyle());
  out << "</style></head>";
  // The choices made by the server, such as the first view and the preferred step, travel as
  // attributes on the body, so the script text needs no values inserted into it.
  out << R"(<body data-view-mode=")" << d.InitialView() << R"(" data-default-view=")" << d.InitialView()
      << R"(" data-activity-enabled=")" << Bool(d.ShowActivityDashboard()) << R"(" data-next-action-step=")"
      << d.NextActionStep() << R"(" data-preferred-setup-step=")" << d.PreferredSetupStep()
      << R"(" data-server-rendered="true">)";
  out << R"(<a class="skip-link" href="#main-panel">Skip to main panel</a><div class="layout"><aside class="sidebar" aria-label="Sidebar"><div class="brand"><span class="mark">VM</span>Velmora Gateway</div><nav>)"
         R"(<button type="button" data-console-nav="getting-started">Getting started</button>)"
         R"(<button type="button" data-console-nav="how-it-works">How it works</button>)"
         R"(<button type="button" data-console-nav="setup" data-nav-parent aria-expanded="false" aria-controls="setup-group">Setup</button><div id="setup-group" data-setup-group hidden>)"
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
         R"(<button type="button" data-theme-toggle>Dark mode</button></aside><main id="main-panel" tabindex="-1">)";
  out << R"(<div class="offline">This is a saved copy. Open the dashboard from the running service to see live status.</div>)";
  // Without scripts the page is what the server drew: every panel shown, the
  // controls that need scripts hidden. The live script removes this element,
  // so a copy saved from the live page shows the saved-copy note instead.
  const std::string drawn_at = DashboardRFC3339(d.rendered_at);
  // Browsers apply this element only with scripts off. Its rules are marked important so that they
  // win over the hidden attributes on the panels and steps, which nothing would remove without a
  // script.
  out << "<noscript><style>";
  out.Raw(kNoScriptStyle);
  out << R"(</style><p class="warning" data-noscript>Scripts are off: this page is what the server drew at <time datetime=")"
      << drawn_at << "\">" << drawn_at
      << "</time> and does not refresh. Live updates, the buttons, the documents and making a runner key need "
         "scripts.</p></noscript>";
  // Filled by the live refresh while the service cannot be reached, so that
  // every panel shows it in its first screen.
  out << R"(<div class="outage" role="alert" data-outage hidden></div>)"
         "<header><h1>Self-hosted Velmora v1.3</h1><p>Let coding agents propose changes to GitHub through one "
         "guarded gateway.</p></header>";
  out << R"(<section data-welcome-notice><p>This service runs on your machine and collects no telemetry. It talks )"
         R"(to GitHub only through the configured GitHub App.</p><button type="button" data-welcome-dismiss>Got it</button> )"
         R"(<button type="button" data-open-docs-panel>Open docs</button></section>)";
  StaticPanels(out, d);
  // The four calls follow the numbers in the headings, 1 to 6, with StaticSteps drawing the last
  // three. Changing their order would leave the headings out of sequence.
  out << R"(<section data-console-panel="setup" hidden>)";
  GitHubAppStep(out, d);
  RepoInstallStep(out, d);
  RunnerKeyStep(out, d);
  StaticSteps(out, d);
  out << "</section>";
  ActivityPanel(out, d);
  DocsPanel(out, d);
  out << R"(</main><aside class="status" aria-labelledby="status-heading"><h2 id="status-heading">Status</h2>)"
         R"(<button type="button" data-dashboard-refresh>Refresh now</button> )"
         R"(<button type="button" data-dashboard-pause>Pause live updates</button>)"
         R"(<p data-dashboard-updated>Last updated: not checked yet</p>)"
         R"(<p class="sr-only" role="status" aria-live="polite" data-status-announce></p><div data-status-grid>)";
  for (const auto& item : d.Items()) {
    if (item.label.empty()) continue;
    // The same text serves as the end of the class name and as the visible word, so a new state
    // needs a matching state- rule in the style sheet to get its own look.
    std::string state(ItemStateText(item.state));
    out << R"(<div class="chip"><span class="label">)" << DashboardAPISafeText(item.label)
        << R"(</span><span class="pill state-)" << state << "\">" << state << R"(</span><span class="message">)"
        << DashboardAPISafeText(item.message) << "</span>";
    // A default time means that no check has been recorded; without this test the chip would show
    // that default as if it were a real check.
    if (item.checked_at != core::UTCTime{}) {
      std::string at = DashboardRFC3339(item.checked_at);
      out << R"(<span class="checked" data-checked-at=")" << at << "\">Checked " << at << "</span>";
    }
    out << "</div>";
  }
  // Under a Content-Security-Policy that uses nonces, the browser runs an inline script only if
  // this value equals the one in the response header, so both must come from the same request.
  out << R"(</div></aside></div><script nonce=")" << d.nonce << "\">";
  out << "\n";
  // The script stands after all panels, so every element it looks up already exists when it runs.
  out.Raw(PageScript());
  out << "</script></body></html>\n";
  // Take is called on the moved buffer, which gives up its text here; out must not be written to
  // afterwards.
  return std::move(out).Take();
}

}  // namespace gw::dashboard
