// One fault table across the three roads (single write, write set, follow-up), wired
// as start-up wires them (GitHub adapter, SQLite store) against the fake GitHub: every
// write step and the reads between them under each kind of fault. The same fault gives
// the same answer class on every road: GitHub gave no verdict, so the answer is
// retryable and the next identical submission converges; GitHub refused outright, so
// the answer is final and asks for an operator. One pull request per requested
// effect, and no stored record claims less than GitHub holds.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/validator.hpp"
#include "support/gateway_stack.hpp"

namespace gw::gateway::outcome_faults_test {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using fakes::Route;
using Json = nlohmann::json;

constexpr std::string_view kRepo = fakes::kStackRepo;

enum class Road { kWrite, kWriteSet, kFollowUp };
constexpr std::string_view RoadName(Road r) {
  switch (r) {
    case Road::kWrite:
      return "write";
    case Road::kWriteSet:
      return "write_set";
    case Road::kFollowUp:
      return "follow-up";
  }
  return "";
}

// The road's name, in test listings.
void PrintTo(Road r, std::ostream* os) { *os << RoadName(r); }

enum class FaultKind {
  k5xxBefore,
  k5xxAfter,
  kDropAfter,
  kStall,
  k403Permission,
  k403SecondaryLimit,
  k429,
  k401Expired,
  k422,
  kDisconnect,
  k2xxEmptyObject,
  k2xxString,
  k404BaseBranch,
  kDiskFullAfterImpact,
  k422HeadInvalid,
  k403AbuseDetection,
  k403LimitSpentNoBody,
  k307OnAWrite,
};

// What a fault is to the gateway, and so which answer class it gets.
enum class Expect {
  kNoVerdict,    // retryable; the next identical submission converges
  kVerdict,      // final, for an operator
  kAgentsToFix,  // final, the agent's: the target branch is not there to write on
  kStoreFull,    // the effect is on GitHub and its record cannot be written
};

// The path a POST step is sent to, for a redirect back to it; none for other steps.
std::optional<std::string> PostPath(Route route) {
  static const std::pair<Route, std::string_view> kPosts[] = {
      {Route::CreateBlob, "/git/blobs"}, {Route::CreateTree, "/git/trees"}, {Route::CreateCommit, "/git/commits"},
      {Route::CreateRef, "/git/refs"},   {Route::CreatePull, "/pulls"},
  };
  for (const auto& [r, path] : kPosts) {
    if (r == route) return "/repos/" + std::string(kRepo) + std::string(path);
  }
  return std::nullopt;
}

struct FaultRow {
  FaultKind kind;
  const char* name;
  Expect expect;
  // Only at this step (the fault means what it says there); else at every step.
  std::optional<Route> only = std::nullopt;
  // Only at the steps that POST (a redirect of a write back to where it was sent).
  bool posts_only = false;
};
constexpr FaultRow kFaults[] = {
    {FaultKind::k5xxBefore, "5xx before", Expect::kNoVerdict},
    {FaultKind::k5xxAfter, "5xx after", Expect::kNoVerdict},
    {FaultKind::kDropAfter, "answer dropped after", Expect::kNoVerdict},
    {FaultKind::kStall, "stall past the call limit", Expect::kNoVerdict},
    {FaultKind::k403Permission, "403 permission", Expect::kVerdict},
    {FaultKind::k403SecondaryLimit, "403 secondary rate limit", Expect::kNoVerdict},
    {FaultKind::k429, "429", Expect::kNoVerdict},
    {FaultKind::k401Expired, "401 expired credential", Expect::kNoVerdict},
    {FaultKind::k422, "422 validation", Expect::kVerdict},
    {FaultKind::kDisconnect, "client disconnect", Expect::kNoVerdict},
    {FaultKind::k2xxEmptyObject, "2xx {}", Expect::kNoVerdict},
    {FaultKind::k2xxString, "2xx string", Expect::kNoVerdict},
    {FaultKind::k404BaseBranch, "404 base branch", Expect::kAgentsToFix, Route::GetRef},
    {FaultKind::kDiskFullAfterImpact, "disk full after impact", Expect::kStoreFull},
    {FaultKind::k422HeadInvalid, "422 head invalid", Expect::kNoVerdict, Route::CreatePull},
    {FaultKind::k403AbuseDetection, "403 abuse detection", Expect::kNoVerdict},
    {FaultKind::k403LimitSpentNoBody, "403 x-ratelimit-remaining 0, no body", Expect::kNoVerdict},
    // Followed as GitHub asks: the write is sent again to the same host.
    {FaultKind::k307OnAWrite, "307 on a write", Expect::kNoVerdict, std::nullopt, true},
};

bool IsRateLimit(FaultKind kind) {
  return kind == FaultKind::k403SecondaryLimit || kind == FaultKind::k429 || kind == FaultKind::k403AbuseDetection ||
         kind == FaultKind::k403LimitSpentNoBody;
}

Fault MakeFault(FaultKind kind, std::function<void()> cancel, const fakes::GatewayStack& stack, Route route) {
  auto body = [](std::string_view message) { return Json{{"message", message}}.dump(); };
  switch (kind) {
    case FaultKind::k5xxBefore:
      return Fault{.status = 503};
    case FaultKind::k5xxAfter:
      return Fault{.status = 502, .after_effect = true};
    case FaultKind::kDropAfter:
      return Fault{.after_effect = true, .drop = true};
    case FaultKind::kStall:
      return Fault{.delay = 500ms, .after_effect = true};
    case FaultKind::k403Permission:
      return Fault{.status = 403, .body = body("Resource not accessible by integration")};
    case FaultKind::k403SecondaryLimit:
      return Fault{.status = 403, .body = body("You have exceeded a secondary rate limit. Please wait a few minutes.")};
    case FaultKind::k429:
      return Fault{.status = 429, .body = body("API rate limit exceeded")};
    case FaultKind::k401Expired:
      return Fault{.status = 401, .body = body("Bad credentials")};
    case FaultKind::k422:
      return Fault{.status = 422, .body = body("Validation Failed")};
    case FaultKind::kDisconnect:
      return Fault{.delay = 200ms, .after_effect = true, .before_answer = std::move(cancel)};
    // GitHub did the call and answered what cannot be read.
    case FaultKind::k2xxEmptyObject:
      return Fault{.status = 200, .body = "{}", .after_effect = true};
    case FaultKind::k2xxString:
      return Fault{.status = 200, .body = R"("ok")", .after_effect = true};
    case FaultKind::k404BaseBranch:
      return Fault{.status = 404, .body = body("Not Found")};
    case FaultKind::kDiskFullAfterImpact:
      // The disk fills once this call is done: every record written later fails.
      return Fault{.after_effect = true, .before_answer = [&stack] { stack.SetDiskFull(true); }};
    case FaultKind::k422HeadInvalid:
      // While a new branch propagates, GitHub refuses a pull request on it for a while.
      return Fault{
          .status = 422,
          .body = Json{{"message", "Validation Failed"},
                       {"errors", Json::array({{{"resource", "PullRequest"}, {"field", "head"}, {"code", "invalid"}}})},
                       {"documentation_url", "https://docs.github.com/rest/pulls/pulls#create-a-pull-request"}}
                      .dump()};
    case FaultKind::k403AbuseDetection:
      return fakes::github_answers::AbuseDetected();
    case FaultKind::k403LimitSpentNoBody:
      return fakes::github_answers::PrimaryLimitWithoutBody(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count() +
          30);
    case FaultKind::k307OnAWrite:
      return fakes::github_answers::Redirect(307, stack.fake.BaseURL() + PostPath(route).value_or(""));
  }
  return {};
}

struct StepRow {
  Route route;
  const char* name;
};
// The installation steps, the admission reads, then the write steps; for a
// follow-up the parent pull request's reads first and the ref update and body edit.
const std::vector<StepRow> kCommonSteps = {
    {Route::GetInstallation, "installation"},
    {Route::CreateInstallationToken, "token"},
    {Route::GetContents, "policy load"},
    {Route::GetCommit, "snapshot commit"},
    {Route::GetTree, "path state"},
    {Route::GetRef, "drift re-read"},
    {Route::CreateBlob, "blob"},
    {Route::CreateTree, "tree"},
    {Route::CreateCommit, "commit"},
};
std::vector<StepRow> StepsOf(Road road) {
  std::vector<StepRow> steps = kCommonSteps;
  switch (road) {
    case Road::kWrite:
    case Road::kWriteSet:
      steps.push_back({Route::CreateRef, "branch"});
      steps.push_back({Route::CreatePull, "pull request"});
      // The confirmation's read of the pull request just made.
      steps.push_back({Route::GetPull, "pull request read"});
      break;
    case Road::kFollowUp:
      steps.insert(steps.begin() + 2, {Route::GetPull, "parent pull request"});
      steps.push_back({Route::UpdateRef, "ref update"});
      steps.push_back({Route::UpdatePull, "body edit"});
      break;
  }
  return steps;
}

// How an answer reads, in the classes every road shares.
enum class Class { kDone, kRetry, kOperator, kConflict, kAgent, kOther };
constexpr std::string_view ClassName(Class c) {
  switch (c) {
    case Class::kDone:
      return "done";
    case Class::kRetry:
      return "retry";
    case Class::kOperator:
      return "operator";
    case Class::kConflict:
      return "conflict";
    case Class::kAgent:
      return "agent";
    case Class::kOther:
      return "other";
  }
  return "";
}
Class ClassOf(const core::EvidenceResult& e) {
  if (e.decision == core::Decision::kAdmitted || e.decision == core::Decision::kReused) return Class::kDone;
  if (e.next_action.Text() == "retry_after_backoff" && e.next_action.Retryable() == true &&
      e.next_action.NeedsPerson() == false)
    return Class::kRetry;
  if (e.next_action.Text() == "stop_and_surface_to_operator" && e.next_action.Retryable() == false &&
      e.next_action.NeedsPerson() == true)
    return Class::kOperator;
  if (e.decision == core::Decision::kConflict && e.next_action.NeedsPerson() == false) return Class::kConflict;
  // Final, and the agent's to act on: a next action with both flags false.
  if (!e.next_action.Text().empty() && e.next_action.Retryable() == false && e.next_action.NeedsPerson() == false)
    return Class::kAgent;
  return Class::kOther;
}
std::string Describe(const core::EvidenceResult& e) {
  return fmt::format("{} {} [{}] retryable={} human={} ({})", e.decision.Text(), e.reject_stage.Text(),
                     e.next_action.Text(), e.next_action.Retryable().value_or(false),
                     e.next_action.NeedsPerson().value_or(false), e.reason);
}

// One stack per case, so that no case sees another's state.
struct World {
  fakes::GatewayStack stack;
  fakes::FakeGitHub& fake = stack.fake;
  const std::string& head = stack.head;
  const std::shared_ptr<app::IntentService>& service = stack.service;
  // As the submit middleware hands a runner key on: follow-ups are fingerprinted.
  Context ctx = fakes::GatewayStack::RunnerContext();
  int64_t parent_pr = 0;
  std::string parent_head, parent_branch;

