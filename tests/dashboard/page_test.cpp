// The page: its display operations, the step a next-action message leads to,
// escaping of every inserted value, and the activity table's redaction.

#include "dashboard/page.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard/internal/api.hpp"

namespace gw::dashboard {
namespace {

// Builds page data from default status, changes the few fields a test is about, and then checks
// either the data's display methods or the HTML that RenderDashboardPage makes from it. The
// rendering tests search the page for exact fragments, so attribute order and spacing in the
// markup are part of what they hold. Activity rows go through DashboardActivityView first, and one
// test compares the resulting cells with the events API's JSON. Other tests cover which setup step
// is preferred and what the page offers when a feature is off.
DashboardPageData Data(std::string target = "", std::string form_repo = "") {
  DashboardPageData d;
  d.status = DefaultDashboardStatus();
  d.status.target_repo = std::move(target);
  d.runner_key_form.repo = std::move(form_repo);
  return d;
}

// The target repository comes first, then the one typed into the runner key form, then a
// placeholder. The allowlist warning needs both a next action naming the variable and no target,
// so the same message warns for the empty data and not for acme/demo.
TEST(DashboardPage, TargetAndAllowlistValues) {
  auto d = Data("acme/demo");
  d.status.next_action.message = "Set CORVANE_ALLOWED_REPOS";
  EXPECT_EQ(d.TargetRepoDisplay(), "acme/demo");
  EXPECT_EQ(d.TargetRepoEnvValue(), "acme/demo");
  EXPECT_EQ(d.AllowlistRepoEnvValue(), "acme/demo");
  EXPECT_EQ(d.TargetRepoOwnerDisplay(), "acme");
  EXPECT_FALSE(d.ShowAllowlistConfigurationWarning());

  auto x = Data("", "x/y");
  EXPECT_EQ(x.RunnerKeyRepoValue(), "x/y");
  EXPECT_EQ(x.AllowlistRepoEnvValue(), "x/y");
  auto none = Data();
  EXPECT_EQ(none.AllowlistRepoEnvValue(), "owner/repo");
  EXPECT_EQ(none.TargetRepoOwnerDisplay(), "your account or organization");
  EXPECT_EQ(none.TargetRepoDisplay(), "your test repository");
  EXPECT_EQ(none.TargetRepoEnvValue(), "<your-test-repository>");
  // Without a slash there is no owner to take, so the general wording is used instead of the whole
  // name.
  EXPECT_EQ(Data("noslash").TargetRepoOwnerDisplay(), "your account or organization");
  none.status.next_action.message = "Set CORVANE_ALLOWED_REPOS";
  EXPECT_TRUE(none.ShowAllowlistConfigurationWarning());
}

TEST(DashboardPage, ReadinessWarning) {
  auto d = Data();
  // Only the lower-case "ok" counts as ready. With "OK", no message on the item and no next
  // action, nothing specific is left to say and the general sentence appears.
  d.status.write_readiness = DashboardItem("OK", "Write readiness", "");
  d.status.next_action.message = "";
  EXPECT_EQ(d.DashboardReadinessWarning(), "Setup is not fully ready yet.");
  d.status.write_readiness = DashboardItem("ok", "Write readiness", "");
  EXPECT_EQ(d.DashboardReadinessWarning(), "");
  // The note is on every page, hidden while ready, so that the live refresh
  // can show, fill and hide it.
  EXPECT_NE(
      RenderDashboardPage(d).find(R"(<div class="warning" data-dashboard-not-ready hidden><b>Status not ready yet</b> )"
                                  R"(<span data-dashboard-not-ready-text></span></div>)"),
      std::string::npos);
  // With no next action, the text of the readiness item itself fills the note, and the hidden
  // attribute is gone.
  d.status.write_readiness = DashboardItem("missing", "Write readiness", "Create a Runner Key.");
  EXPECT_NE(RenderDashboardPage(d).find(R"(<div class="warning" data-dashboard-not-ready><b>Status not ready yet</b> )"
                                        R"(<span data-dashboard-not-ready-text>Create a Runner Key.</span></div>)"),
            std::string::npos);
}

// The step is found from words in the message, and some messages hold words of more than one step.
// "Runner needs the App installed" speaks of the App and of installing, yet must lead to the
// runner key, so the order in which words are tested matters.
TEST(DashboardPage, StepsFromMessages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Create a Runner Key for the agent.", "runner-key"},
      {"Install the GitHub App on the repository.", "repo-install"},
      {"Set GITHUB_APP_ID.", "github-app"},
      {"", ""},
      {"Runner needs the App installed", "runner-key"},
      {"Create a read-only token", "read-token"},
      {"Run the story demo", "demo-run"},
      {"Hand the agent its instructions", "agent-env"},
  };
  for (const auto& [msg, step] : cases) EXPECT_EQ(DashboardStepFromMessage(msg), step) << msg;

