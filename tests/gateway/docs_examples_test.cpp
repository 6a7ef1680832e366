// The examples of the user documents, run, so that the documents cannot drift
// from the gateway:
// - every intent example (a ```json block under an "Answer: ..." or
//   "Invalid: ..." line) of the intent reference and the agent instructions is
//   sent, in document order, to the whole gateway in front of a fake GitHub
//   holding the test-repository template, and must get the HTTP status,
//   decision, stage, next action and reason that its line states;
// - every other ```json block there is an evidence answer and must be one in
//   the gateway's own key order;
// - every ```yaml block of the policy documents is read by the policy decoder:
//   one under an "Invalid: `text`" line must fail with that text, any other
//   must load, and the path tables after it must be judged as they say.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "core/policy.hpp"
#include "core/types.hpp"
#include "github/adapter.hpp"
#include "template_repo_fixture.hpp"

namespace gw::gateway::docs_examples_test {
namespace {

using e2e::Answer;
using e2e::ReadSourceFile;
using e2e::TemplateRepoTest;
using Json = nlohmann::json;

constexpr std::string_view kGuide = "docs/public/githubrepo/";

// The stand-in values of the examples, as the intent reference names them.
constexpr std::string_view kHeadStandIn = "7e3a9b1c5d2f4e6a8b0c1d3e5f7a9b2c4d6e8f01";
constexpr std::string_view kOlderStandIn = "2b5d8f1a4c7e0b3d6f9a2c5e8b1d4f7a0c3e6b92";
constexpr std::string_view kParentHeadStandIn = "9c1e4a7d0b3f6c9e2a5d8b1f4c7a0e3d6b9f2c58";
const std::regex kParentNumberStandIn(R"("parent_pr_number": 7\b)");

struct Block {
  std::string where;  // file:line of the opening fence
  std::string above;  // the line just above the fence
  std::string body;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The fenced blocks of one language, with the line above each and the lines
// after each up to the next fence or heading (for the path tables).
struct FencedBlock : Block {
  std::vector<std::string> after;
};

std::vector<FencedBlock> FencedBlocks(const std::string& file, std::string_view lang) {
  auto lines = Lines(ReadSourceFile(file));
  EXPECT_FALSE(lines.empty()) << file << " is missing or empty";
  std::vector<FencedBlock> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("```", 0) != 0) continue;
    const bool wanted = lines[i] == "```" + std::string(lang);
    FencedBlock b;
    b.where = file + ":" + std::to_string(i + 1);
    b.above = i > 0 ? lines[i - 1] : "";
    size_t j = i + 1;
    for (; j < lines.size() && lines[j] != "```"; ++j) b.body += lines[j] + "\n";
    EXPECT_LT(j, lines.size()) << b.where << ": unclosed fence";
    for (size_t k = j + 1; k < lines.size() && lines[k].rfind("```", 0) != 0 && lines[k].rfind("#", 0) != 0; ++k) {
      b.after.push_back(lines[k]);
    }
    if (wanted) blocks.push_back(std::move(b));
    i = j;
  }
  return blocks;
}

// What the line above an intent example says of its answer.
struct Expected {
  bool invalid = false;
  std::string idempotency_key;
  int status = 0;
  std::string decision;
  std::string stage;        // empty: the answer has none
  std::string next_action;  // empty: not stated
  std::optional<std::string> reason;
};

std::optional<Expected> ParseAnswerLine(const std::string& line) {
  static const std::regex kLine(
      R"re(^(Answer|Invalid)(?: with X-Idempotency-Key `([^`]+)`)?: HTTP (\d{3}), "(\w+)"(?: at "(\w+)")?(?:, next action "(\w+)")?(?:, reason `([^`]*)`)?\.$)re");
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return std::nullopt;
  Expected e;
  e.invalid = m[1] == "Invalid";
  e.idempotency_key = m[2];
  e.status = std::stoi(m[3]);
  e.decision = m[4];
  e.stage = m[5];
  e.next_action = m[6];
  if (m[7].matched) e.reason = m[7];
  return e;
}

bool IsAnswerLine(const std::string& line) { return line.rfind("Answer", 0) == 0 || line.rfind("Invalid", 0) == 0; }

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class DocsExamplesTest : public TemplateRepoTest {
 protected:
  DocsExamplesTest() { extra_env_["ENABLE_WRITE_SET_MATERIALIZATION"] = "1"; }

  // The example's stand-ins replaced by what the agent would have read.
  std::string Real(std::string text) const {
    text = ReplaceAll(std::move(text), kHeadStandIn, head_);
    text = ReplaceAll(std::move(text), kOlderStandIn, seed_);
    text = ReplaceAll(std::move(text), kParentHeadStandIn, write_set_head_);
    return std::regex_replace(text, kParentNumberStandIn, "\"parent_pr_number\": " + std::to_string(write_set_pr_));
  }

  // Sends every intent example of one document in order; returns how many.
  int RunIntentExamples(const std::string& file) {
    int sent = 0;
    for (const auto& block : FencedBlocks(file, "json")) {
      SCOPED_TRACE(block.where);
      Json doc = Json::parse(block.body, nullptr, false);
      EXPECT_FALSE(doc.is_discarded()) << "not JSON:\n" << block.body;
      if (doc.is_discarded()) continue;
      if (!IsAnswerLine(block.above)) {
        EXPECT_FALSE(doc.contains("operation"))
            << "an intent example needs an \"Answer:\" or \"Invalid:\" line above it";
        CheckEvidenceExample(block.body);
        continue;
      }
      auto expected = ParseAnswerLine(block.above);
      EXPECT_TRUE(expected) << "unreadable answer line: " << block.above;
      if (!expected) continue;
      Check(*expected, Submit(Json::parse(Real(block.body)), "<token>", expected->idempotency_key));
      ++sent;
    }
    return sent;
  }

  void Check(const Expected& e, const Answer& a) {
    const Json& ev = a.body;
    EXPECT_EQ(a.status, e.status) << a.raw;
    EXPECT_EQ(ev.value("decision", ""), e.decision) << a.raw;
    EXPECT_EQ(ev.value("reject_stage", ""), e.stage) << a.raw;
    if (!e.next_action.empty()) {
      EXPECT_EQ(ev.value("required_next_action", ""), e.next_action) << a.raw;
    }
    if (e.reason) {
      EXPECT_EQ(ev.value("reason", ""), Real(*e.reason)) << a.raw;
    }
    if (e.invalid) {
      EXPECT_EQ(e.stage, "core_validation") << "an invalid example is one the gateway refuses while reading it";
      EXPECT_TRUE(e.reason) << "an invalid example shows the text it is refused with";
    }
    if (ev.value("decision", "") == "Admitted" && ev.contains("record_id")) {  // a materialized write set
      write_set_pr_ = ev.value("pull_request_number", int64_t{0});
      write_set_head_ = ev.value("head_sha", "");
    }
  }

  // An answer shown in a document reads back into the record and is written
  // again with the same keys in the same order.
  static void CheckEvidenceExample(const std::string& text) {
    auto evidence = core::EvidenceResultFromJSON(text);
    ASSERT_TRUE(evidence) << evidence.error().Message();
    EXPECT_EQ(e2e::InKeyOrder(core::ToJSON(*evidence)), e2e::InKeyOrder(text));
  }

  int64_t write_set_pr_ = 0;
  std::string write_set_head_;
};

TEST_F(DocsExamplesTest, IntentReferenceExamplesGetTheAnswersTheyShow) {
  EXPECT_GE(RunIntentExamples(std::string(kGuide) + "08-intent-json-reference.md"), 1);
  EXPECT_GT(write_set_pr_, 0) << "the follow-up examples need the write set's pull request";
}

TEST_F(DocsExamplesTest, AgentInstructionExamplesGetTheAnswersTheyShow) {
  EXPECT_GE(RunIntentExamples(std::string(kGuide) + "06-agent-instructions.md"), 1);
}

// The submission answers of the troubleshooting guide, produced by the
// gateway: each answer must have a row in its table whose first cell gives the
// HTTP status, and where shown the decision, the stage and the reason ("..."
// standing for any text), like `409 "Conflict" at "stage", "reason ..."`.
struct TroubleshootingRow {
  int status = 0;
  std::string decision, stage;
  std::optional<std::regex> reason;
  std::string cell;
};

std::vector<TroubleshootingRow> TroubleshootingRows() {
  std::vector<TroubleshootingRow> rows;
  static const std::regex kCell(R"re(^\| (\d{3})(?: "(\w+)")?(?: at "(\w+)")?(?:,? "(.*)")? \|)re");
  for (const auto& line : Lines(ReadSourceFile(std::string(kGuide) + "14-troubleshooting.md"))) {
    std::smatch m;
    if (!std::regex_search(line, m, kCell)) continue;
    TroubleshootingRow row;
    row.status = std::stoi(m[1]);
    row.decision = m[2];
    row.stage = m[3];
    row.cell = line.substr(0, line.find(" | ", 2));
    if (m[4].matched) {
      std::string pattern;
      std::string text = m[4];
      for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "...") == 0) {
          pattern += ".*";
          i += 2;
        } else if (std::string_view("\\^$.|?*+()[]{}").find(text[i]) != std::string_view::npos) {
          pattern += std::string("\\") + text[i];
        } else {
          pattern += text[i];
        }
      }
      row.reason = std::regex(pattern);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whether a row of the guide describes this answer (reason: the evidence's
// reason, or the body of a plain-text answer).
bool HasTroubleshootingRow(const std::vector<TroubleshootingRow>& rows, int status, const std::string& decision,
                           const std::string& stage, const std::string& reason) {
  for (const auto& row : rows) {
    if (row.status != status) continue;
    if (!row.decision.empty() && row.decision != decision) continue;
    if (!row.stage.empty() && row.stage != stage) continue;
    if (row.reason && !std::regex_match(reason, *row.reason)) continue;
    if (row.stage.empty() && !row.reason) continue;  // too vague to count
    return true;
  }
  return false;
}

TEST_F(DocsExamplesTest, TroubleshootingNamesTheRealRefusals) {
  const auto rows = TroubleshootingRows();
  ASSERT_GE(rows.size(), 10u);
  int checked = 0;
  auto expect_row = [&](const char* what, const Answer& a) {
    SCOPED_TRACE(what);
    ++checked;
    EXPECT_TRUE(HasTroubleshootingRow(rows, a.status, a.body.value("decision", ""), a.body.value("reject_stage", ""),
                                      a.body.value("reason", "")))
        << "14-troubleshooting.md has no row for this answer:\n"
        << a.raw;
  };
  auto b64 = [](const std::string& text) { return gocompat::EncodeBase64Std(text); };
  auto write = [&](const std::string& path, const std::string& content, const std::string& snapshot) {
    return Json{{"operation", "write"},    {"target_repo", std::string(e2e::kTemplateRepo)},
                {"target_branch", "main"}, {"snapshot_hash", snapshot},
                {"file_path", path},       {"source_state", "absent"},
                {"payload", b64(content)}};
  };
  auto change = [&](const std::string& path, const std::string& content, const std::string& blob = "") {
    Json c = {{"file_path", path}, {"source_state", blob.empty() ? "absent" : "present"}, {"payload", b64(content)}};
    if (!blob.empty()) c["read_blob_sha"] = blob;
    return c;
  };
  auto follow_up = [&](int64_t pr, const std::string& head, Json changes) {
    return Json{{"operation", "update_gateway_pr_write_set"},
                {"target_repo", std::string(e2e::kTemplateRepo)},
                {"parent_pr_number", pr},
                {"expected_parent_head_commit", head},
                {"changes", std::move(changes)}};
  };

  expect_row("content of a write", Submit(write("config/bad.yaml", "a: [\n", head_)));
  Json bad_set = {{"operation", "write_set"},
                  {"target_repo", std::string(e2e::kTemplateRepo)},
                  {"target_branch", "main"},
                  {"snapshot_hash", head_},
                  {"changes", Json::array({change("config/bad.json", "{"), change("config/ok.yaml", "ok: 1\n")})}};
  expect_row("content of a write set", Submit(bad_set));
  Json scan = write("config/scan.yaml", "ok: 1\n", head_);
  scan["agent_message"] = "Use ghp_abcdefghijklmnopqrstuvwxyz0123456789 for tests.";
  expect_row("the agent message's safety scan", Submit(scan));

  Json good_set = {
      {"operation", "write_set"},
      {"target_repo", std::string(e2e::kTemplateRepo)},
      {"target_branch", "main"},
      {"snapshot_hash", head_},
      {"changes", Json::array({change("config/ws.yaml", "ws: 1\n"), change("config/ws2.yaml", "ws: 2\n")})}};
  Answer admitted = Submit(good_set);
  ASSERT_EQ(admitted.body.value("decision", ""), "Admitted") << admitted.raw;
  const int64_t pr = admitted.body.value("pull_request_number", int64_t{0});
  const std::string blob = fakes::FakeGitHub::BlobSHA("ws: 1\n");
  // A follow-up changes one of its files: the write set sent again is not reused.
  Answer rewritten =
      Submit(follow_up(pr, admitted.body.value("head_sha", ""),
                       Json::array({change("config/ws2.yaml", "ws: 9\n", fakes::FakeGitHub::BlobSHA("ws: 2\n"))})));
  ASSERT_EQ(rewritten.body.value("decision", ""), "Admitted") << rewritten.raw;
  const std::string pr_head = rewritten.body.value("head_sha", "");
  expect_row("the same write set after a follow-up changed its pull request", Submit(good_set));

  expect_row("content of a follow-up",
             Submit(follow_up(pr, pr_head, Json::array({change("config/ws.yaml", "a: [\n", blob)}))));
  expect_row("a follow-up outside the policy",
             Submit(follow_up(pr, pr_head, Json::array({change("src/outside.c", "int x;\n")}))));
  Json outside_set = good_set;
  outside_set["changes"] = Json::array({change("config/ok.yaml", "ok: 1\n"), change("src/outside.c", "int x;\n")});
  expect_row("a write set outside the policy", Submit(outside_set));
  expect_row("a snapshot that is not a commit",
             Submit(write("config/nowhere.yaml", "n: 1\n", "0000000000000000000000000000000000000000")));
  // The target branch is gone by the time its head is read again.
  fake_.InjectFaultNext(fakes::Route::GetRef, fakes::Fault{.status = 404, .body = R"({"message":"Not Found"})"});
  Answer gone = Submit(write("config/gone.yaml", "g: 1\n", head_));
  EXPECT_EQ(gone.body.value("required_next_action", ""), "re_read_target_branch") << gone.raw;
  expect_row("a target branch GitHub does not have", gone);
  // GitHub gives no verdict: the first row of the table, whatever the stage.
  fake_.InjectFaultNext(fakes::Route::GetContents, fakes::Fault{.status = 503});
  Answer outage = Submit(write("config/outage.yaml", "o: 1\n", head_));
  ++checked;
  EXPECT_EQ(outage.body.value("required_next_action", ""), "retry_after_backoff") << outage.raw;
  EXPECT_TRUE(outage.body.value("retryable", false)) << outage.raw;
  const std::string guide = ReadSourceFile(std::string(kGuide) + "14-troubleshooting.md");
  const size_t submissions = guide.find("## Submissions");
  const size_t first_row = guide.find("\n|---|---|---|\n", submissions);
  ASSERT_NE(first_row, std::string::npos);
  EXPECT_EQ(guide.compare(first_row + 15, 35, "| any answer with `retryable` true "), 0)
      << guide.substr(first_row + 15, 80);
  // GitHub refuses the pull request once the write set's branch is made.
  fake_.InjectFaultNext(fakes::Route::CreatePull,
                        fakes::Fault{.status = 403, .body = R"({"message":"Resource not accessible by integration"})"});
  Json refused_pr = good_set;
  refused_pr["changes"] = Json::array({change("config/pr.yaml", "pr: 1\n")});
  Answer partial = Submit(refused_pr);
  EXPECT_EQ(partial.body.value("request_status", ""), "partial_error") << partial.raw;
  expect_row("a write set whose pull request GitHub refused", partial);
  expect_row("a follow-up on no pull request",
             Submit(follow_up(pr + 100, pr_head, Json::array({change("config/ws.yaml", "ws: 3\n", blob)}))));
  fake_.SetBranch(e2e::kTemplateRepo, "feature", head_);
  const int64_t foreign = fake_.OpenPull(e2e::kTemplateRepo, "feature", "main", "By hand", "Not the gateway's.");
  expect_row("a follow-up on a pull request the gateway did not open",
             Submit(follow_up(foreign, head_, Json::array({change("config/ws.yaml", "ws: 3\n")}))));

  const std::string moved = fake_.CommitFiles(e2e::kTemplateRepo, "main", {{"CHANGELOG.md", std::string("Moved.\n")}});
  expect_row("a follow-up after its base moved",
             Submit(follow_up(pr, pr_head, Json::array({change("config/ws.yaml", "ws: 3\n", blob)}))));
  fake_.SetPullState(e2e::kTemplateRepo, pr, "closed");
  expect_row("a follow-up on a closed pull request",
             Submit(follow_up(pr, pr_head, Json::array({change("config/ws.yaml", "ws: 4\n", blob)}))));
  Json rebuilt_set = good_set;
  rebuilt_set["snapshot_hash"] = moved;
  expect_row("the same change after its pull request was closed", Submit(rebuilt_set));

  const std::string bad_policy = fake_.CommitFiles(
      e2e::kTemplateRepo, "main", {{".github/corvane.yaml", std::string("allowed_paths:\n  - \"config/[\"\n")}});
  expect_row("a policy pattern that does not parse", Submit(write("config/p.yaml", "p: 1\n", bad_policy)));

  auto get = client_->Get("/api/v1/submit");
  ASSERT_TRUE(get);
  ++checked;
  std::string body = get->body.substr(0, get->body.find('\n'));
  EXPECT_TRUE(HasTroubleshootingRow(rows, get->status, "", "", body)) << get->status << " " << get->body;
  EXPECT_EQ(checked, 18);
}

// A policy document's examples: each loads (or fails as it says), and the path
// table after a loaded one is judged as written: "admitted", or "refused",
// with the reason when the cell goes on with ": `reason`".
void CheckPolicyExamples(const std::string& file) {
  int read = 0;
  for (const auto& block : FencedBlocks(file, "yaml")) {
    SCOPED_TRACE(block.where);
    ++read;
    auto policy = github::GitHubAdapter::ParsePolicyDocument(block.body);
    static const std::regex kInvalid(R"(^Invalid: `([^`]+)`$)");
    std::smatch m;
    if (std::regex_match(block.above, m, kInvalid)) {
      ASSERT_FALSE(policy) << "loads, but the document says it fails";
      EXPECT_EQ(policy.error().Message(), m[1].str());
      continue;
    }
    ASSERT_TRUE(policy) << policy.error().Message();
    static const std::regex kRow(R"(^\| `([^`]+)` \| (admitted|refused)(?:: `([^`]+)`)?[^|]*\|$)");
    for (const auto& line : block.after) {
      if (!std::regex_match(line, m, kRow)) continue;
      core::StructuredIntent intent;
      intent.file_path = m[1];
      auto result = core::Evaluate(intent, *policy);
      SCOPED_TRACE(line);
      EXPECT_EQ(result.decision == core::Decision::kAdmitted, m[2] == "admitted") << result.reason;
      if (m[3].matched) {
        EXPECT_EQ(result.reason, m[3].str());
      }
    }
  }
  EXPECT_GE(read, 1) << file << " has no policy example";
}

TEST(DocsPolicyExamplesTest, PolicyDocumentExamplesLoadOrFailAsShown) {
  CheckPolicyExamples(std::string(kGuide) + "07-policy-yaml.md");
  CheckPolicyExamples("docs/public/test-repo-template/docs/policy-explained.md");
}

TEST(DocsPolicyExamplesTest, TemplatePolicyIsTheOneItsGuideExplains) {
  auto shipped =
      github::GitHubAdapter::ParsePolicyDocument(ReadSourceFile("docs/public/test-repo-template/.github/corvane.yaml"));
  ASSERT_TRUE(shipped) << shipped.error().Message();
  auto explained = FencedBlocks("docs/public/test-repo-template/docs/policy-explained.md", "yaml");
  ASSERT_FALSE(explained.empty());
  auto shown = github::GitHubAdapter::ParsePolicyDocument(explained.front().body);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(*shipped, *shown);
}

}  // namespace
}  // namespace gw::gateway::docs_examples_test