  World() { EXPECT_EQ(stack.SetUpError(), ""); }

  std::string WriteBody() const {
    return R"({"operation":"write","target_repo":")" + std::string(kRepo) +
           R"(","target_branch":"main","snapshot_hash":")" + head + R"(","file_path":"docs/new.md",)" +
           R"("source_state":"absent","payload":")" + gocompat::EncodeBase64Std("page\n") + R"("})";
  }
  std::string WriteSetBody(std::string_view prefix) const {
    Json changes = Json::array();
    for (std::string_view file : {"a", "b"}) {
      changes.push_back({{"file_path", "docs/" + std::string(prefix) + "-" + std::string(file) + ".md"},
                         {"source_state", "absent"},
                         {"payload", gocompat::EncodeBase64Std("page " + std::string(file) + "\n")}});
    }
    return Json{{"operation", "write_set"},
                {"target_repo", std::string(kRepo)},
                {"target_branch", "main"},
                {"snapshot_hash", head},
                {"changes", changes}}
        .dump();
  }
  std::string FollowUpBody() const {
    return Json{{"operation", "update_gateway_pr_write_set"},
                {"target_repo", std::string(kRepo)},
                {"parent_pr_number", parent_pr},
                {"expected_parent_head_commit", parent_head},
                {"changes", Json::array({{{"file_path", "docs/follow.md"},
                                          {"source_state", "absent"},
                                          {"payload", gocompat::EncodeBase64Std("follow\n")}}})},
                {"agent_message", "second pass"}}
        .dump();
  }
  // The write set a follow-up updates, made before any fault.
  bool OpenParent() {
    auto opened = service->SubmitIntentWithKey(ctx, WriteSetBody("parent"), "");
    EXPECT_EQ(opened.decision, core::Decision::kAdmitted) << Describe(opened);
    parent_pr = opened.pull_request_number;
    parent_head = opened.head_sha;
    parent_branch = opened.created_branch;
    return parent_pr > 0;
  }

  std::vector<fakes::PullInfo> PullsWhere(const std::function<bool(const fakes::PullInfo&)>& pick) const {
    std::vector<fakes::PullInfo> out;
    for (auto& pr : fake.Pulls(kRepo)) {
      if (pick(pr)) out.push_back(pr);
    }
    return out;
  }
  // The commits on the parent's branch above the write set's own head.
  size_t CommitsAboveParent() const { return stack.CommitsAbove(parent_branch, parent_head).size(); }
};

