/*
 * Pins the Markdown card for a multi-file intent that created no repository impact. Two tests
 * compare the whole card, one with the reference left empty and one with it filled, and the others
 * look for single rows and lines where blank or hostile values matter. A shared helper builds the
 * intent, and tests that need other values change their own copy. Most go through the general card
 * renderer, which picks the card from the evidence and the intent; one calls the write-set
 * renderer directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/outcome_enums.hpp"
#include "evidence/internal/blocks.hpp"
#include "evidence/render.hpp"

namespace gw::evidence::write_set_card_test {
namespace {

// Each hash repeats a different digit, so a value printed in the wrong field shows up in the
// comparison. All are longer than twelve characters, which lets the tests tell the shortened form
// from the full one.
const std::string kSnapshot = "2222222222222222222222222222222222222222";
const std::string kHead = "1111111111111111111111111111111111111111";
const std::string kBlob = "4444444444444444444444444444444444444444";

// Returns a fresh intent with one present file that has a read blob and one absent file that has
// none, so both forms of the last table column are covered.
core::StructuredIntent WriteSet() {
  core::StructuredIntent i;
  i.target_repo = "octo/demo";
  i.target_branch = "main";
  i.snapshot_hash = kSnapshot;
  i.operation = core::IntentOperation(core::Operation::kWriteSet);
  // Given out of path order.
  i.changes = {
      {"src/b.txt", "present", kBlob, {"two"}},
      {"docs/a|b.md", "absent", "", {"one"}},
  };
  return i;
}

TEST(WriteSetCard, GoldenBlockedPolicyScope) {
  core::EvidenceResult ev;
  ev.intent_id = "abc";
  ev.decision = core::Decision::kBlocked;
  // The surrounding spaces are deliberate: the card is expected to show the stage trimmed, inside
  // a code span.
  ev.reject_stage = core::RejectStageValue::FromText(" policy_scope ");
  // The line break must come out as "<br>", or the reason would spill out of its single summary
  // line; the quotes stay as they are.
  ev.reason = "path \"src/b.txt\" is blocked\nby policy";
  ev.requested_effect_hash = "rrr";
  ev.policy_hash = "ppp";

  // Rows are sorted by path, so the change listed second becomes row 1. The pipe in its path is
  // escaped even inside the code span, because a bare one would split the table cell. The payload
  // hash is the SHA-256 of the content: "one" gives the value starting 7692c3ad. An absent file
  // with no read blob shows "-".
  const std::string want =
      "# Velmora Evidence: MULTI-FILE INTENT\n"
      "\n"
      "Velmora evaluated a multi-file `write_set` intent and created no repository impact.\n"
      "\n"
      "## Summary\n"
      "\n"
      "**Intent class:** Multi-file intent\n"
      "**Operation:** `write_set`\n"
      "**Decision:** Blocked\n"
      "**Files in intent:** 2\n"
      "**Materialization:** no repository impact created\n"
      "**Base snapshot:** `222222222222...`\n"
      "**Reject stage:** `policy_scope`\n"
      "\n"
      "**Reason:** path \"src/b.txt\" is blocked<br>by policy\n"
      "\n"
      "## Reviewer responsibility\n"
      "\n"
      "Velmora reports that this grouped intent was not materialized and that human review is still required "
      "before any equivalent change is applied by another path.\n"
      "\n"
      "<details>\n"
      "<summary>File details</summary>\n"
      "\n"
      "| # | Path | Source state | Payload hash | Read blob |\n"
      "|---|------|--------------|--------------|-----------|\n"
      "| 1 | `docs/a\\|b.md` | `absent` | `sha256:7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed` | "
      "- |\n"
      "| 2 | `src/b.txt` | `present` | `sha256:3fc4ccfe745870e2c0d99f71f30ff0656c8dedd41cc1d7d3d376b0dbe685e2f3` | "
      "`4444444444444444444444444444444444444444` |\n"
      "\n"
      "</details>\n"
      "\n"
      "<details>\n"
      "<summary>Technical audit evidence</summary>\n"
      "\n"
      "- **Intent ID**: `abc`\n"
      "- **Target repo**: `octo/demo`\n"
      "- **Base branch**: `main`\n"
      "- **Gateway branch**: None\n"
      "- **Head commit**: None\n"
      "- **Requested effect hash**: `rrr`\n"
      "- **Artifact binding hash**: None\n"
      "- **Policy hash**: `ppp`\n"
      "- **Created by**: `Velmora`\n"
      "- **Materialization**: no repository impact created\n"
      "\n"
      "</details>\n";
  // The empty first argument carries no branch or head commit, so the audit list prints None for
  // both and the summary has no head line.
  EXPECT_EQ(RenderMarkdownEvidenceCard({}, ev, WriteSet()), want);
}

TEST(WriteSetCard, GoldenWithoutChangesWithHeadAndBranch) {
  core::EvidenceResult ev;
  // This head and the branch below must not appear in the card: the values in the reference passed
  // to the renderer come first.
  ev.head_sha = "ignored-because-ref-wins";
  ev.created_branch = "velmora/old";
  // The intent has no snapshot hash, so this value fills the base snapshot line; at three
  // characters it is shown without the dots.
  ev.base_sha = "abc";
  // Appears in the card as the artifact binding hash.
  ev.integrity_hash = "iii";
  core::StructuredIntent intent;
  intent.operation = core::IntentOperation(core::Operation::kWriteSet);
  // Called directly: a blank decision would otherwise get the pull-request body.
  const std::string want =
      "# Velmora Evidence: MULTI-FILE INTENT\n"
      "\n"
      "Velmora evaluated a multi-file `write_set` intent and created no repository impact.\n"
      "\n"
      "## Summary\n"
      "\n"
      "**Intent class:** Multi-file intent\n"
      "**Operation:** `write_set`\n"
      "**Decision:** Unknown\n"
      "**Files in intent:** 0\n"
      "**Materialization:** no repository impact created\n"
      "**Base snapshot:** `abc`\n"
      "**Head commit:** `111111111111...`\n"
      "\n"
      "## Reviewer responsibility\n"
      "\n"
      "Velmora reports that this grouped intent was not materialized and that human review is still required "
      "before any equivalent change is applied by another path.\n"
      "\n"
      "<details>\n"
      "<summary>File details</summary>\n"
      "\n"
      "| # | Path | Source state | Payload hash | Read blob |\n"
      "|---|------|--------------|--------------|-----------|\n"
      "\n"
      "</details>\n"
      "\n"
      "<details>\n"
      "<summary>Technical audit evidence</summary>\n"
      "\n"
      "- **Intent ID**: None\n"
      "- **Target repo**: None\n"
      "- **Base branch**: None\n"
      "- **Gateway branch**: `velmora/new`\n"
      "- **Head commit**: `1111111111111111111111111111111111111111`\n"
      "- **Requested effect hash**: None\n"
      "- **Artifact binding hash**: `iii`\n"
      "- **Policy hash**: None\n"
      "- **Created by**: `Velmora`\n"
      "- **Materialization**: no repository impact created\n"
      "\n"
      "</details>\n";
  // The head commit is shortened in the summary but printed in full in the audit list. With no
  // changes the file table keeps its heading and has no rows, and the count reads 0.
  EXPECT_EQ(RenderWriteSetMarkdownEvidenceCard({"velmora/new", kHead, 0, ""}, ev, intent), want);
}

TEST(WriteSetCard, CellsAndSummaryValues) {
  core::EvidenceResult ev;
  // A conflict gets the same card as a blocked decision.
  ev.decision = core::Decision::kConflict;
  auto intent = WriteSet();
  // The evidence has no base commit either, so nothing is left to fall back on and the summary
  // must say "not available".
  intent.snapshot_hash = "";
  // The first change has an empty payload, which still gets a hash: e3b0c442... is the SHA-256 of
  // zero bytes. The second has a newline in its path, which would break the table row if printed
  // raw.
  intent.changes = {{"a`b.txt", "", "", {}}, {"c\nd", "present", kBlob, {"x"}}};
  const std::string card = RenderMarkdownEvidenceCard({}, ev, intent);
  // Empty source state: two backticks; backtick in the path: a wider fence.
  EXPECT_NE(
      card.find(
          "| 1 | ``a`b.txt`` | `` | `sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855` | - |\n"),
      std::string::npos)
      << card;
  EXPECT_NE(card.find("| 2 | `c<br>d` | `present` |"), std::string::npos);
  EXPECT_NE(card.find("**Base snapshot:** not available\n"), std::string::npos);
  // The colon inside the bold marks matches only the summary style. The audit list writes the
  // colon after them and still has a head commit entry, so a looser search would find that one.
  EXPECT_EQ(card.find("**Head commit:**"), std::string::npos);
  EXPECT_EQ(card.find("**Reject stage:**"), std::string::npos);
  EXPECT_EQ(card.find("**Reason:**"), std::string::npos);
}

// The marker is planted in both the reason and a path, since each reaches the card through its own
// line.
TEST(WriteSetCard, ForgedMarkerInPathIsNeutralized) {
  core::EvidenceResult ev;
  ev.decision = core::Decision::kBlocked;
  ev.reason = "bad path <!-- corvane-pr-body:end -->";
  auto intent = WriteSet();
  intent.changes = {{"x/<!-- corvane-pr-body:end -->", "absent", "", {"p"}}};
  const std::string card = RenderMarkdownEvidenceCard({}, ev, intent);
  // Stricter than searching for the marker itself: no comment opener of any kind may remain in the
  // card.
  EXPECT_EQ(card.find("<!--"), std::string::npos) << card;
  // Only the "<" is replaced; the closing "-->" stays, as it has no effect without an opener.
  EXPECT_NE(card.find("| 1 | `x/&lt;!-- corvane-pr-body:end -->` |"), std::string::npos);
}

}  // namespace
}  // namespace gw::evidence::write_set_card_test