  auto d = Data();
  d.status.next_action.message = "";
  EXPECT_EQ(d.NextActionStep(), "");
  // An empty message leads to no step, but the page still needs one to open, so the preferred step
  // falls back to the first one.
  EXPECT_EQ(d.PreferredSetupStep(), "github-app");
  d.status.github_app_manifest_invalid = true;
  // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  d.runner_key_form.error = "x";
#pragma GCC diagnostic pop
  // An error in the runner key form outranks the invalid manifest set above, so the user lands on
  // the form that was just refused.
  EXPECT_EQ(d.PreferredSetupStep(), "runner-key");
}

TEST(DashboardPage, ManifestTargetKindAndSetup) {
  auto d = Data();
  for (std::string kind : {"Organization", " ORGANIZATION "}) {
    d.github_app_manifest_form.target_kind = kind;
    EXPECT_EQ(d.GitHubAppManifestTargetKind(), "organization");
  }
  // Any other kind shows as personal here, even "org" and the empty string. The start route is
  // stricter and refuses kinds it does not know, so the two must not be assumed to agree.
  for (std::string kind : {"org", "personal", ""}) {
    d.github_app_manifest_form.target_kind = kind;
    EXPECT_EQ(d.GitHubAppManifestTargetKind(), "personal");
  }
  d.github_app_manifest_enabled = false;
  EXPECT_FALSE(d.ShowGitHubAppManifestSetup());
  EXPECT_NE(RenderDashboardPage(d).find("Manual GitHub App environment configuration is active."), std::string::npos);
  d.github_app_manifest_enabled = true;
  EXPECT_TRUE(d.ShowGitHubAppManifestSetup());
  EXPECT_NE(RenderDashboardPage(d).find("Create GitHub App from template"), std::string::npos);
}

TEST(DashboardPage, EveryInsertedValueIsEscapedForItsPlace) {
  // Begins with a quote and a bracket to break out of an attribute and its tag, then adds a
  // script, and ends in a single quote for attributes quoted that way. The one value therefore
  // tries text and attribute places alike.
  const std::string evil = "\"><script>alert(1)</script>'";
  auto d = Data(evil);
  d.runner_key_enabled = true;
  // Fills the fields by position. As they all get the same text, their order does not matter here,
  // but a new field has to be added by hand to be covered.
  d.runner_key_form = {evil, evil, evil,
                       evil, evil, DashboardRunnerKeyCreateResult{evil, evil, evil, evil, evil, evil, evil}};
  d.nonce = evil;
  d.status.gateway = DashboardItem("ok", evil, evil);
  d.github_app_manifest_enabled = true;
  d.github_app_manifest_form = {"organization", evil, evil, evil};
  d.github_app_manifest_default_org = evil;
  d.github_app_manifest_reset_nonce = evil;
  d.status.recent_activity = {DashboardActivityView(core::GatewayActivity{
      .cursor = evil, .operation = evil, .decision = evil, .target_repo = evil, .pull_request_url = evil})};
  std::string page = RenderDashboardPage(d);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  // The trailing quote tells the inserted end tag from the page's own.
  EXPECT_EQ(page.find("</script>'"), std::string::npos);
  // The first and the last hit are the same, so no inserted value opened a second script element.
  EXPECT_EQ(page.find("<script"), page.rfind("<script"));
  // Shows that the value is on the page in escaped form. Without this, the checks above would also
  // pass if the values were simply dropped.
  EXPECT_NE(page.find("&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&#39;"), std::string::npos);
  // No unfilled template mark may be left over.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

// The first row has a link that is not a web address, so its number is drawn as plain text; the
// second has an https address and becomes a link. The key-like words sit in different fields, the
// next action and the repository, and both must be gone from the whole page, titles included.
TEST(DashboardPage, ActivityTableUsesTheAPIRedactionAndLinkRules) {
  auto d = Data();
  d.status.recent_activity = {
      DashboardActivityView(core::GatewayActivity{.cursor = "1769850000000-ir-00000000000000000007",
                                                  .decision = "Blocked",
                                                  .reject_stage = "policy",
                                                  .required_next_action = "retry with Bearer abc",
                                                  .pull_request_number = 3,
                                                  .pull_request_url = "javascript:alert(1)"}),
      DashboardActivityView(core::GatewayActivity{.decision = "Admitted",
                                                  .target_repo = "key cvn_live_123",
                                                  .pull_request_number = 4,
                                                  .pull_request_url = "https://github.com/a/b/pull/4"}),
  };
  std::string page = RenderDashboardPage(d);
  EXPECT_EQ(page.find("Bearer abc"), std::string::npos);
  EXPECT_EQ(page.find("cvn_live_123"), std::string::npos);
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  EXPECT_NE(page.find(R"(<td data-label="PR"><span class="cell" title="#3">#3</span></td>)"), std::string::npos);
  EXPECT_NE(
      page.find(
          R"(<td data-label="PR"><a href="https://github.com/a/b/pull/4" target="_blank" rel="noopener noreferrer">#4</a>)"),
      std::string::npos);
  // The row's key is the cursor without its leading time: 1769850000000-ir-00000000000000000007
  // gives ir:00000000000000000007.
  EXPECT_NE(page.find(R"(data-event-key="ir:00000000000000000007")"), std::string::npos);
  // The note for an empty table is present but hidden while there are rows.
  EXPECT_NE(page.find("<p data-events-empty hidden>"), std::string::npos);
}

// Values break only after "_", "/", "-" and "." (the time at its blanks
// only); a value with a long run without those (a SHA) may break anywhere.
TEST(DashboardPage, ActivityCellsBreakAtSeparatorsOnly) {
  auto d = Data();
  d.status.recent_activity = {
      DashboardActivityView(core::GatewayActivity{.created_at = core::UTCTime(std::chrono::seconds(1'769'850'000)),
                                                  .decision = "Blocked",
                                                  .request_status = "admitted_with_warning",
                                                  .reject_stage = "0123456789abcdef0123456789abcdef01234567",
                                                  .required_next_action = "stop_and_surface_to_operator",
                                                  .target_repo = "acme/<x>",
                                                  .target_branch = "feature/a-very-long-branch-name."})};
  std::string page = RenderDashboardPage(d);
  struct Case {
    std::string label, cls, text;
  };
  // The dot that ends the branch name gets no break after it, since nothing follows. In acme/<x>
  // the break is markup while the name's own brackets are escaped. The 40 characters without a
  // separator get the long and cut classes and no breaks.
  const std::vector<Case> cases = {
      {"Time", "cell", "2026-01-31 09:00:00 UTC"},
      {"Decision", "cell", "<b>Blocked</b>"},
      {"Status", "cell", "admitted_<wbr>with_<wbr>warning"},
      {"Reject stage", "cell long cut", "0123456789abcdef0123456789abcdef01234567"},
      {"Repo", "cell", "acme/<wbr>&lt;x&gt;"},
      {"Branch", "cell", "feature/<wbr>a-<wbr>very-<wbr>long-<wbr>branch-<wbr>name."},
      {"Next action", "cell", "stop_<wbr>and_<wbr>surface_<wbr>to_<wbr>operator"},
  };
  for (const auto& c : cases) {
    std::string want = R"(<td data-label=")" + c.label + R"("><span class=")" + c.cls + R"(" title=")";
    size_t at = page.find(want);
    ASSERT_NE(at, std::string::npos) << want;
    // The title is escaped and cannot hold a quote, so the first quote and bracket after it end
    // the span's tag and the cell's text begins two characters later.
    size_t text = page.find("\">", at + want.size());
    // The 12 extra characters are the closing </span></td>. Comparing them as well proves that the
    // text ends there and is not merely a prefix.
    EXPECT_EQ(page.substr(text + 2, c.text.size() + 12), c.text + "</span></td>") << c.label;
  }
}

// The page's column heads name the events API's key of each cell and how it is
// drawn, which the script draws its rows by; each server-drawn text cell reads
// what the API says under its head's key.
TEST(DashboardPage, ActivityHeadsNameTheKeysTheCellsRead) {
  auto d = Data();
  // Nearly all values differ, even "Blocked" and "blocked", so a cell reading its neighbour's key
  // would not match.
  DashboardActivityView v(core::GatewayActivity{.cursor = "1769850000000-ev-00000000000000000003",
                                                .operation = "write_set",
                                                .decision = "Blocked",
                                                .request_status = "blocked",
                                                .reject_stage = "policy_scope",
                                                .required_next_action = "review_policy_rules",
                                                .target_repo = "acme/widgets",
                                                .target_branch = "main",
                                                .pull_request_number = 9,
                                                .pull_request_url = "https://github.com/acme/widgets/pull/9"});
  d.status.recent_activity = {v};
  std::string page = RenderDashboardPage(d);
  auto api = nlohmann::json::parse(DashboardEventsAPIJSON(core::UTCTime{}, 10, {v}))["events"][0];

  std::vector<std::string> labels;
  for (size_t at = page.find("<th data-field=\""); at != std::string::npos;
       at = page.find("<th data-field=\"", at + 1)) {
    // 16 is the length of the search text up to and including its opening quote, so the key starts
    // there. The 11 below does the same for data-cell.
    size_t key_end = page.find('"', at + 16);
    std::string key = page.substr(at + 16, key_end - at - 16);
    size_t cell_at = page.find("data-cell=\"", key_end) + 11;
    std::string cell = page.substr(cell_at, page.find('"', cell_at) - cell_at);
    size_t label_at = page.find('>', cell_at) + 1;
    std::string label = page.substr(label_at, page.find("</th>", label_at) - label_at);
    labels.push_back(label);
    EXPECT_TRUE(api.contains(key)) << label << ": the events API writes no " << key;
    // The other kinds of cell, such as the time and the link, are not drawn as the bare API
    // string, so for them only the presence of the key is checked.
    if (cell != "text" && cell != "strong") continue;
    // Ends without the closing quote, so it matches the start of the title. The values above
    // contain nothing that escaping would change.
    std::string want = R"(<td data-label=")" + label + R"("><span class="cell" title=")" + api[key].get<std::string>();
    EXPECT_NE(page.find(want), std::string::npos) << label << " does not read " << key;
  }
  // Also fixes the order of the columns, and fails if the loop above found no heads at all.
  EXPECT_EQ(labels, (std::vector<std::string>{"Time", "Operation", "Decision", "Status", "Reject stage", "Repo",
                                              "Branch", "PR", "Next action"}));
}

// The page script opens the step whose panel says it holds the answer to a
// form post, and takes the page as live only from the server's own mark.
TEST(DashboardPage, StepsSayWhetherTheyHoldAPostsAnswer) {
  struct Case {
    std::string name;
    std::string manifest_error, manifest_success, runner_key_error;
    std::string app_result, app_error, key_result, key_error;
  };
  // An error marks only the panel whose form was refused, and a success marks a result and no
  // error. The other panel stays false on both marks in each case.
  const std::vector<Case> cases = {
      {"nothing posted", "", "", "", "false", "false", "false", "false"},
      {"manifest refused", "Choose a personal account or enter a valid organization slug.", "", "", "false", "true",
       "false", "false"},
      {"manifest created", "", "GitHub App created and stored locally.", "", "true", "false", "false", "false"},
      {"runner key refused", "", "", "Repository and branch/base scope are required.", "false", "false", "false",
       "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Data();
    d.runner_key_enabled = true;
    d.github_app_manifest_enabled = true;
    d.github_app_manifest_form.error = c.manifest_error;
    d.github_app_manifest_form.success = c.manifest_success;
    d.runner_key_form.error = c.runner_key_error;
    std::string page = RenderDashboardPage(d);
    EXPECT_NE(page.find(R"(id="github-app-setup" hidden data-server-open=")"), std::string::npos);
    // The heading is part of the search text so that the marks are tied to their own panel; the
    // marks alone could be found in the other one.
    EXPECT_NE(page.find(R"(data-server-result=")" + c.app_result + R"(" data-server-error=")" + c.app_error +
                        R"("><h2>1. GitHub App</h2>)"),
              std::string::npos);
    EXPECT_NE(page.find(R"(data-server-result=")" + c.key_result + R"(" data-server-error=")" + c.key_error +
                        R"("><h2>3. Runner Key</h2>)"),
              std::string::npos);
    EXPECT_NE(page.find(R"( data-server-rendered="true">)"), std::string::npos);
  }
}

// With the step switched off the form is left out entirely, and the page names the setting that
// enables it and the command that makes a key without it.
TEST(DashboardPage, DisabledRunnerKeyStepSaysHowToCreateKeys) {
  auto d = Data();
  d.runner_key_enabled = false;
  std::string page = RenderDashboardPage(d);
  EXPECT_EQ(page.find("data-runner-key-form"), std::string::npos);
  EXPECT_NE(page.find("CORVANE_DASHBOARD_SETUP_TOKEN"), std::string::npos);
  EXPECT_NE(page.find("admin create-runner-key"), std::string::npos);
}

bool Has(const std::string& page, std::string_view part) { return page.find(part) != std::string::npos; }

// Without scripts the page says what it is and when the server drew it; the
// GitHub checks carry their own time.
TEST(DashboardPage, SaysWhenItsStatesWereTrue) {
  auto d = Data("acme/demo");
  d.rendered_at = core::UTCTime(std::chrono::seconds(1769850300));
  // One minute before the page was drawn, 09:04 against 09:05, so a page that showed its own time
  // for the check would fail.
  d.status.github_app_auth.checked_at = core::UTCTime(std::chrono::seconds(1769850240));
  std::string page = RenderDashboardPage(d);
  EXPECT_TRUE(Has(page, R"(this page is what the server drew at <time datetime="2026-01-31T09:05:00Z">)"
                        "2026-01-31T09:05:00Z</time> and does not refresh."));
  EXPECT_TRUE(Has(page, "making a runner key need scripts"));
  size_t noscript = page.find("<noscript>"), offline = page.find(R"(<div class="offline">)");
  ASSERT_NE(noscript, std::string::npos);
  EXPECT_LT(offline, noscript);  // the saved-copy note is the page's own, hidden by the note's style
  // Searches inside the noscript block alone, because the same selector elsewhere in the page
  // would not hide the note when scripts are off.
  EXPECT_TRUE(Has(page.substr(noscript, page.find("</noscript>") - noscript), ".offline,"));
  EXPECT_TRUE(Has(page, R"(<span class="checked" data-checked-at="2026-01-31T09:04:00Z">Checked 2026-01-31T09:04:00Z)"
                        "</span></div>"));
  // Only the checks carry a time.
  EXPECT_EQ(page.find(R"(<span class="checked")"), page.rfind(R"(<span class="checked")"));
  EXPECT_TRUE(Has(page, R"(<a class="skip-link" href="#main-panel">)"));
  // The skip link's target carries this id, and tabindex -1 lets it take the focus without
  // becoming a tab stop.
  EXPECT_TRUE(Has(page, R"(<main id="main-panel" tabindex="-1">)"));
  // The agent address wraps after its name, never within it.
  EXPECT_TRUE(Has(page, "<pre>CORVANE_URL=<wbr>http://127.0.0.1:18080\n"));
}

TEST(DashboardPage, OffersOnlyWhatWorksHere) {
  // Both settings change together, so this does not show which of them controls which part.
  for (bool available : {true, false}) {
    SCOPED_TRACE(available);
    auto d = Data("acme/demo");
    d.runner_key_enabled = true;
    d.docs_available = available;
    d.agents_env_available = available;
    std::string page = RenderDashboardPage(d);
    EXPECT_EQ(Has(page, "data-doc-source="), available);
    EXPECT_EQ(Has(page, "This gateway does not serve its documents."), !available);
    EXPECT_EQ(Has(page, R"(name="write_agents_env")"), available);
    // The form itself stays in both cases; only the option to write the agents file depends on the
    // setting.
    EXPECT_TRUE(Has(page, "data-runner-key-form"));
  }
}

}  // namespace
}  // namespace gw::dashboard