struct Tally {
  int cases = 0, unreached = 0, same_class = 0, pulls = 0, retries = 0, operator_answers = 0;
};

// The pull requests of the effect a case submits, and whether the road holds what it
// should once it converged.
struct Effect {
  std::function<size_t()> pulls;
  std::function<void()> check_records;  // no stored record claims less than GitHub holds
};

Effect EffectOf(World& w, Road road, const std::string& body) {
  switch (road) {
    case Road::kWrite:
      return {[&w] {
                return w.PullsWhere([](const fakes::PullInfo& pr) { return pr.title == "Velmora: update docs/new.md"; })
                    .size();
              },
              [] {}};
    case Road::kWriteSet: {
      const std::string effect = core::RequestedEffectHash(*core::ParseAndValidate(body));
      const std::string branch = fakes::GatewayStack::WriteSetBranchOf(body);
      return {[&w, branch] { return w.stack.PullsOf(branch).size(); },
              [&w, effect, branch] {
                auto r = w.stack.RecordOfEffect(effect);
                if (!r || !w.fake.BranchHead(kRepo, branch)) return;
                EXPECT_NE(r->materialization_status, core::MaterializationStatus::kFailedBeforeImpact);
                EXPECT_EQ(r->created_branch, branch);
              }};
    }
    case Road::kFollowUp:
      // One pull request (the parent's) and at most one commit of the follow-up on it.
      return {[&w] { return w.PullsWhere([&](const fakes::PullInfo& pr) { return pr.number == w.parent_pr; }).size(); },
              [&w] { EXPECT_LE(w.CommitsAboveParent(), 1u); }};
  }
  return {};
}

