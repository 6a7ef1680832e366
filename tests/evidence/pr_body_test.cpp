/*
 * Pins the pull request body, the marked block that frames it, and the way a follow-up write swaps
 * that block inside an existing body. One golden test spells the body out; GuardBlock, AgentBlock
 * and FollowUpBlockWant assemble the other expected blocks from plain text, without the renderer's
 * help. The upsert tests use the rendered follow-up block as their expected value, so its wording
 * is checked in the FollowUpBlock test and they check just placement and spacing. The last test
 * sends the markers themselves through the agent message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/outcome_enums.hpp"
#include "evidence/internal/blocks.hpp"
#include "evidence/render.hpp"
#include "support/builders.hpp"

namespace gw::evidence::pr_body_test {
namespace {

const std::string kHead = "1111111111111111111111111111111111111111";
const std::string kSnapshot = "2222222222222222222222222222222222222222";
// In FollowUp() kHead is the parent commit and this is the new one, so the commit row shows which
// of the two was taken.
const std::string kNewHead = "3333333333333333333333333333333333333333";

// Ends with an empty line, and AgentBlock begins with another. With a message the body therefore
// has two empty lines here; without one the end marker follows after a single empty line.
const std::string kWarning =
    "> [!WARNING]\n"
    "> This block records an admission for the commit shown above. If the head of this pull request changed "
    "after this write, the guard result may not describe the current head. Review the current diff and GitHub "
    "checks before merging. It does not prove semantic correctness, CI success, security safety or future PR "
    "state.\n"
    "\n";

// The values go in as given, so callers add the backticks themselves. That is how a missing commit
// can be expected as plain None.
std::string GuardBlock(const std::string& decision, const std::string& status, const std::string& commit) {
  return "### Gateway Guard Result\n"
         "\n"
         "| Field | Value |\n"
         "| :--- | :--- |\n"
         "| Decision | " +
         decision +
         " |\n"
         "| Request status | " +
         status +
         " |\n"
         "| Applies to commit | " +
         commit +
         " |\n"
         "| Agent GitHub write access | Not required |\n"
         "| Policy details | Not published in PR body |\n"
         "\n" +
         kWarning;
}

// Expects text that is already escaped. Escaping it here would repeat the renderer's work and
// could hide a mistake in it.
std::string AgentBlock(const std::string& escaped_message) {
  return "\n"
         "### Agent Message\n"
         "\n"
         "> [!IMPORTANT]\n"
         "> The agent submitted this message. Review the diff before trusting the explanation it gives.\n"
         "\n"
         "<pre><code>" +
         escaped_message +
         "</code></pre>\n"
         "\n";
}

core::StructuredIntent SingleWrite() { return gw::testing::WriteIntent({.snapshot = kSnapshot}); }

TEST(PRBody, GoldenAdmittedSingleWrite) {
  core::MaterializationRef ref{"velmora/abc", kHead, 7, "https://github.com/octo/demo/pull/7"};
  core::EvidenceResult ev;
  ev.decision = core::Decision::kAdmitted;
  ev.request_status = core::RequestStatus::kAdmitted;
  auto intent = SingleWrite();
  // The outer blanks are trimmed and the inner line break is kept. The five characters <, >, &, '
  // and " must all be escaped, the quotes as &#39; and &#34;, because the message sits in raw
  // HTML.
  intent.agent_message = "  Fix the <b> tag & 'quote' \"dq\"\nsecond line  ";

  const std::string want =
      "<!-- corvane-pr-body:start -->\n"
      "# Guarded by Velmora v1.3\n"
      "\n"
      "### Gateway Guard Result\n"
      "\n"
      "| Field | Value |\n"
      "| :--- | :--- |\n"
      "| Decision | `Admitted` |\n"
      "| Request status | `created_pull_request` |\n"
      "| Applies to commit | `1111111111111111111111111111111111111111` |\n"
      "| Agent GitHub write access | Not required |\n"
      "| Policy details | Not published in PR body |\n"
      "\n"
      "> [!WARNING]\n"
      "> This block records an admission for the commit shown above. If the head of this pull request changed "
      "after this write, the guard result may not describe the current head. Review the current diff and GitHub "
      "checks before merging. It does not prove semantic correctness, CI success, security safety or future PR "
      "state.\n"
      "\n"
      "\n"
      "### Agent Message\n"
      "\n"
      "> [!IMPORTANT]\n"
      "> The agent submitted this message. Review the diff before trusting the explanation it gives.\n"
      "\n"
      "<pre><code>Fix the &lt;b&gt; tag &amp; &#39;quote&#39; &#34;dq&#34;\nsecond line</code></pre>\n"
      "\n"
      "<!-- corvane-pr-body:end -->";
  // The dispatching function and the direct one must return the same text. Note that the body ends
  // at the marker, with no newline after it.
  EXPECT_EQ(RenderMarkdownEvidenceCard(ref, ev, intent), want);
  EXPECT_EQ(RenderGatewayPRBody(ref, ev, intent), want);
}

TEST(PRBody, FixedTextLengths) {
  // The notice line is 93 characters; the warning line about 310.
  EXPECT_EQ(std::string("> The agent submitted this message. Review the diff before trusting the explanation it gives.")
                .size(),
            93u);
  // Takes off the heading line and the two closing newlines, so the count includes the leading ">
  // ". The tolerance accepts 295 to 325 characters.
  const size_t warning_line = kWarning.size() - std::string("> [!WARNING]\n").size() - 2;
  EXPECT_NEAR(static_cast<double>(warning_line), 310.0, 15.0);
}

// An admitted decision turns a blank, admitted or admitted_with_warning status into
// created_pull_request. The decision is matched without regard to case or outer blanks. Other
// statuses pass through trimmed, and a blank one without an admission reads unknown.
TEST(PRBody, RequestStatusShown) {
  struct Case {
    std::string decision, status, want;
  } cases[] = {
      {"Admitted", "admitted_with_warning", "created_pull_request"},
      {"Admitted", "admitted", "created_pull_request"},
      {"Admitted", "", "created_pull_request"},
      {" admitted ", " admitted ", "created_pull_request"},
      {"Admitted", "Admitted", "Admitted"},  // status words compared exactly
      {"Admitted", "reused", "reused"},
      {"Reused", "", "unknown"},
      {"Reused", " reused ", "reused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision + "/" + c.status);
    EXPECT_EQ(GatewayPRBodyRequestStatus(c.decision, c.status), c.want);
  }
}

TEST(PRBody, RowsForDecisionStatusAndCommit) {
  core::EvidenceResult reused;
  reused.decision = core::Decision::kAdmitted;
  reused.request_status = core::RequestStatus::kReused;
  EXPECT_NE(RenderGatewayPRBody({}, reused, SingleWrite()).find("| Request status | `reused` |\n"), std::string::npos);

  // Blank decision and status: shown as admitted and as a created pull request.
  core::EvidenceResult blank;
  const std::string body = RenderMarkdownEvidenceCard({}, blank, SingleWrite());
  EXPECT_NE(body.find("| Decision | `Admitted` |\n| Request status | `created_pull_request` |\n"), std::string::npos);
  // No reference, no head: the snapshot the agent read.
  EXPECT_NE(body.find("| Applies to commit | `" + kSnapshot + "` |\n"), std::string::npos);

  // The intent has a snapshot as well, so this shows that the result's head is preferred to it.
  core::EvidenceResult with_head;
  with_head.head_sha = kHead;
  EXPECT_NE(RenderGatewayPRBody({}, with_head, SingleWrite()).find("| Applies to commit | `" + kHead + "` |"),
            std::string::npos);

  auto no_snapshot = SingleWrite();
  // Blanks count as no snapshot. With no head either, the row shows None without backticks.
  no_snapshot.snapshot_hash = "  ";
  EXPECT_NE(RenderGatewayPRBody({}, blank, no_snapshot).find("| Applies to commit | None |\n"), std::string::npos);
}

// A message of nothing but whitespace removes the whole agent section, including its heading, its
// notice and its leading empty line.
TEST(PRBody, BlankAgentMessageLeavesEndMarkerAfterWarning) {
  auto intent = SingleWrite();
  intent.agent_message = " \n\t ";
  core::EvidenceResult ev;
  ev.decision = core::Decision::kAdmitted;
  const std::string want = "<!-- corvane-pr-body:start -->\n# Guarded by Velmora v1.3\n\n" +
                           GuardBlock("`Admitted`", "`created_pull_request`", "`" + kSnapshot + "`") +
                           "<!-- corvane-pr-body:end -->";
  EXPECT_EQ(RenderGatewayPRBody({}, ev, intent), want);
}

// An admitted write set gets the same body as a single write, even when the reference has neither
// a number nor a link. The decision is matched in lower case but printed as it was stored.
TEST(PRBody, WriteSetAdmittedGetsTheBody) {
  core::StructuredIntent ws;
  ws.operation = core::IntentOperation(core::Operation::kWriteSet);
  ws.target_repo = "octo/demo";
  ws.snapshot_hash = kSnapshot;
  core::EvidenceResult ev;
  ev.decision = core::DecisionValue::FromText("admitted");  // any case
  ev.request_status = core::RequestStatus::kAdmitted;
  const std::string body = RenderMarkdownEvidenceCard({"velmora/ws", kHead, 0, ""}, ev, ws);
  EXPECT_TRUE(body.starts_with(std::string(kPRBodyStartMarker)));
  EXPECT_NE(body.find("| Decision | `admitted` |"), std::string::npos);
  EXPECT_NE(body.find("| Applies to commit | `" + kHead + "` |"), std::string::npos);
}

// Decision and request status are left unset so that the block has to supply its defaults. Tests
// receive their own copy and can change it freely.
core::FollowUpPullRequestBodyUpdateRequest FollowUp() {
  core::FollowUpPullRequestBodyUpdateRequest r;
  r.target_repo = "octo/demo";
  r.pull_request_number = 9;
  r.branch_name = "velmora/ws";
  r.base_branch = "main";
  r.parent_head_before = kHead;
  r.new_head_after = kNewHead;
  r.required_next_action = core::NextAction::kReviewUpdatedPullRequest;
  r.agent_message = "Follow-up <fix>";
  return r;
}

// The default arguments describe the block for an unchanged FollowUp(). An empty agent argument
// stands for a block without the message section.
std::string FollowUpBlockWant(const std::string& decision = "`Admitted`",
                              const std::string& status = "`followup_completed`",
                              const std::string& commit = "`" + kNewHead + "`",
                              const std::string& agent = AgentBlock("Follow-up &lt;fix&gt;")) {
  return "<!-- corvane-pr-body:start -->\n# Guarded by Velmora v1.3\n\n" + GuardBlock(decision, status, commit) +
         agent + "<!-- corvane-pr-body:end -->";
}

TEST(FollowUpBlock, GoldenAndDefaults) {
  EXPECT_EQ(RenderFollowUpVisibilityBlock(FollowUp()), FollowUpBlockWant());

  auto r = FollowUp();
  r.decision = core::Decision::kAdmitted;
  r.request_status = core::RequestStatus::kAdmitted;  // shown unchanged: no created_pull_request rule
  // The parent head is still set at this point. The expected None shows that the block does not
  // fall back to a commit from before the write.
  r.new_head_after = "";
  r.agent_message = "";
  EXPECT_EQ(RenderFollowUpVisibilityBlock(r), FollowUpBlockWant("`Admitted`", "`admitted`", "None", ""));
}

// With no block to replace, the new one goes at the end. Trailing whitespace of the old text
// shrinks to one empty line, and a body of whitespace alone counts as empty, so no gap is left
// before the block.
TEST(Upsert, IntoBodiesWithoutBlock) {
  const std::string block = RenderFollowUpVisibilityBlock(FollowUp());
  EXPECT_EQ(UpsertFollowUpVisibilityBlock("", FollowUp()), block);
  EXPECT_EQ(UpsertFollowUpVisibilityBlock(" \r\n\t ", FollowUp()), block);
  EXPECT_EQ(UpsertFollowUpVisibilityBlock("One line of text", FollowUp()), "One line of text\n\n" + block);
  EXPECT_EQ(UpsertFollowUpVisibilityBlock("Text\n\n\n \t", FollowUp()), "Text\n\n" + block);
}

TEST(Upsert, ReplacesCurrentBlockKeepingOuterText) {
  const std::string block = RenderFollowUpVisibilityBlock(FollowUp());
  // The uneven gaps around the old block must come out as one empty line on either side, while the
  // newline after the outro, away from the joint, is kept.
  const std::string body =
      "Intro text\n\n\n<!-- corvane-pr-body:start -->\nold content\n"
      "<!-- corvane-pr-body:end -->\n \nOutro text\n";
  EXPECT_EQ(UpsertFollowUpVisibilityBlock(body, FollowUp()), "Intro text\n\n" + block + "\n\nOutro text\n");

  // Only text after, only text before.
  EXPECT_EQ(
      UpsertFollowUpVisibilityBlock("<!-- corvane-pr-body:start -->x<!-- corvane-pr-body:end -->tail", FollowUp()),
      block + "\n\ntail");
  // Only a newline follows the block here. It is dropped, so the result ends exactly at the end
  // marker.
  EXPECT_EQ(
      UpsertFollowUpVisibilityBlock("head \n<!-- corvane-pr-body:start -->x<!-- corvane-pr-body:end -->\n", FollowUp()),
      "head\n\n" + block);
}

TEST(Upsert, OlderMarkersAndBothKinds) {
  const std::string block = RenderFollowUpVisibilityBlock(FollowUp());
  // An older block is found as well, and what replaces it carries the current markers.
  const std::string older = "Body\n<!-- corvane-followup:start -->\nold\n<!-- corvane-followup:end -->\nAfter";
  EXPECT_EQ(UpsertFollowUpVisibilityBlock(older, FollowUp()), "Body\n\n" + block + "\n\nAfter");

  // The current markers take precedence even though the older block comes first in the text. Just
  // one block is replaced and the older one stays untouched.
  const std::string both =
      "<!-- corvane-followup:start -->legacy<!-- corvane-followup:end -->\n"
      "<!-- corvane-pr-body:start -->current<!-- corvane-pr-body:end -->";
  EXPECT_EQ(UpsertFollowUpVisibilityBlock(both, FollowUp()),
            "<!-- corvane-followup:start -->legacy<!-- corvane-followup:end -->\n\n" + block);
}

// Without an end marker the block is taken to reach the end of the body. Another HTML comment does
// not stop it, so the text after that is lost too.
TEST(Upsert, StartWithoutEndDropsTheRest) {
  const std::string block = RenderFollowUpVisibilityBlock(FollowUp());
  EXPECT_EQ(
      UpsertFollowUpVisibilityBlock("Keep\n<!-- corvane-pr-body:start -->\nlost\n<!-- other -->\nlost too", FollowUp()),
      "Keep\n\n" + block);
}

TEST(Upsert, RepeatedUpsertIsStable) {
  core::EvidenceResult ev;
  ev.decision = core::Decision::kAdmitted;
  auto intent = SingleWrite();
  intent.agent_message = "first";
  // This body consists of one block and nothing else, so the upsert must return the bare follow-up
  // block. The second upsert shows that repeated writes add no empty lines.
  const std::string original = RenderGatewayPRBody({"velmora/ws", kHead, 9, ""}, ev, intent);
  const std::string once = UpsertFollowUpVisibilityBlock(original, FollowUp());
  EXPECT_EQ(once, RenderFollowUpVisibilityBlock(FollowUp()));
  EXPECT_EQ(UpsertFollowUpVisibilityBlock(once, FollowUp()), once);
}

TEST(ReplaceManagedBlock, ReportsWhetherStartWasFound) {
  // On a miss the text comes back unchanged, so the flag is what tells a caller that nothing was
  // replaced.
  auto miss = ReplaceManagedBlock("no markers", kPRBodyStartMarker, kPRBodyEndMarker, "B");
  EXPECT_FALSE(miss.found);
  EXPECT_EQ(miss.body, "no markers");
  auto hit = ReplaceManagedBlock("a <!-- corvane-pr-body:start --> z <!-- corvane-pr-body:end --> b",
                                 kPRBodyStartMarker, kPRBodyEndMarker, "B");
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.body, "a\n\nB\n\nb");
  // An end marker before the start marker is not the block's end.
  auto early = ReplaceManagedBlock("<!-- corvane-pr-body:end -->x<!-- corvane-pr-body:start -->y", kPRBodyStartMarker,
                                   kPRBodyEndMarker, "B");
  EXPECT_EQ(early.body, "<!-- corvane-pr-body:end -->x\n\nB");
}

TEST(ReplaceManagedFollowUpBlock, JoinRules) {
  // The two numbers are the start of the block and the position just past it: here 2 to 7 covers
  // "[old]". Whitespace alone on either side vanishes instead of becoming a gap.
  EXPECT_EQ(ReplaceManagedFollowUpBlock(" \n[old]\t\r\n", 2, 7, "B"), "B");
  EXPECT_EQ(ReplaceManagedFollowUpBlock("[old]\n\nafter", 0, 5, "B"), "B\n\nafter");
  EXPECT_EQ(ReplaceManagedFollowUpBlock("before\n[old]", 7, 12, "B"), "before\n\nB");
  // Text that touches the block directly is still set apart by an empty line on both sides.
  EXPECT_EQ(ReplaceManagedFollowUpBlock("before[old]after", 6, 11, "B"), "before\n\nB\n\nafter");
  // Only CR, LF, tab and blank are trimmed at the joints.
  EXPECT_EQ(ReplaceManagedFollowUpBlock("before\v[old]", 7, 12, "B"), "before\v\n\nB");
}

// Agent text that carries our markers must neither end the block early nor be
// taken for the block on the next upsert.
TEST(ForgedMarkers, AgentMessageCannotEndOrStartTheBlock) {
  // Holds the current end and start markers and the older end marker, so it tries to close the
  // block early, open a second one and close one of the older kind.
  const std::string forged =
      "innocent\n<!-- corvane-pr-body:end -->\nINJECTED TAIL\n<!-- corvane-pr-body:start -->"
      "\n<!-- corvane-followup:end -->";
  core::EvidenceResult ev;
  ev.decision = core::Decision::kAdmitted;
  auto intent = SingleWrite();
  intent.agent_message = forged;
  const std::string body = RenderGatewayPRBody({"velmora/ws", kHead, 9, ""}, ev, intent);

  // Exactly one real frame, at the very start and end.
  EXPECT_TRUE(body.starts_with(std::string(kPRBodyStartMarker)));
  EXPECT_TRUE(body.ends_with(std::string(kPRBodyEndMarker)));
  // The search starts at 1 to skip the real start marker at 0. The next check finds the first end
  // marker at the very end of the body, so there is no other.
  EXPECT_EQ(body.find(kPRBodyStartMarker, 1), std::string::npos);
  EXPECT_EQ(body.find(kPRBodyEndMarker), body.size() - kPRBodyEndMarker.size());
  EXPECT_EQ(body.find(kLegacyFollowUpEndMarker), std::string::npos);
  EXPECT_NE(body.find("&lt;!-- corvane-pr-body:end --&gt;"), std::string::npos);

  // The follow-up replaces the whole original block: nothing of the agent's text is left.
  const std::string updated = UpsertFollowUpVisibilityBlock(body, FollowUp());
  // Had the forged end marker been taken as the real one, the text after it would still follow the
  // new block.
  EXPECT_EQ(updated, RenderFollowUpVisibilityBlock(FollowUp()));
  EXPECT_EQ(updated.find("INJECTED TAIL"), std::string::npos);

  // A follow-up whose own message forges markers is just as contained.
  auto r = FollowUp();
  r.agent_message = forged;
  const std::string again = UpsertFollowUpVisibilityBlock(updated, r);
  EXPECT_EQ(again, RenderFollowUpVisibilityBlock(r));
  // Replacing the block that holds the forged message must again leave nothing of it behind.
  EXPECT_EQ(UpsertFollowUpVisibilityBlock(again, FollowUp()), RenderFollowUpVisibilityBlock(FollowUp()));
}

}  // namespace
}  // namespace gw::evidence::pr_body_test
