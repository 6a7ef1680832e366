/*
 * Pins the Markdown evidence card, first as two whole texts and then rule by rule. Each rendering
 * test fills an EvidenceResult, an optional materialization reference and an intent, and passes
 * them to RenderMarkdownEvidenceCard, which picks a pull request body, a write-set card or the
 * generic card from decision and operation. Other tests call the parts directly: the nine check
 * statuses, the warning and focus lists, and the pull request value. The tests share constants and
 * small builders but no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "evidence/internal/blocks.hpp"
#include "evidence/render.hpp"
#include "support/builders.hpp"

namespace gw::evidence::card_test {
namespace {

// The two commit ids use different digits, so a wrong row is plain to see in a failed comparison:
// twos are the snapshot, ones are the head.
const std::string kSnapshot = "2222222222222222222222222222222222222222";
const std::string kHead = "1111111111111111111111111111111111111111";
const std::string kHelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

// Fields not set here come from the shared builder's defaults. The golden cards spell those
// defaults out (octo/demo, main, docs/a.md, write), so changing the builder changes what these
// tests must expect.
core::StructuredIntent SingleWrite() {
  return gw::testing::WriteIntent({.snapshot = kSnapshot, .read_blob_sha = std::string(40, '3')});
}

// Tells whether the part occurs, not where. Tests that care about position put the neighbouring
// line, heading or blank line into the part they search for.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Blocked at the policy stage: the checks before it read PASS, policy scope reads FAIL and the
// later ones NOT RUN. Idempotency still reads PASS although it is listed after checks that did not
// run.
TEST(GenericCard, GoldenBlockedSingleWrite) {
  core::EvidenceResult ev;
  ev.intent_id = "0123456789abcdef0123456789abcdef";
  // The blanks around the id must be gone in the card, which shows `req-42`.
  ev.request_id = " req-42 ";
  ev.decision = core::Decision::kBlocked;
  ev.reject_stage = core::RejectStage::kPolicyScope;
  // The CR LF pair must become a single <br>. A raw line break would end the list item and let the
  // rest of the reason run loose in the card.
  ev.reason = "path \"infra/main.tf\" is not allowed by policy\r\nsee allowed_paths";
  ev.request_status = core::RequestStatus::kBlocked;
  ev.warnings = {"stale_read", "other_warning"};
  // Just one of the two warnings has a detail. The Warnings section shows that one with message
  // and severity and the other as a bare code, without listing `stale_read` twice.
  ev.warning_details = {{"stale_read", "Read state is stale", "low"}};
  ev.next_action = core::NextAction::kStopAndSurfaceToOperator;
  ev.policy_hash = "abc123";
  ev.base_sha = kSnapshot;
  ev.requested_effect_hash = "eeee";
  const auto intent = SingleWrite();
  // Computed rather than written out, so this test checks that the card carries the intent's hash,
  // not how the hash is made. The assertion stops the test before an empty optional would be
  // dereferenced below.
  const auto intent_hash = core::IntentHash(intent);
  ASSERT_TRUE(intent_hash.has_value());

  // Some rows disappear when they have no value, others stay. There is no replay row here because
  // no replay status is set, while Branch, Head commit and Integrity hash remain and read None.
  const std::string want =
      "# Velmora Evidence Card\n"
      "\n"
      "## Human Summary\n"
      "- Decision: `Blocked`\n"
      "- Request status: `blocked`\n"
      "- Pull request: not created\n"
      "- Branch: None\n"
      "- Base snapshot: `2222222222222222222222222222222222222222`\n"
      "- Head commit: None\n"
      "- Reject stage: `policy_scope`\n"
      "- Reason: path \"infra/main.tf\" is not allowed by policy<br>see allowed_paths\n"
      "\n"
      "## Reviewer Focus\n"
      "- Read state is stale\n"
      "- `stale_read`\n"
      "- `other_warning`\n"
      "\n"
      "## Decision Details\n"
      "- Intent ID: `0123456789abcdef0123456789abcdef`\n"
      "- Request ID: `req-42`\n"
      "- Target repo: `octo/demo`\n"
      "- Target branch: `main`\n"
      "- Target path: `docs/a.md`\n"
      "- Operation: `write`\n"
      "- Required next action: `stop_and_surface_to_operator`\n"
      "- Retryable: `false`\n"
      "\n"
      "## Checks\n"
      "- Core validation: `PASS`\n"
      "- Repo allowlist: `PASS`\n"
      "- Path safety: `PASS`\n"
      "- Policy scope: `FAIL`\n"
      "- Content sanity: `NOT RUN`\n"
      "- Read-state validation: `NOT RUN`\n"
      "- Drift revalidation: `NOT RUN`\n"
      "- Idempotency: `PASS`\n"
      "- Materialization: `NOT RUN`\n"
      "\n"
      "## Warnings\n"
      "- `stale_read`: Read state is stale (`low`)\n"
      "- `other_warning`\n"
      "\n"
      "## Technical Evidence\n"
      "- Policy hash: `abc123`\n"
      "- Payload hash: `2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824`\n"
      "- Intent hash: `" +
      *intent_hash +
      "`\n"
      "- Integrity hash: None\n"
      "- Requested effect hash: `eeee`\n"
      "\n"
      "## Admission Record\n"
      "- Co-signed by: `Velmora`\n"
      "- Co-signing mode: `policy admission`\n"
      "- Note: not a cryptographic signature in V1\n"
      "\n"
      "## Boundaries\n"
      "- Does not prove semantic correctness\n"
      "- Does not replace human review\n"
      "- Does not merge automatically\n"
      "- Only creates reviewable pull requests\n"
      "\n"
      "## Links\n"
      "- None\n";
  // The empty reference carries no branch, head, number or link, which is why the summary reads
  // "not created" and the Links section has None.
  EXPECT_EQ(RenderMarkdownEvidenceCard({}, ev, intent), want);
}

// A reused result did not go through the middle checks again, so they read SKIPPED instead of NOT
// RUN, and so does materialization, although a pull request is present.
TEST(GenericCard, GoldenReplayedWithPullRequest) {
  core::EvidenceResult ev;
  ev.decision = core::Decision::kReused;
  ev.replay_status = " reused ";
  ev.reused_existing_pr = true;
  // An empty action name together with a true retry flag: the "Required next action" row is left
  // out, yet Retryable still reads `true`.
  ev.next_action = core::NextActionValue::FromStored("", true, std::nullopt);
  ev.integrity_hash = "ffff";
  // Number and link together give [#12](...), once in the summary and once under Links. The
  // result's own pull request fields stay unset, so both come from this reference.
  core::MaterializationRef ref{"velmora/x", kHead, 12, "https://github.com/octo/demo/pull/12"};
  auto intent = SingleWrite();
  // The card prints a declared payload hash trimmed and as it stands; even a word that is no hash
  // passes through. It is set before IntentHash runs, so the hash belongs to the very intent that
  // is rendered.
  intent.payload_hash = " declared ";
  const auto intent_hash = core::IntentHash(intent);
  ASSERT_TRUE(intent_hash.has_value());

  // The result has no base_sha here, so the Base snapshot row falls back to the intent's snapshot.
  // The missing request status reads `unknown`, and a missing request id reads "not provided"
  // where a missing intent id reads None.
  const std::string want =
      "# Velmora Evidence Card\n"
      "\n"
      "## Human Summary\n"
      "- Decision: `Reused`\n"
      "- Request status: `unknown`\n"
      "- Pull request: [#12](https://github.com/octo/demo/pull/12)\n"
      "- Branch: `velmora/x`\n"
      "- Base snapshot: `2222222222222222222222222222222222222222`\n"
      "- Head commit: `1111111111111111111111111111111111111111`\n"
      "\n"
      "## Reviewer Focus\n"
      "- None\n"
      "\n"
      "## Decision Details\n"
      "- Intent ID: None\n"
      "- Request ID: not provided\n"
      "- Target repo: `octo/demo`\n"
      "- Target branch: `main`\n"
      "- Target path: `docs/a.md`\n"
      "- Operation: `write`\n"
      "- Replay status: `reused`\n"
      "- Reused existing pull request: `true`\n"
      "- Retryable: `true`\n"
      "\n"
      "## Checks\n"
      "- Core validation: `PASS`\n"
      "- Repo allowlist: `PASS`\n"
      "- Path safety: `PASS`\n"
      "- Policy scope: `SKIPPED`\n"
      "- Content sanity: `SKIPPED`\n"
      "- Read-state validation: `SKIPPED`\n"
      "- Drift revalidation: `SKIPPED`\n"
      "- Idempotency: `PASS`\n"
      "- Materialization: `SKIPPED`\n"
      "\n"
      "## Warnings\n"
      "- None\n"
      "\n"
      "## Technical Evidence\n"
      "- Policy hash: None\n"
      "- Payload hash: `declared`\n"
      "- Intent hash: `" +
      *intent_hash +
      "`\n"
      "- Integrity hash: `ffff`\n"
      "- Requested effect hash: None\n"
      "\n"
      "## Admission Record\n"
      "- Co-signed by: `Velmora`\n"
      "- Co-signing mode: `policy admission`\n"
      "- Note: not a cryptographic signature in V1\n"
      "\n"
      "## Boundaries\n"
      "- Does not prove semantic correctness\n"
      "- Does not replace human review\n"
      "- Does not merge automatically\n"
      "- Only creates reviewable pull requests\n"
      "\n"
      "## Links\n"
      "- Pull request: [#12](https://github.com/octo/demo/pull/12)\n";
  EXPECT_EQ(RenderMarkdownEvidenceCard(ref, ev, intent), want);
}

// A blank decision is treated like an admission for a plain write, which gets the pull request
// body, but not for a follow-up, which gets the generic card with the decision `Unknown`.
TEST(Dispatch, BlankDecisionDependsOnOperation) {
  core::EvidenceResult blank;
  EXPECT_TRUE(RenderMarkdownEvidenceCard({}, blank, SingleWrite()).starts_with(std::string(kPRBodyStartMarker)));

  core::StructuredIntent follow_up;
  follow_up.operation = core::IntentOperation(core::Operation::kUpdateGatewayPRWriteSet);
  follow_up.target_repo = "octo/demo";
  const std::string card = RenderMarkdownEvidenceCard({}, blank, follow_up);
  EXPECT_TRUE(card.starts_with("# Velmora Evidence Card\n\n## Human Summary\n- Decision: `Unknown`\n"));
  EXPECT_TRUE(Has(card, "- Operation: `update_gateway_pr_write_set`\n"));
  // With no decision known the card cannot say that no pull request was made, hence "not
  // available" rather than the "not created" of a blocked result.
  EXPECT_TRUE(Has(card, "- Pull request: not available\n"));

  core::EvidenceResult blocked;
  blocked.decision = core::Decision::kBlocked;
  core::StructuredIntent ws;
  // The stored operation text is matched after trimming and without regard to case, so this still
  // selects the write-set card.
  ws.operation = core::IntentOperation(" Write_Set ");
  EXPECT_TRUE(RenderMarkdownEvidenceCard({}, blocked, ws).starts_with(std::string(kWriteSetCardTitle)));
  EXPECT_TRUE(RenderMarkdownEvidenceCard({}, blocked, SingleWrite()).starts_with(std::string(kEvidenceCardTitle)));
}

// Collects the nine statuses in the column order of the table below. Adding or moving a check here
// means changing each expected row with it. The table passes no reference, so its materialization
// column depends on the result alone.
std::vector<std::string> Statuses(const core::EvidenceResult& ev, const core::MaterializationRef& ref = {}) {
  std::vector<std::string> out;
  for (std::string_view s : {CoreValidationStatus(ev), RepoAllowlistStatus(ev), PathSafetyStatus(ev),
                             PolicyScopeStatus(ev), ContentSanityStatus(ev), ReadStateValidationStatus(ev),
                             DriftRevalidationStatus(ev), IdempotencyStatus(ev), MaterializationStatus(ref, ev)}) {
    out.emplace_back(s);
  }
  return out;
}

TEST(CheckStatuses, Table) {
  const std::string P = "PASS", F = "FAIL", N = "NOT RUN", S = "SKIPPED";
  struct Case {
    std::string name;
    core::EvidenceResult ev;
    std::vector<std::string> want;  // core, repo, path, policy, content, read, drift, idem, mat
  };
  // Goes through FromText instead of the enumerators so that a row can use a spelling no
  // enumerator has, as the last row does with "Policy_Scope".
  auto ev = [](const std::string& d, const std::string& s, std::string reason = "") {
    core::EvidenceResult e;
    e.decision = core::DecisionValue::FromText(std::move(d));
    e.reject_stage = core::RejectStageValue::FromText(std::move(s));
    e.reason = std::move(reason);
    return e;
  };
  // Takes the result by value, lets the callback change that copy and returns it, so a row can set
  // extra fields in place.
  auto with = [](core::EvidenceResult e, auto f) {
    f(e);
    return e;
  };
  // Neighbouring rows mostly differ in one input, which shows what drives a column. Under
  // core_validation the path column follows the reason text: "PATH TRAVERSAL", in capitals too,
  // gives FAIL, a payload hash reason PASS, another reason NOT RUN. At the read-state and
  // idempotency stages the failing check reads FAIL for a Conflict, but PASS for Blocked or Error.
  // A snapshot_drift stage reads NOT RUN for drift unless the fresh check flag is set.
  std::vector<Case> cases = {
      {"core path traversal",
       ev("Blocked", "core_validation", "invalid file path: PATH TRAVERSAL"),
       {F, N, F, N, N, N, N, N, N}},
      {"core payload hash",
       ev("Blocked", "core_validation", "invalid intent: payload_hash does not match payload"),
       {F, N, P, N, N, N, N, N, N}},
      {"core other",
       ev("Blocked", "core_validation", "invalid intent: target repo must use owner/repo format"),
       {F, N, N, N, N, N, N, N, N}},
      {"replay status",
       with(ev("Admitted", ""), [](auto& e) { e.replay_status = " REUSED "; }),
       {P, P, P, S, S, S, S, P, S}},
      {"decision reused", ev("Reused", ""), {P, P, P, S, S, S, S, P, S}},
      {"read-state conflict", ev("Conflict", "read_state_validation"), {P, P, P, P, P, F, N, P, N}},
      {"read-state blocked", ev("Blocked", "read_state_validation"), {P, P, P, P, P, P, N, P, N}},
      {"binding failure",
       with(ev("Error", "artifact_binding"), [](auto& e) { e.integrity_hash = "ab"; }),
       {P, P, P, N, N, N, P, P, F}},
      {"binding failure with policy",
       with(ev("Error", "artifact_binding"),
            [](auto& e) {
              // The integrity hash is what turns materialization into FAIL. The "binding without
              // hash" row has the same decision and stage and reads NOT RUN.
              e.integrity_hash = "ab";
              // A policy hash shows that the policy was reached: policy scope, content sanity and
              // read state change from NOT RUN to PASS compared with the row before.
              e.policy_hash = "pp";
            }),
       {P, P, P, P, P, P, P, P, F}},
      {"binding without hash", ev("Error", "artifact_binding"), {P, P, P, N, N, N, P, P, N}},
      {"admitted with head", with(ev("Admitted", ""), [](auto& e) { e.head_sha = "x"; }), {P, P, P, P, P, P, P, P, P}},
      {"admitted without ref", ev("Admitted", ""), {P, P, P, P, P, P, P, P, N}},
      {"undecided", ev("", ""), {N, N, N, N, N, N, N, N, N}},
      {"idempotency conflict", ev("Conflict", "idempotency"), {P, P, P, N, N, N, N, F, N}},
      {"idempotency error", ev("Error", "idempotency"), {P, P, P, N, N, N, N, P, N}},
      {"allowlist", ev("Blocked", "repo_allowlist"), {P, F, P, N, N, N, N, N, N}},
      {"drift", ev("Blocked", "drift_revalidation"), {P, P, P, P, P, P, F, P, N}},
      {"snapshot drift fresh",
       with(ev("Blocked", "snapshot_drift"), [](auto& e) { e.fresh_drift_check_performed = true; }),
       {P, P, P, P, P, P, P, P, N}},
      {"snapshot drift", ev("Blocked", "snapshot_drift"), {P, P, P, P, P, P, N, P, N}},
      {"content", ev("Blocked", "content_sanity"), {P, P, P, P, F, N, N, P, N}},
      {"stage compared exactly", ev("Blocked", "Policy_Scope"), {P, P, P, P, P, P, N, P, N}},
  };
  // The rows share one expectation, so the trace is what names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Statuses(c.ev), c.want);
  }
  // The reference alone counts as a materialization reference.
  EXPECT_EQ(MaterializationStatus({"", "", 3, ""}, ev("Admitted", "")), P);
}

// Number and link give a linked number, a number alone gives code text, and a link alone gives the
// text "link". With neither, the words depend on the decision.
TEST(PullRequestValue, Rules) {
  core::EvidenceResult none;
  none.decision = core::Decision::kBlocked;
  EXPECT_EQ(RenderPullRequestValue(5, "https://x/5", none), "[#5](https://x/5)");
  EXPECT_EQ(RenderPullRequestValue(5, "", none), "`#5`");
  EXPECT_EQ(RenderPullRequestValue(0, "https://x/5", none), "[link](https://x/5)");
  // A number below zero counts as no number, just like zero.
  EXPECT_EQ(RenderPullRequestValue(-1, "", none), "not created");
  // The link function gets no result to judge by, so with nothing to show it says None instead of
  // describing the outcome.
  EXPECT_EQ(RenderPullRequestLink(0, ""), "None");
  EXPECT_EQ(RenderPullRequestValue(0, "", core::EvidenceResult{}), "not available");

  core::EvidenceResult ev;
  ev.decision = core::Decision::kBlocked;
  // The link is set on the result and not in the reference. It must still reach both the summary
  // and the Links section, but it brings no branch with it.
  ev.pr_url = "https://x/9";
  const std::string card = RenderMarkdownEvidenceCard({}, ev, SingleWrite());
  EXPECT_TRUE(Has(card, "- Pull request: [link](https://x/9)\n- Branch: None\n"));
  EXPECT_TRUE(card.ends_with("## Links\n- Pull request: [link](https://x/9)\n"));
}

// At the artifact binding stage the integrity hash decides how the card reads: present means the
// change was admitted and then failed to materialize, absent means nothing was created.
TEST(GenericCard, MaterializationFailureAndPending) {
  core::EvidenceResult failed;
  failed.decision = core::Decision::kError;
  failed.reject_stage = core::RejectStage::kArtifactBinding;
  failed.integrity_hash = "ab";
  std::string card = RenderMarkdownEvidenceCard({}, failed, SingleWrite());
  EXPECT_TRUE(Has(card, "- Pull request: materialization failed\n"));
  EXPECT_TRUE(
      Has(card, "## Reviewer Focus\n- Materialization failed after admission; no pull request was created.\n\n"));
  EXPECT_TRUE(Has(card, "- Materialization: `FAIL`\n"));

  // A hash of blanks counts as missing. Nothing else in the result changes, so the two altered
  // rows follow from this field alone.
  failed.integrity_hash = " ";
  card = RenderMarkdownEvidenceCard({}, failed, SingleWrite());
  EXPECT_TRUE(Has(card, "- Pull request: not created\n"));
  EXPECT_TRUE(Has(card, "- Materialization: `NOT RUN`\n"));

  // Admitted but not yet on GitHub: rendered through the generic card for an
  // operation that does not get a pull-request body.
  core::EvidenceResult pending;
  pending.decision = core::Decision::kAdmitted;
  // The mixed-case status must still produce the "Admitted with warning" focus line. The blank
  // line in the expected part shows that it is the sole entry.
  pending.request_status = core::RequestStatusValue::FromText("Admitted_With_Warning");
  core::StructuredIntent other = SingleWrite();
  other.operation = core::IntentOperation(core::Operation::kUpdateGatewayPRWriteSet);
  card = RenderMarkdownEvidenceCard({}, pending, other);
  EXPECT_TRUE(Has(card, "- Pull request: Pending materialization\n"));
  EXPECT_TRUE(Has(card, "## Reviewer Focus\n- Admitted with warning\n\n"));
}

TEST(Lists, WarningLinesAndReviewerFocus) {
  core::EvidenceResult ev;
  // The detail has a code but no message, and the same code is also in the plain list. After
  // trimming they are one warning, so a single line comes out.
  ev.warning_details = {{" code_only ", "", ""}};
  ev.warnings = {"code_only"};
  EXPECT_EQ(WarningLines(ev), std::vector<std::string>{"`code_only`"});
  EXPECT_EQ(ReviewerFocusLines(ev), std::vector<std::string>{"`code_only`"});

  ev.warning_details.clear();
  // Plain codes are trimmed and the empty one is dropped. The warning list keeps both copies of
  // `twice`, while the reviewer focus shows the code once.
  ev.warnings = {"twice", " twice ", ""};
  EXPECT_EQ(WarningLines(ev), (std::vector<std::string>{"`twice`", "`twice`"}));
  EXPECT_EQ(ReviewerFocusLines(ev), std::vector<std::string>{"`twice`"});

  ev.warnings.clear();
  // Runs through the mixes of code, message and severity. Seven details give six warning lines,
  // because the last one is blank throughout. Severity stays out of the focus lines, so the detail
  // with nothing but "v" adds none there.
  ev.warning_details = {
      {"c", "m", "v"}, {"c", "m", ""}, {"c", "", "v"}, {"", "m\nx", "v"}, {"", "m", ""}, {"", "", "v"}, {"", " ", ""},
  };
  EXPECT_EQ(WarningLines(ev),
            (std::vector<std::string>{"`c`: m (`v`)", "`c`: m", "`c` (`v`)", "m<br>x (`v`)", "m", "`v`"}));
  // Details repeat in the warning list; focus lines do not.
  EXPECT_EQ(ReviewerFocusLines(ev), (std::vector<std::string>{"m", "`c`", "m<br>x"}));

  // Focus lines can also come from the status and the reject stage without a single warning. The
  // status line comes first, then the advice for the stage.
  core::EvidenceResult read_state;
  read_state.reject_stage = core::RejectStage::kReadStateValidation;
  read_state.request_status = core::RequestStatus::kAdmittedWithWarning;
  EXPECT_EQ(ReviewerFocusLines(read_state),
            (std::vector<std::string>{"Admitted with warning",
                                      "Read-state validation requires the target file to be re-read before retry."}));
}

TEST(GenericCard, ReasonStaysOnItsLine) {
  core::EvidenceResult ev;
  ev.decision = core::Decision::kBlocked;
  ev.reject_stage = core::RejectStage::kContentSanity;
  // Covers a CR LF pair and a lone CR: each becomes one <br>, and the outer blanks are removed.
  ev.reason = "  first\r\nsecond\rthird  ";
  EXPECT_TRUE(Has(RenderMarkdownEvidenceCard({}, ev, SingleWrite()), "- Reason: first<br>second<br>third\n\n"));
}

// Outside text in a card (path, reason, warning) must not carry our block markers
// or open an HTML comment verbatim.
TEST(ForgedMarkers, CardEscapesOutsideText) {
  // This is a complete end marker as the body renderer writes it. Path, repository, reason and
  // warning message below each carry a marker, since each is printed by its own row.
  const std::string forged = "<!-- corvane-pr-body:end -->";
  core::EvidenceResult ev;
  ev.decision = core::Decision::kBlocked;
  ev.reject_stage = core::RejectStage::kPolicyScope;
  ev.reason = "path \"a/" + forged + "\" is not allowed";
  ev.warning_details = {{"w", "see " + forged, ""}};
  auto intent = SingleWrite();
  intent.file_path = "a/" + forged;
  intent.target_repo = "octo/<!-- corvane-pr-body:start -->";
  const std::string card = RenderMarkdownEvidenceCard({}, ev, intent);
  // The generic card writes no HTML comments of its own, so a single "<!--" here must have come
  // from outside text. This also covers the warning and the repository, which have no expectation
  // of their own.
  EXPECT_EQ(card.find("<!--"), std::string::npos) << card;
  // Replacing the "<" is enough to break the comment opening; the closing "-->" stays as it was.
  EXPECT_TRUE(Has(card, "- Target path: `a/&lt;!-- corvane-pr-body:end -->`\n"));
  EXPECT_TRUE(Has(card, "- Reason: path \"a/&lt;!-- corvane-pr-body:end -->\" is not allowed\n"));

  // Such a card taken as a body has no block to be confused with: the block is appended.
  core::FollowUpPullRequestBodyUpdateRequest r;
  r.new_head_after = kHead;
  const std::string block = RenderFollowUpVisibilityBlock(r);
  // The card ends in one newline. The upsert trims it and joins the block after a blank line,
  // hence the substr that drops the last character.
  EXPECT_EQ(UpsertFollowUpVisibilityBlock(card, r), card.substr(0, card.size() - 1) + "\n\n" + block);
}

// The texts by which the GitHub side recognises our pull requests and evidence.
TEST(OwnershipTexts, DocumentsCarryTheRecognisedMarkers) {
  core::EvidenceResult admitted;
  admitted.decision = core::Decision::kAdmitted;
  const std::string body = RenderMarkdownEvidenceCard({"velmora/x", kHead, 1, ""}, admitted, SingleWrite());
  // Both documents are given the same head, one through the reference and one through
  // new_head_after, so the loop can expect the same commit row in each.
  core::FollowUpPullRequestBodyUpdateRequest r;
  r.new_head_after = kHead;
  for (const std::string& doc : {body, RenderFollowUpVisibilityBlock(r)}) {
    EXPECT_TRUE(Has(doc, "Velmora"));
    EXPECT_TRUE(Has(doc, "Gateway Guard Result"));
    EXPECT_TRUE(Has(doc, "Guarded by Velmora v1.3"));
    EXPECT_TRUE(Has(doc, "| Applies to commit | `" + kHead + "` |"));
  }

  core::EvidenceResult blocked;
  blocked.decision = core::Decision::kBlocked;
  const std::string card = RenderMarkdownEvidenceCard({}, blocked, SingleWrite());
  EXPECT_TRUE(Has(card, "Velmora Evidence Card"));
  EXPECT_TRUE(Has(card, "Co-signed by: `Velmora`"));
  EXPECT_TRUE(Has(card, "`write`"));

  core::StructuredIntent ws;
  // A blocked write set has its own card. It must contain none of these headings, unlike the
  // blocked single write above, whose card carries the first of them.
  ws.operation = core::IntentOperation(core::Operation::kWriteSet);
  const std::string ws_card = RenderMarkdownEvidenceCard({}, blocked, ws);
  for (std::string_view heading : {"Velmora Evidence Card", "Velmora Admission:", "Gateway Guard Result"}) {
    EXPECT_FALSE(Has(ws_card, std::string(heading)));
  }
}

}  // namespace
}  // namespace gw::evidence::card_test