// One road per test, so that the roads run side by side; each holds every fault to
// the answer class the fault gets on every road.
class OutcomeFaults : public ::testing::TestWithParam<Road> {};

TEST_P(OutcomeFaults, TheSameFaultGetsTheSameAnswerClassOnEveryRoad) {
  const Road road = GetParam();
  // For each fault, the first-answer classes seen.
  std::map<std::string, std::set<std::string>> classes;
  Tally t;
  {
    for (const StepRow& step : StepsOf(road)) {
      for (const FaultRow& fault : kFaults) {
        if (fault.only && *fault.only != step.route) continue;
        if (fault.posts_only && !PostPath(step.route)) continue;
        SCOPED_TRACE(fmt::format("{}: {} under {}", RoadName(road), step.name, fault.name));
        World w;
        if (road == Road::kFollowUp && !w.OpenParent()) continue;
        const std::string body = road == Road::kWrite      ? w.WriteBody()
                                 : road == Road::kWriteSet ? w.WriteSetBody("ws")
                                                           : w.FollowUpBody();
        const std::string key = road == Road::kWrite ? "first-key" : "";
        const Effect effect = EffectOf(w, road, body);

        auto [ctx, cancel] = w.ctx.WithTimeout(60s).WithCancel();
        const size_t calls_before = w.fake.CallCount(step.route);
        w.fake.InjectFaultNext(step.route, MakeFault(fault.kind, cancel, w.stack, step.route));
        const core::EvidenceResult first = w.service->SubmitIntentWithKey(ctx, body, key);
        const bool reached = w.fake.CallCount(step.route) > calls_before;
        w.fake.ClearFaults();
        w.stack.SetDiskFull(false);
        if (!reached) {
          ++t.unreached;
          continue;
        }
        ++t.cases;
        const Class got = ClassOf(first);
        classes[fault.name].insert(std::string(ClassName(got)));
        EXPECT_LE(effect.pulls(), 1u);
        // A record that could not be written claims less than GitHub holds: the
        // answer says so instead.
        const bool records_hold = fault.expect != Expect::kStoreFull;
        if (records_hold) effect.check_records();

        // The flags say exactly whether a person is needed: where GitHub gave a verdict.
        const bool final_answer = fault.expect == Expect::kVerdict || fault.expect == Expect::kAgentsToFix;
        switch (fault.expect) {
          case Expect::kNoVerdict:
            EXPECT_TRUE(got == Class::kDone || got == Class::kRetry) << Describe(first);
            EXPECT_NE(first.next_action.NeedsPerson(), std::optional<bool>(true)) << Describe(first);
            if (got == Class::kRetry) ++t.retries;
            if (got == Class::kDone || got == Class::kRetry) ++t.same_class;
            break;
          case Expect::kVerdict:
          case Expect::kAgentsToFix: {
            // A refusal reached GitHub's verdict: final, for an operator; the ref update
            // refused because the branch moved is the follow-up's conflict. A target
            // branch that is not there is the agent's to read again, with both flags.
            const bool conflict_ok = road == Road::kFollowUp && step.route == Route::UpdateRef;
            const Class want =
                fault.expect == Expect::kAgentsToFix && road != Road::kFollowUp ? Class::kAgent : Class::kOperator;
            if (want == Class::kAgent) {
              EXPECT_EQ(first.next_action.Text(), "re_read_target_branch");
            }
            EXPECT_TRUE(got == want || (conflict_ok && got == Class::kConflict)) << Describe(first);
            if (got == want || (conflict_ok && got == Class::kConflict)) ++t.same_class;
            if (got == Class::kOperator) ++t.operator_answers;
            break;
          }
          case Expect::kStoreFull: {
            // GitHub holds the effect and no record says so: the same answer on both
            // roads that keep one, naming the pull request; a follow-up keeps none.
            const Class want = road == Road::kFollowUp ? Class::kDone : Class::kOperator;
            EXPECT_EQ(got, want) << Describe(first);
            if (want == Class::kOperator) {
              EXPECT_EQ(first.reject_stage, core::RejectStage::kPersistenceAfterImpact) << Describe(first);
              EXPECT_EQ(first.request_status, core::RequestStatus::kPersistenceAfterImpact);
              EXPECT_GT(first.pull_request_number, 0) << Describe(first);
            }
            if (got == want) ++t.same_class;
            if (got == Class::kOperator) ++t.operator_answers;
            break;
          }
        }

        // The next identical submission: it converges where GitHub gave no verdict,
        // and for a write set also once the refusal is gone (it takes its record
        // over). A single write's final record answers its key again; the same change
        // under a new key converges, on the one branch the first attempt may have
        // begun. A follow-up's refusal is remembered. Once the disk has room again, a
        // single write runs again and finds its pull request; a write set's record is
        // still pending, and is another request's until it is stale.
        // A rate limit holds every call while its wait lasts: the same submission is
        // answered as the limit was, without a call, until the wait has passed.
        if (IsRateLimit(fault.kind)) {
          const size_t seen = w.fake.TotalCalls();
          const core::EvidenceResult held = w.service->SubmitIntentWithKey(w.ctx, body, key);
          EXPECT_EQ(ClassOf(held), Class::kRetry) << Describe(held);
          EXPECT_EQ(w.fake.TotalCalls(), seen);
          w.stack.PassGitHubWaits();
        }
        const core::EvidenceResult next = w.service->SubmitIntentWithKey(w.ctx, body, key);
        EXPECT_LE(effect.pulls(), 1u);
        if (records_hold) effect.check_records();
        if (fault.expect == Expect::kStoreFull) {
          EXPECT_EQ(ClassOf(next), road == Road::kWriteSet ? Class::kRetry : Class::kDone) << Describe(next);
          if (road == Road::kWriteSet) {
            EXPECT_EQ(next.reject_stage, core::RejectStage::kInProgress);
          }
        } else if (!final_answer || road == Road::kWriteSet) {
          EXPECT_EQ(ClassOf(next), Class::kDone) << Describe(next);
        } else if (road == Road::kWrite) {
          EXPECT_EQ(ClassOf(next), ClassOf(first)) << Describe(next);
          const core::EvidenceResult fresh = w.service->SubmitIntentWithKey(w.ctx, body, "second-key");
          EXPECT_EQ(ClassOf(fresh), Class::kDone) << Describe(fresh);
          EXPECT_EQ(w.fake.Branches(kRepo).size(), 2u);
        } else {
          EXPECT_NE(ClassOf(next), Class::kDone) << Describe(next);
        }
        const size_t pulls = effect.pulls();
        EXPECT_LE(pulls, 1u);
        if (road != Road::kFollowUp) t.pulls += static_cast<int>(pulls);
        if (road == Road::kFollowUp && !final_answer) {
          EXPECT_EQ(w.CommitsAboveParent(), 1u);
          if (w.CommitsAboveParent() == 1u) ++t.pulls;
        }
      }
    }
  }
  for (const auto& [name, seen] : classes) {
    std::cout << fmt::format("  {}, {}: {}\n", RoadName(road), name, fmt::join(seen, "/"));
  }
  std::cout << "outcome fault table, " << RoadName(road) << ": " << t.cases << " cases (" << t.unreached
            << " steps not reached), " << t.same_class << " with the fault's answer class, " << t.pulls
            << (road == Road::kFollowUp ? " pull requests updated, " : " pull requests, ") << t.retries
            << " retries needed, " << t.operator_answers << " for an operator\n";
  EXPECT_EQ(t.same_class, t.cases);
}

INSTANTIATE_TEST_SUITE_P(Roads, OutcomeFaults, ::testing::Values(Road::kWrite, Road::kWriteSet, Road::kFollowUp),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           switch (info.param) {
                             case Road::kWrite:
                               return std::string("SingleWrite");
                             case Road::kWriteSet:
                               return std::string("WriteSet");
                             case Road::kFollowUp:
                               return std::string("FollowUp");
                           }
                           return std::string("Unknown");
                         });

// One pull request per requested effect under any key: a new key continues an
// earlier attempt whose materialization began, whatever it answered, and reuses its
// pull request once it verifies; an attempt refused before materialization made
// nothing, so the new key's branch is named after the new key.
TEST(OutcomeFaultsNewKey, ContinuesOnlyAnAttemptWhoseMaterializationBegan) {
  {
    SCOPED_TRACE("refused at confirmation, then the cause fixed");
    World w;
    w.fake.InjectFaultNext(
        Route::GetPull,
        Fault{.status = 403, .body = Json{{"message", "Resource not accessible by integration"}}.dump()});
    const core::EvidenceResult first = w.service->SubmitIntentWithKey(w.ctx, w.WriteBody(), "k1");
    w.fake.ClearFaults();
    EXPECT_EQ(ClassOf(first), Class::kOperator) << Describe(first);
    ASSERT_GT(first.pull_request_number, 0) << Describe(first);
    const core::EvidenceResult fresh = w.service->SubmitIntentWithKey(w.ctx, w.WriteBody(), "k2");
    EXPECT_EQ(fresh.decision, core::Decision::kReused) << Describe(fresh);
    EXPECT_EQ(fresh.next_action.Text(), "review_reused_pull_request");
    EXPECT_EQ(fresh.reject_stage, core::RejectStage::kEmpty);
    EXPECT_EQ(fresh.pull_request_number, first.pull_request_number);
    EXPECT_EQ(fresh.created_branch, first.created_branch);
    EXPECT_EQ(w.fake.Pulls(kRepo).size(), 1u);
    EXPECT_EQ(w.fake.Branches(kRepo).size(), 2u);
  }
  {
    SCOPED_TRACE("refused retryable at an admission read");
    World w;
    w.fake.InjectFaultNext(Route::GetContents, Fault{.status = 503});
    const core::EvidenceResult first = w.service->SubmitIntentWithKey(w.ctx, w.WriteBody(), "k1");
    w.fake.ClearFaults();
    EXPECT_EQ(ClassOf(first), Class::kRetry) << Describe(first);
    const core::EvidenceResult fresh = w.service->SubmitIntentWithKey(w.ctx, w.WriteBody(), "k2");
    EXPECT_EQ(fresh.decision, core::Decision::kAdmitted) << Describe(fresh);
    EXPECT_TRUE(fresh.created_branch.starts_with("velmora/main-k2-")) << fresh.created_branch;
    EXPECT_EQ(w.fake.Branches(kRepo).size(), 2u);
  }
}

// GitHub's 429 naming this Retry-After as it was sent.
Fault TooManyRequestsFor(std::string retry_after) {
  Fault f = fakes::github_answers::TooManyRequests(0);
  f.headers = {{"Retry-After", std::move(retry_after)}};
  return f;
}

// The wait GitHub names reaches the agent with the retryable answer it causes, on a
// write step as on a read: the seconds left when the answer is given, at most the
// hour, and a minute for a limit that names none.
TEST(OutcomeFaultsWait, TheAnswerCarriesTheWaitGitHubNamed) {
  using std::chrono::seconds;
  // The reset is named as a time, so it is made when its case starts: the cases
  // before it may take seconds under a sanitizer.
  auto reset_in_30s = [] {
    const int64_t now =
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return fakes::github_answers::PrimaryLimitWithoutBody(now + 30);
  };
  struct Case {
    const char* name;
    Route route;
    std::function<Fault()> fault;
    seconds wait;
  };
  const Case cases[] = {
      {"429 at a write", Route::CreateBlob, [] { return fakes::github_answers::TooManyRequests(7); }, seconds(7)},
      {"429 at a read", Route::GetContents, [] { return fakes::github_answers::TooManyRequests(7); }, seconds(7)},
      {"a spent limit's reset at a read", Route::GetRef, reset_in_30s, seconds(30)},
      {"a secondary limit's 403 without headers", Route::GetRef,
       [] { return fakes::github_answers::SecondaryRateLimit(0); }, seconds(60)},
      {"a wait past the clock's range", Route::GetRef, [] { return TooManyRequestsFor("18446744074"); }, seconds(3600)},
      {"a day", Route::CreateBlob, [] { return TooManyRequestsFor("86400"); }, seconds(3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.fake.InjectFaultNext(c.route, c.fault());
    const core::SubmitAnswer got = w.service->SubmitOwnedIntentForAnswer(w.ctx, w.WriteBody(), "waits");
    EXPECT_EQ(ClassOf(got.evidence), Class::kRetry) << Describe(got.evidence);
    ASSERT_TRUE(got.retry_after.has_value()) << Describe(got.evidence);
    // Whole seconds, rounded up: the wait named, or a second less once one passed
    // (two for a reset, which GitHub names to the second).
    EXPECT_LE(*got.retry_after, c.wait);
    EXPECT_GE(*got.retry_after, c.wait - seconds(2));
  }
  World w;  // a retryable answer GitHub named no wait for carries none
  w.fake.InjectFaultNext(Route::CreateBlob, Fault{.status = 503});
  const core::SubmitAnswer got = w.service->SubmitOwnedIntentForAnswer(w.ctx, w.WriteBody(), "no-wait");
  EXPECT_EQ(ClassOf(got.evidence), Class::kRetry) << Describe(got.evidence);
  EXPECT_EQ(got.retry_after, std::nullopt);
}

// GitHub refuses a pull request on a branch it does not see yet for a while after the
// branch is made: every attempt of the effect meanwhile is answered retryable, not
// only the one that made the branch, and the effect ends with one pull request.
TEST(OutcomeFaultsLag, HeadRefusedTwiceUnderOneKeyIsRetryableBothTimesThenOnePullRequest) {
  for (Road road : {Road::kWrite, Road::kWriteSet}) {
    SCOPED_TRACE(RoadName(road));
    World w;
    const std::string body = road == Road::kWrite ? w.WriteBody() : w.WriteSetBody("lag");
    const std::string key = road == Road::kWrite ? "lag-key" : "";
    const Effect effect = EffectOf(w, road, body);
    const size_t before = w.fake.CallCount(Route::CreatePull);
    for (size_t nth : {before + 1, before + 2}) {
      w.fake.InjectFault(Route::CreatePull, nth, MakeFault(FaultKind::k422HeadInvalid, {}, w.stack, Route::CreatePull));
    }
    for (const char* attempt : {"first", "second"}) {
      const core::EvidenceResult lagged = w.service->SubmitIntentWithKey(w.ctx, body, key);
      EXPECT_EQ(ClassOf(lagged), Class::kRetry) << attempt << ": " << Describe(lagged);
    }
    EXPECT_EQ(w.fake.CallCount(Route::CreatePull), before + 2);
    const core::EvidenceResult done = w.service->SubmitIntentWithKey(w.ctx, body, key);
    EXPECT_EQ(ClassOf(done), Class::kDone) << Describe(done);
    EXPECT_EQ(effect.pulls(), 1u);
    EXPECT_EQ(w.fake.Branches(kRepo).size(), 2u);  // main and the effect's one branch
  }
}

// A mixed load for the closing figures, not run by default (it takes about a minute):
//   gateway_tests --gtest_also_run_disabled_tests --gtest_filter='OutcomeFaultsMixedLoad.*'
// About 5 % of GitHub calls fail without a verdict (a 5xx before or after the
// effect, a lost answer, a stall, a rate limit, an expired credential); the agent
// sends each effect again while it is told to retry, at most nine times.
TEST(OutcomeFaultsMixedLoad, DISABLED_MixedLoad) {
  constexpr double kFaultRate = 0.05;
  constexpr int kEffectsPerRoad = 100;
  constexpr int kAttempts = 10;
  const FaultKind kinds[] = {FaultKind::k5xxBefore, FaultKind::k5xxAfter,          FaultKind::kDropAfter,
                             FaultKind::kStall,     FaultKind::k403SecondaryLimit, FaultKind::k429,
                             FaultKind::k401Expired};
  const Route routes[] = {Route::GetInstallation, Route::CreateInstallationToken,
                          Route::GetContents,     Route::GetCommit,
                          Route::GetTree,         Route::GetRef,
                          Route::GetPull,         Route::ListPulls,
                          Route::CreateBlob,      Route::CreateTree,
                          Route::CreateCommit,    Route::CreateRef,
                          Route::UpdateRef,       Route::CreatePull,
                          Route::UpdatePull};
  std::mt19937 rng(45);
  std::uniform_real_distribution<double> coin(0, 1);
  for (Road road : {Road::kWrite, Road::kWriteSet, Road::kFollowUp}) {
    World w;
    int effects = 0, one = 0, none = 0, more = 0, submissions = 0;
    std::map<std::string, int> none_ended;  // how the effects left without one ended
    size_t calls = 0, faulted = 0;
    for (int n = 0; n < kEffectsPerRoad; ++n) {
      std::string body;
      std::function<size_t()> made;
      const std::string prefix = "e" + std::to_string(n);
      switch (road) {
        case Road::kWrite: {
          Json j = Json::parse(w.WriteBody());
          j["file_path"] = "docs/" + prefix + ".md";
          body = j.dump();
          made = [&w, prefix] {
            return w
                .PullsWhere(
                    [&](const fakes::PullInfo& pr) { return pr.title == "Velmora: update docs/" + prefix + ".md"; })
                .size();
          };
          break;
        }
        case Road::kWriteSet: {
          body = w.WriteSetBody(prefix);
          const std::string branch = fakes::GatewayStack::WriteSetBranchOf(body);
          made = [&w, branch] { return w.stack.PullsOf(branch).size(); };
          break;
        }
        case Road::kFollowUp: {
          auto opened = w.service->SubmitIntentWithKey(w.ctx, w.WriteSetBody(prefix), "");
          if (opened.decision != core::Decision::kAdmitted) continue;
          w.parent_pr = opened.pull_request_number;
          w.parent_head = opened.head_sha;
          w.parent_branch = opened.created_branch;
          body = w.FollowUpBody();
          made = [&w] { return w.CommitsAboveParent(); };
          break;
        }
      }
      ++effects;
      const std::string key = "key-" + prefix;
      core::EvidenceResult last;
      for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Each of the next calls of every route fails at the rate, without a verdict.
        std::vector<std::pair<Route, size_t>> armed;
        const size_t total_before = w.fake.TotalCalls();
        for (Route r : routes) {
          for (size_t i = 1; i <= 4; ++i) {
            if (coin(rng) >= kFaultRate) continue;
            const size_t nth = w.fake.CallCount(r) + i;
            w.fake.InjectFault(r, nth, MakeFault(kinds[rng() % std::size(kinds)], nullptr, w.stack, r));
            armed.emplace_back(r, nth);
          }
        }
        last = w.service->SubmitIntentWithKey(w.ctx, body, road == Road::kWrite ? key : "");
        const core::EvidenceResult& e = last;
        ++submissions;
        calls += w.fake.TotalCalls() - total_before;
        for (const auto& [r, nth] : armed) {
          if (w.fake.CallCount(r) >= nth) ++faulted;
        }
        w.fake.ClearFaults();
        if (e.next_action.Retryable() != true) break;
        w.stack.PassGitHubWaits();  // the agent waits what it was told before it sends again
      }
      const size_t got = made();
      if (got == 1) ++one;
      if (got == 0) {
        ++none;
        ++none_ended[fmt::format("{} {}", last.reject_stage.Text(), last.next_action.Text())];
      }
      if (got > 1) ++more;
    }
    std::cout << fmt::format(
        "mixed load, {}: {} effects submitted ({} submissions, {} GitHub calls, {} faulted: {:.1f} %), {} with one "
        "{}, {} with none after resubmission, {} with more than one\n",
        RoadName(road), effects, submissions, calls, faulted, calls ? 100.0 * faulted / calls : 0.0, one,
        road == Road::kFollowUp ? "follow-up commit" : "pull request", none, more);
    for (const auto& [how, count] : none_ended)
      std::cout << "  without one, last answered " << how << ": " << count << "\n";
    EXPECT_EQ(more, 0);
  }
}

}  // namespace
}  // namespace gw::gateway::outcome_faults_test
