// The follow-up pipeline against in-memory GitHub ports and the real store: the
// stages that refuse, the throttle at its limits, the repeat answer and its
// cool-down under an injected clock, the fail-closed scope check, and the outcome
// finished after the caller went away once the commit exists.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "app/internal/followup.hpp"
#include "app/service.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"
#include "core/outcome_enums.hpp"
#include "core/rejected_attempt.hpp"
#include "core/request_context.hpp"
#include "core/validator.hpp"
#include "single_write_fixture.hpp"
#include "store/store.hpp"
#include "support/memory_ports.hpp"
#include "support/temp_dir.hpp"

namespace gw::app {
namespace {

using core::EvidenceResult;
using testfix::kRepo;
using testfix::kSnapshot;

// The two heads must differ. After a successful commit the fake writer reports kNewHead, and the
// stale-head cases put it on the parent to stand for a head the request did not expect.
constexpr const char* kParentHead = "1111111111111111111111111111111111111111";
constexpr const char* kNewHead = "2222222222222222222222222222222222222222";
constexpr const char* kHeadBranch = "velmora/write-set-main-abc";
constexpr int64_t kPR = 42;
// Authenticated() puts this id in the context and StoredCount() builds the fingerprint from it. If
// the two used different ids, StoredCount() would look for a record under another caller and read
// 0.
constexpr const char* kKeyID = "0123456789abcdef";

// Joins the JSON text without escaping, so path and head must not contain quotes or backslashes.
// The defaults give the same body on each call, which the repeat and retry tests need to submit an
// identical follow-up.
std::string FollowUpBody(const std::string& path = "docs/a.md", const std::string& head = kParentHead,
                         int64_t pr = kPR) {
  // The source state "absent" claims that the file does not exist yet, so a path placed at the
  // parent head with SetPath contradicts the request. The payload travels as Base64 and arrives in
  // the validation request as "hello\n" again.
  return R"({"operation":"update_gateway_pr_write_set","target_repo":")" + std::string(kRepo) +
         R"(","parent_pr_number":)" + std::to_string(pr) + R"(,"expected_parent_head_commit":")" + head +
         R"(","changes":[{"file_path":")" + path + R"(","source_state":"absent","payload":")" +
         gocompat::EncodeBase64Std("hello\n") + R"("}],"agent_message":"more"})";
}

// The writer with the parent validator: the parent as configured, the new head
// after a commit, and hooks to fail or cancel at each step.
class FollowUpWriter : public testing::MemoryWriter, public ports::ParentPullRequestValidator {
 public:
  // The defaults describe a parent that passes validation. The struct is copied when a validation
  // runs, so a test may change a field before Submit, or from on_commit to let just the
  // confirmation see the change.
  core::ParentPullRequestValidationResult parent{.validated = true,
                                                 .pull_request_exists = true,
                                                 .pull_request_number = kPR,
                                                 .pull_request_url = "https://pr/42",
                                                 .pull_request_open = true,
                                                 .head_branch = kHeadBranch,
                                                 .base_branch = "main",
                                                 .branch_exists = true,
                                                 .observed_head_commit = kParentHead,
                                                 .gateway_owned = true};
  // What the next commit returns. Its head_commit is also the head that later validations report
  // once a commit has succeeded, so replacing the answer after that moves the observed head too.
  testing::FollowUpAnswer answer{{kNewHead}, Error(), {}};
  // Stays set until a test clears it, unlike confirm_err, which the first confirmation that meets
  // it uses up.
  Error body_err;
  Error confirm_err;                // the next confirmation read fails with it
  std::function<void()> on_commit;  // runs after the commit, before answering
  // Calls that arrive with a cancelled context are not counted, whereas calls that go on to fail
  // are. A test can therefore read from these whether a step was reached with a live context.
  int validations = 0, commits = 0, body_updates = 0;

  // Answers from the configured parent, adjusted to what this writer has committed. An equal head
  // leaves validated as configured; a different one is accepted if it is this writer's own commit,
  // asked for by message, on a parent that is gateway owned.
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context& ctx, const core::ParentPullRequestValidationRequest& request) override {
    // Checked before the counter and before last_validation is stored, so a call under a cancelled
    // context leaves no trace in the fake.
    if (Error e = ctx.Err()) return Fail(e);
    ++validations;
    last_validation = request;
    // An empty commit message marks the confirmation, since the first validation names the
    // follow-up it is about to make. Without this test the first validation would use up
    // confirm_err, and the run would fail before its commit.
    if (request.follow_up_commit_message.empty() && confirm_err) {
      // The confirmation of the new head could not look.
      return Fail(std::exchange(confirm_err, Error()));
    }
    // Work on a copy: the adjustments below belong to this one answer and must not leak into the
    // configured parent.
    core::ParentPullRequestValidationResult r = parent;
    // Echoes the requested number, so a follow-up for number 43 passes here and fails later, where
    // the store has no write-set record for it.
    r.pull_request_number = request.parent_pr_number;
    // The configured head counts until a commit succeeds. From then on the head is the one in the
    // answer, whatever the parent field says.
    if (committed_) r.observed_head_commit = answer.result.head_commit;
    // Hashes are compared without regard to letter case. Example: after an admitted follow-up, the
    // repeat expects 1111... while the head is 2222...; with committed_ set and a message given,
    // the head counts as the follow-up's own commit and validated follows gateway_owned. With
    // committed_ false, the same pair is a moved head and validated becomes false.
    if (!gocompat::EqualFold(r.observed_head_commit, request.expected_head_commit)) {
      // Past the expected head, only this writer's own commit of the asked follow-up.
      r.head_is_follow_up_commit = committed_ && !request.follow_up_commit_message.empty() &&
                                   gocompat::EqualFold(r.observed_head_commit, answer.result.head_commit) &&
                                   gocompat::EqualFold(request.expected_head_commit, kParentHead);
      r.validated = r.head_is_follow_up_commit && r.gateway_owned;
    }
    return r;
  }
  // Stands in for the commit: it records the request, counts the try and returns the configured
  // answer. No file content is kept, so the new head in later validations is the one effect a
  // success has.
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) override {
    if (Error e = ctx.Err()) return Fail(e);
    last_request = request;
    // Counts tries, not successes: a failed commit followed by a successful retry gives 2.
    ++commits;
    // Set before the hook runs, so a hook that cancels the caller does so when the commit already
    // exists. It is set anew on each try, so a configured error leaves the head at the configured
    // parent.
    committed_ = !answer.error;
    if (on_commit) on_commit();
    return answer.ToResult();
  }
  // Counts and stores the request before failing with body_err, so body_updates tells that the
  // step was reached, not that it succeeded.
  Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                       const core::FollowUpPullRequestBodyUpdateRequest& request) override {
    if (Error e = ctx.Err()) return Fail(e);
    ++body_updates;
    last_body = request;
    if (body_err) return Fail(body_err);
    return {};
  }
  // Each of these holds the latest request alone. After a complete run last_validation is the
  // confirmation, so a test that wants the first validation has to end the run there.
  core::FollowUpWriteSetMaterializationRequest last_request;
  core::FollowUpPullRequestBodyUpdateRequest last_body;
  core::ParentPullRequestValidationRequest last_validation;

 private:
  // Lives as long as the writer. It carries the commit from one Submit to the next on the same
  // fixture, and so lets an identical repeat or a retry find its own commit.
  bool committed_ = false;
};

// Wires a service to in-memory ports and a SQLite store in a temporary directory. The directory is
// declared before the store, so it is destroyed after it, and the destructor has closed the store
// by then.
struct FollowUpFixture {
  testing::TempDir dir;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<testing::MemoryReader> reader = std::make_shared<testing::MemoryReader>();
  std::shared_ptr<FollowUpWriter> writer = std::make_shared<FollowUpWriter>();
  std::shared_ptr<testing::MemoryPolicyProvider> policy = std::make_shared<testing::MemoryPolicyProvider>();
  // Time stands still unless a test adds to it, which makes the cool-down and expiry limits exact
  // to the second.
  core::UTCTime clock = core::UTCTime(std::chrono::milliseconds(1'700'000'000'000));

  // Failures throw because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor.
  FollowUpFixture() {
    auto opened = store::NewSQLiteStore(dir / "state.db");
    if (!opened) throw std::runtime_error(opened.error().Message());
    store = *opened;
    // Main stands at the snapshot that the parent record below is bound to. Moving either one
    // alone makes a follow-up end in the base_policy_revalidation conflict.
    reader->SetHead(kRepo, "main", kSnapshot);
    // Paths under docs/ are in scope; src/x.c is the example outside it.
    policy->SetPolicy(kRepo, core::Policy{.mode = "guarded", .allowed_paths = {"docs/*"}, .policy_hash = "ph"});
    // The write set that opened the parent pull request.
    core::WriteSetRecord parent;
    // This record is what ties a follow-up to its original write set, by repository and pull
    // request number. It names kPR, so a body with another number finds no binding.
    parent.target_repo = kRepo;
    parent.target_branch = "main";
    parent.snapshot_hash = kSnapshot;
    parent.requested_effect_hash = std::string(64, 'e');
    parent.decision = core::Decision::kAdmitted;
    parent.request_status = core::RequestStatus::kAdmitted;
    parent.materialization_status = core::MaterializationStatusValue::FromText("completed");
    parent.pull_request_number = kPR;
    auto saved = store->SaveWriteSetRecord(Context::Background(), parent);
    if (!saved) throw std::runtime_error(saved.error().Message());
  }
  // The result is dropped because a destructor has no way to hand it on. Closing here comes before
  // the members are destroyed, and so before the directory goes.
  ~FollowUpFixture() { (void)store->Close(); }

  // Builds a new service for each Submit, so a remembered refusal or an earlier commit reaches the
  // next call through the store and the shared fakes, not through a service object.
  std::shared_ptr<IntentService> Service() {
    ServiceEnvironment env = ServiceEnvironment::System();
    // Reads the fixture's clock at each call, so a change made between two submits is seen. The
    // lambda holds this, so a service must not outlive its fixture.
    env.now = [this] { return clock; };
    auto admission = std::make_shared<testing::MemoryAdmission>(std::vector<std::string>{kRepo});
    return NewIntentServiceWithConfig(reader, writer, policy, store, admission, IntentServiceConfig{true}, env);
  }
  // As the submit middleware hands it on: the key id and its scope.
  static Context Authenticated(const Context& base = Context::Background(),
                               std::vector<std::string> branches = {"main", "release"}) {
    // Key id and submit scope are separate values in the context. That lets a test pass the id
    // without the scope and see the follow-up refused.
    Context ctx = core::ContextWithAuthenticatedAPIKeyID(base, kKeyID);
    return core::ContextWithAuthenticatedSubmitScope(ctx, {kKeyID, kRepo, std::move(branches)});
  }
  // Goes through the same public entry for each test. The default context may write main and
  // release, so a parent retargeted to release fails on its binding and not on the scope.
  EvidenceResult Submit(const std::string& body = FollowUpBody(), const Context& ctx = Authenticated()) {
    return Service()->SubmitIntentWithKey(ctx, body, "");
  }
  // Tells how often a follow-up was refused and remembered: 1 after the first refusal, 2 after a
  // repeat within the cool-down. It rebuilds the fingerprint from the body and kKeyID, so the body
  // must parse, and looks it up at the fixture's current time. The result is 0 when no active
  // record is found or the lookup fails.
  int64_t StoredCount(const std::string& body) {
    auto intent = core::ParseAndValidate(body);
    auto fp = core::BuildFollowUpRejectedAttemptFingerprint(kKeyID, *intent);
    auto found = store->FindActiveRejectedAttempt(Context::Background(), fp->fingerprint, clock);
    return found && *found ? (*found)->count : 0;
  }
};

TEST(FollowUp, AdmittedCommitsConfirmsAndRewritesTheBody) {
  FollowUpFixture f;
  EvidenceResult e = f.Submit();
  EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
  EXPECT_EQ(e.request_status, core::RequestStatus::kFollowupCompleted);
  EXPECT_EQ(e.next_action.Text(), "review_updated_pull_request");
  EXPECT_EQ(e.head_sha, kNewHead);
  // For a follow-up the base is the parent's head before the commit, not the head of main.
  EXPECT_EQ(e.base_sha, kParentHead);
  EXPECT_EQ(e.created_branch, kHeadBranch);
  EXPECT_EQ(e.target_branch, "main");
  EXPECT_EQ(e.pull_request_number, kPR);
  EXPECT_EQ(e.policy_hash, "ph");
  // One validation before the commit and one after it, to confirm the new head.
  EXPECT_EQ(f.writer->validations, 2);
  EXPECT_EQ(f.writer->last_request.commit_message, "Velmora follow-up update for PR #42");
  EXPECT_EQ(f.writer->last_request.head_branch, kHeadBranch);
  EXPECT_EQ(f.writer->last_body.new_head_after, kNewHead);
  EXPECT_EQ(f.writer->last_body.parent_head_before, kParentHead);
  EXPECT_EQ(f.writer->last_body.agent_message, "more");
  EXPECT_EQ(f.writer->last_body.required_next_action, core::NextAction::kReviewUpdatedPullRequest);
  // Read state is checked at the parent's head, not at the base snapshot.
  EXPECT_EQ(f.reader->ReadRefs(), std::vector<std::string>{kParentHead});
}

// Each case spoils one thing in an otherwise admissible follow-up and checks the whole answer:
// decision, stage, reason, status and next action. A new fixture per case keeps the store empty of
// refusals left by the case before.
TEST(FollowUp, RefusalsStageByStage) {
  struct Case {
    std::string name;
    std::function<void(FollowUpFixture&)> setup;
    std::string body = FollowUpBody();
    std::string decision, stage, reason_prefix, status, next_action;
    bool human = false;
  };
  Case cases[] = {
      {"not owned", [](auto& f) { f.writer->parent.gateway_owned = false; }, FollowUpBody(), "Blocked",
       "parent_pr_ownership_validation",
       "parent pull request ownership could not be proven from existing Velmora markers",
       "parent_pr_ownership_validation", "stop_and_surface_to_operator", true},
      {"stale head", [](auto& f) { f.writer->parent.observed_head_commit = kNewHead; }, FollowUpBody(), "Conflict",
       "parent_head_revalidation", "parent pull request head changed since expected commit", "parent_head_revalidation",
       "re_read_parent_pr"},
      {"closed",
       [](auto& f) {
         // The heads still match, so the fake leaves validated true. The refusal therefore has to
         // come from the fields set here.
         f.writer->parent.pull_request_open = false;
         f.writer->parent.reason = "parent pull request is not open";
       },
       FollowUpBody(), "Blocked", "parent_pr_validation", "parent pull request is not open", "parent_pr_validation",
       "stop_and_surface_to_operator", true},
      {"no write-set record", [](auto&) {}, FollowUpBody("docs/a.md", kParentHead, 43), "Error",
       "verification_required",
       "parent write_set Gateway PR record is unavailable for follow-up policy binding; update_gateway_pr_write_set "
       "requires a PR originally created by write_set in this local Gateway state",
       "verification_required", "stop_and_surface_to_operator", true},
      {"base branch moved since the write set", [](auto& f) { f.reader->SetHead(kRepo, "main", kNewHead); },
       FollowUpBody(), "Conflict", "base_policy_revalidation",
       "parent pull request base branch policy snapshot changed since original Gateway PR snapshot binding",
       "base_policy_revalidation", "re_read_parent_pr"},
      {"parent retargeted", [](auto& f) { f.writer->parent.base_branch = "release"; }, FollowUpBody(), "Conflict",
       "base_policy_revalidation", "parent pull request base branch changed since original Gateway PR snapshot binding",
       "base_policy_revalidation", "re_read_parent_pr"},
      {"path outside the bound policy", [](auto&) {}, FollowUpBody("src/x.c"), "Blocked", "policy_scope",
       "follow-up policy validation failed for 1 of 1 changes", "policy_scope", "review_policy_rules"},
      {"file already at the parent head",
       [](auto& f) {
         // The file is placed at the parent head, which is where read state is checked. On main's
         // snapshot it would not contradict the "absent" claim.
         f.reader->SetPath(kRepo, kParentHead, "docs/a.md", {true, "blob", "abc"});
       },
       FollowUpBody(), "Conflict", "read_state_validation",
       "read-state validation failed for \"docs/a.md\": file exists", "", "re_read_target_file"},
      {"branch moved under the commit",
       [](auto& f) {
         // A conflict at the ref update means the branch moved between validation and commit. It
         // gets the same stage and next action as a head found stale at the start, so the agent
         // reads the parent again rather than calling for a person.
         f.writer->answer.error = core::NewGitHubFailure(
             {core::GitHubEffect::kNone, core::GitHubFailureKind::kConflict, core::GitHubStep::kUpdateRef, 422},
             Error::New("non-force update was rejected: 422"));
         f.writer->answer.conflict_reason = "non-force update was rejected";
       },
       FollowUpBody(), "Conflict", "parent_head_revalidation", "non-force update was rejected",
       "parent_head_revalidation", "re_read_parent_pr"},
      {"body update fails", [](auto& f) { f.writer->body_err = Error::New("boom"); }, FollowUpBody(), "Error",
       "evidence_missing",
       "follow-up commit was applied and revalidated, but the parent PR body follow-up section could not be "
       "updated: boom",
       "evidence_missing", "stop_and_surface_to_operator", true},
  };
  for (const auto& c : cases) {
    FollowUpFixture f;
    c.setup(f);
    EvidenceResult e = f.Submit(c.body);
    EXPECT_EQ(e.decision.Text(), c.decision) << c.name << ": " << e.reason;
    EXPECT_EQ(e.reject_stage.Text(), c.stage) << c.name;
    // rfind with position 0 can match at the start alone, so this is a prefix test. It leaves room
    // for details that follow, such as hashes.
    EXPECT_EQ(e.reason.rfind(c.reason_prefix, 0), 0u) << c.name << ": " << e.reason;
    EXPECT_EQ(e.request_status.Text(), c.status) << c.name;
    EXPECT_EQ(e.next_action.Text(), c.next_action) << c.name;
    // The flag must be present and false; an absent flag would fail the comparison as well. Even
    // the re-read answers are not retryable, because the same body would still carry the outdated
    // expectation.
    EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false)) << c.name;
    EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(c.human)) << c.name;
    // Every refusal from the parent validation on is remembered.
    EXPECT_EQ(f.StoredCount(c.body), 1) << c.name;
  }
}

// A failed GitHub write is a verdict on the follow-up only when GitHub refused it
// for good; one that GitHub may still have applied, or refused only for its rate
// limit, is answered retryable and never remembered, so the same follow-up runs again.
TEST(FollowUp, FailedGitHubWritesAreRememberedOnlyWhenGitHubRefused) {
  using E = core::GitHubEffect;
  using K = core::GitHubFailureKind;
  using S = core::GitHubStep;
  // Six kinds of failure, each tried at four steps, for 24 runs. The effect alone does not decide:
  // rate limited and refused both have kNone, yet the first is retryable and the second final.
  struct Class {
    const char* name;
    E effect;
    K kind;
    int status;
    bool retryable;
  } classes[] = {
      {"5xx", E::kUnknown, K::kOther, 502, true},
      {"answer lost, stalled or cancelled", E::kUnknown, K::kOther, 0, true},
      {"applied, answer unreadable", E::kApplied, K::kOther, 201, true},
      {"rate limited", E::kNone, K::kRateLimited, 403, true},
      {"refused", E::kNone, K::kOther, 422, false},
      {"forbidden", E::kNone, K::kOther, 403, false},
  };
  for (S step : {S::kCreateBlob, S::kCreateTree, S::kCreateCommit, S::kUpdatePull}) {
    // The body update has its own error slot in the fake. The blob, tree and commit steps all fail
    // through the answer of the commit call, with the step named inside the failure.
    const bool body = step == S::kUpdatePull;
    for (const Class& c : classes) {
      SCOPED_TRACE(fmt::format("{} at {}", c.name, core::ToText(step)));
      FollowUpFixture f;
      Error failure = core::NewGitHubFailure({c.effect, c.kind, step, c.status}, Error::New("github said no"));
      if (body) {
        f.writer->body_err = failure;
      } else {
        f.writer->answer = {{}, failure};
      }
      EvidenceResult e = f.Submit();
      EXPECT_EQ(e.decision, core::Decision::kError) << e.reason;
      // The stage tells whether the commit exists. A failed body update comes after it, so
      // evidence is what is missing; the other steps fail before the branch moved.
      EXPECT_EQ(e.reject_stage, body ? core::RejectStage::kEvidenceMissing : core::RejectStage::kMaterialization);
      EXPECT_EQ(e.request_status.Text(), e.reject_stage.Text());
      EXPECT_NE(e.reason.find("github said no"), std::string::npos) << e.reason;
      EXPECT_EQ(e.next_action.Text(), c.retryable ? "retry_after_backoff" : "stop_and_surface_to_operator");
      EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(c.retryable));
      EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(!c.retryable));
      // A remembered retryable failure would start a cool-down and block the very retry that the
      // answer asks for.
      EXPECT_EQ(f.StoredCount(FollowUpBody()), c.retryable ? 0 : 1);
      // The body step is left out because its commit has already succeeded: a rerun would find
      // that commit and the count below would stay at 1.
      if (c.retryable && !body) {
        // Nothing moved: the identical follow-up runs again and completes.
        f.writer->answer = {{kNewHead}, Error()};
        EXPECT_EQ(f.Submit().decision, core::Decision::kAdmitted);
        EXPECT_EQ(f.writer->commits, 2);
      }
    }
  }
}

// The expected head is judged before anything else: a moved head that is not this
// follow-up's own commit is the conflict, whatever its changes would have met later,
// with no policy read and no commit.
TEST(FollowUp, AStaleHeadIsTheConflictBeforeAnyOtherCheck) {
  // The second and third bodies would be refused later on for their path. Getting the same
  // conflict for all three shows that the head is judged first.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"within the policy", FollowUpBody()},
      {"outside the policy", FollowUpBody("src/x.c")},
      {"with a path read-state would refuse", FollowUpBody("docs/there.md")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowUpFixture f;
    // No commit was made through this writer, so the fake reports the different head as a moved
    // one and not as the follow-up's own.
    f.writer->parent.observed_head_commit = kNewHead;
    // Set in all three cases, though it matters just for the body that names this path.
    f.reader->SetPath(kRepo, kParentHead, "docs/there.md", {true, "blob", "abc"});
    EvidenceResult e = f.Submit(c.body);
    EXPECT_EQ(e.decision, core::Decision::kConflict) << e.reason;
    EXPECT_EQ(e.reject_stage, core::RejectStage::kParentHeadRevalidation);
    EXPECT_EQ(e.reason, fmt::format("parent pull request head changed since expected commit \"{}\"; current head is "
                                    "\"{}\"",
                                    kParentHead, kNewHead));
    // The answer carries the current head, which gives the agent the value to read again from.
    EXPECT_EQ(e.head_sha, kNewHead);
    EXPECT_EQ(e.policy_hash, "");
    EXPECT_TRUE(e.failed_changes.empty());
    EXPECT_EQ(f.writer->commits, 0);
    EXPECT_TRUE(f.reader->ReadRefs().empty());
    EXPECT_EQ(f.StoredCount(c.body), 1);
  }
}

// The first validation names the follow-up, so that its own earlier commit is told
// from a moved head; the identical repeat of an admitted follow-up then commits
// nothing again and is answered with that commit.
TEST(FollowUp, TheIdenticalRepeatOfAnAdmittedFollowUpCommitsNothing) {
  FollowUpFixture f;
  // The rest of the test relies on the commit this makes, so a failure here stops it.
  ASSERT_EQ(f.Submit().decision, core::Decision::kAdmitted);
  EXPECT_EQ(f.writer->last_validation.follow_up_commit_message, "");  // the confirmation asks nothing more
  EvidenceResult again = f.Submit();
  EXPECT_EQ(again.decision, core::Decision::kAdmitted) << again.reason;
  EXPECT_EQ(again.head_sha, kNewHead);
  EXPECT_EQ(again.base_sha, kParentHead);
  // The second answer equals the first, but the counter shows that it came from recognizing the
  // existing commit.
  EXPECT_EQ(f.writer->commits, 1);
  EXPECT_EQ(f.StoredCount(FollowUpBody()), 0);
}

// Ending the run at the first validation matters, because the confirmation would overwrite
// last_validation with a request that has no message.
TEST(FollowUp, TheFirstValidationNamesTheFollowUpCommit) {
  FollowUpFixture f;
  f.writer->parent.gateway_owned = false;  // ends the road at the first validation
  (void)f.Submit(FollowUpBody("docs/b.md"));
  const auto& asked = f.writer->last_validation;
  EXPECT_EQ(asked.follow_up_commit_message, "Velmora follow-up update for PR #42");
  ASSERT_EQ(asked.follow_up_changes.size(), 1u);
  EXPECT_EQ(asked.follow_up_changes[0].file_path, "docs/b.md");
  EXPECT_EQ(asked.follow_up_changes[0].payload, "hello\n");
}

// The ref update was applied, but the read that confirms it failed. With no verdict
// from GitHub (a 5xx, no answer) that proves nothing: retryable and not remembered,
// and the identical retry finds its own commit and completes without committing
// again. GitHub's refusal of the read (a 403) is final.
TEST(FollowUp, AConfirmationThatGotNoVerdictIsRetryable) {
  struct Case {
    const char* name;
    int status;
    core::GitHubEffect effect;
    bool retryable;
  } cases[] = {
      {"5xx", 500, core::GitHubEffect::kNone, true},
      {"no answer", 0, core::GitHubEffect::kUnknown, true},
      {"forbidden", 403, core::GitHubEffect::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowUpFixture f;
    // The commit itself succeeds and the first confirmation then fails with this error, once. The
    // retry below meets a confirmation that works again.
    f.writer->confirm_err =
        core::NewGitHubFailure({c.effect, core::GitHubFailureKind::kOther, core::GitHubStep::kGetPull, c.status},
                               Error::New("GET pulls/42 failed"));
    EvidenceResult first = f.Submit();
    EXPECT_EQ(first.decision, core::Decision::kError) << first.reason;
    EXPECT_EQ(first.reject_stage, core::RejectStage::kVerificationRequired);
    // The new head is reported although its confirmation failed, because the commit was applied.
    EXPECT_EQ(first.head_sha, kNewHead);
    EXPECT_EQ(first.next_action.Text(), c.retryable ? "retry_after_backoff" : "stop_and_surface_to_operator");
    EXPECT_EQ(first.next_action.Retryable(), std::optional<bool>(c.retryable));
    EXPECT_EQ(first.next_action.NeedsPerson(), std::optional<bool>(!c.retryable));
    EXPECT_EQ(f.StoredCount(FollowUpBody()), c.retryable ? 0 : 1);
    // The body is rewritten after a confirmed head, so an unconfirmed one must leave it untouched.
    EXPECT_EQ(f.writer->body_updates, 0);
    if (!c.retryable) continue;

    EvidenceResult retry = f.Submit();
    EXPECT_EQ(retry.decision, core::Decision::kAdmitted) << retry.reason;
    EXPECT_EQ(retry.head_sha, kNewHead);
    // Still 1 after two submits: the retry went on from the existing commit to the confirmation
    // and the body update that the first run did not finish.
    EXPECT_EQ(f.writer->commits, 1);
    EXPECT_EQ(f.writer->body_updates, 1);
  }
}

// The pull request's branches after the commit are the ones it was validated on,
// byte for byte: a branch name differing in letter case is another branch.
TEST(FollowUp, TheConfirmationComparesBranchNamesExactly) {
  // The pointer to member picks which branch name changes, so one loop covers head and base.
  struct Case {
    const char* name;
    std::string core::ParentPullRequestValidationResult::*field;
    std::string renamed;
    std::string reason;
  } cases[] = {
      {"head branch", &core::ParentPullRequestValidationResult::head_branch, "Velmora/write-set-main-abc",
       "updated parent pull request head branch mismatch"},
      {"base branch", &core::ParentPullRequestValidationResult::base_branch, "Main",
       "updated parent pull request base branch mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FollowUpFixture f;
    // Renaming from the hook means the first validation saw the original name and the confirmation
    // sees the changed one. Done before Submit, the rename would be met by the first validation
    // instead.
    f.writer->on_commit = [&] { f.writer->parent.*c.field = c.renamed; };
    EvidenceResult a = f.Submit();
    EXPECT_EQ(a.reject_stage, core::RejectStage::kBranchIntegrityMismatch) << a.reason;
    EXPECT_NE(a.reason.find(c.reason), std::string::npos) << a.reason;
  }

  // Retargeted before the follow-up to "Main", which the key may write: not the
  // branch the write set was bound to.
  FollowUpFixture f;
  // The key's scope lists both spellings. Without "Main" in it, the refusal could come from the
  // scope check and would say nothing about the binding to the original branch.
  f.writer->parent.base_branch = "Main";
  EvidenceResult retargeted =
      f.Submit(FollowUpBody(), FollowUpFixture::Authenticated(Context::Background(), {"main", "Main"}));
  EXPECT_EQ(retargeted.reject_stage, core::RejectStage::kBasePolicyRevalidation) << retargeted.reason;
  EXPECT_EQ(retargeted.reason.rfind("parent pull request base branch changed since original Gateway PR snapshot", 0),
            0u)
      << retargeted.reason;
  EXPECT_EQ(f.writer->commits, 0);
}

TEST(FollowUp, WithoutAnAuthenticatedScopeIsRefused) {
  FollowUpFixture f;
  // Neither key id nor scope (no submit middleware in front): refused, not let through.
  EvidenceResult none = f.Submit(FollowUpBody(), Context::Background());
  EXPECT_EQ(none.decision, core::Decision::kBlocked);
  EXPECT_EQ(none.reject_stage, core::RejectStage::kRepoAllowlist);
  EXPECT_EQ(none.reason, "authenticated submit scope is required for follow-up authorization");
  // A key id without a scope: the same.
  EvidenceResult id_only =
      f.Submit(FollowUpBody(), core::ContextWithAuthenticatedAPIKeyID(Context::Background(), kKeyID));
  EXPECT_EQ(id_only.reason, "authenticated submit scope is required for follow-up authorization");
  // A scope whose branches do not cover the parent's base branch.
  EvidenceResult other =
      f.Submit(FollowUpBody("docs/b.md"), FollowUpFixture::Authenticated(Context::Background(), {"dev/*"}));
  EXPECT_EQ(other.reject_stage, core::RejectStage::kRepoAllowlist);
  EXPECT_EQ(other.reason, "submit key is not allowed for parent pull request base branch");
  EXPECT_EQ(f.writer->commits, 0);
}

// Walks one refusal through its cool-down: refused at 0 s, answered from the store at 59 s, run in
// full again at 60 s.
TEST(FollowUp, RepeatWithinCooldownIsAnsweredFromItsFingerprint) {
  FollowUpFixture f;
  f.writer->parent.gateway_owned = false;
  EvidenceResult first = f.Submit();
  ASSERT_EQ(first.reject_stage, core::RejectStage::kParentPROwnershipValidation);
  // The baseline for the check further down: a repeat answered from the store must leave this at
  // 1.
  ASSERT_EQ(f.writer->validations, 1);

  f.clock += std::chrono::seconds(59);
  EvidenceResult again = f.Submit();
  EXPECT_EQ(again.decision, core::Decision::kBlocked);
  EXPECT_EQ(again.reject_stage, core::RejectStage::kParentPROwnershipValidation);
  EXPECT_EQ(again.reason,
            "repeated rejected follow-up attempt is within cooldown for \"parent_pr_ownership_validation\"");
  // The stored refusal gives back its next action and its call for a person, so a repeat is as
  // final as the first answer was.
  EXPECT_EQ(again.next_action.Text(), "stop_and_surface_to_operator");
  EXPECT_EQ(again.next_action.NeedsPerson(), std::optional<bool>(true));
  EXPECT_EQ(again.pull_request_number, kPR);
  EXPECT_EQ(f.writer->validations, 1);  // no GitHub call
  EXPECT_EQ(f.StoredCount(FollowUpBody()), 2);

  // The agent message takes no part in the fingerprint.
  std::string other_message = FollowUpBody();
  // Replaces the six characters of "more" with its quotes. Everything else in the body stays
  // equal, so the fingerprint match can be put down to the message being left out.
  other_message.replace(other_message.find("\"more\""), 6, "\"again\"");
  EXPECT_EQ(f.Submit(other_message).reason.rfind("repeated rejected", 0), 0u);

  // Past the cool-down (60 s from the first refusal; repeats do not extend it) the
  // whole pipeline runs again.
  f.clock += std::chrono::seconds(1);
  // Exactly 60 s after the first refusal but 1 s after the latest repeats. The full reason and the
  // second validation show that the end of the cool-down is outside it.
  EvidenceResult later = f.Submit();
  EXPECT_EQ(later.reason, "parent pull request ownership could not be proven from existing Velmora markers");
  EXPECT_EQ(f.writer->validations, 2);
}

// Fills the store with refusals that share the key, the pull request or just the repository, then
// checks both sides of the limit: as many records as the limit still admit a follow-up, one more
// blocks it.
TEST(FollowUp, ThrottleLimitsAtTheirBoundaries) {
  struct Case {
    std::string name;
    int64_t limit;
    bool same_key, same_pr;
  } cases[] = {
      {"caller key", kFollowUpThrottleByCallerKey, true, false},
      {"parent pull request", kFollowUpThrottleByParentPR, false, true},
      {"repository", kFollowUpThrottleByRepo, false, false},
  };
  for (const auto& c : cases) {
    FollowUpFixture f;
    auto put = [&](int64_t i) {
      core::RejectedAttemptRecord r;
      // A different fingerprint per record makes each count as a separate refusal instead of a
      // repeat of one.
      r.fingerprint_hash = c.name + std::to_string(i);
      // Where the key is not under test, a different caller per record keeps the caller's own
      // count out of the case.
      r.caller_key_hash = c.same_key ? core::HashCallerKeyID(kKeyID) : "other" + std::to_string(i);
      r.operation = "update_gateway_pr_write_set";
      r.target_repo = kRepo;
      // Numbers from 1000 up can never equal kPR, which is 42, so the parent's count stays out of
      // the cases that do not test it.
      r.parent_pr_number = c.same_pr ? kPR : 1000 + i;
      r.decision = core::Decision::kBlocked;
      r.cooldown_until = f.clock + std::chrono::seconds(60);
      r.expires_at = f.clock + std::chrono::hours(1);
      ASSERT_TRUE(f.store->RecordRejectedAttempt(Context::Background(), r, f.clock));
    };
    for (int64_t i = 0; i < c.limit; ++i) put(i);
    EvidenceResult at_limit = f.Submit();
    EXPECT_EQ(at_limit.decision, core::Decision::kAdmitted) << c.name << ": " << at_limit.reason;

    // The loop wrote indexes 0 to limit - 1, so this is record number limit + 1 and the first to
    // exceed the limit.
    put(c.limit);
    EvidenceResult over = f.Submit(FollowUpBody("docs/b.md"));
    EXPECT_EQ(over.decision, core::Decision::kBlocked) << c.name;
    EXPECT_EQ(over.reject_stage, core::RejectStage::kRejectedAttemptRateLimit) << c.name;
    EXPECT_EQ(over.request_status, core::RequestStatus::kBlocked) << c.name;
    EXPECT_EQ(over.reason, "too many active rejected follow-up attempts were observed; retry after cooldown/backoff");
    // Blocked, yet retryable: nothing is wrong with the follow-up itself, and waiting is enough
    // for the records to expire.
    EXPECT_EQ(over.next_action.Retryable(), std::optional<bool>(true)) << c.name;
    EXPECT_EQ(over.pull_request_number, kPR) << c.name;
    EXPECT_EQ(f.StoredCount(FollowUpBody("docs/b.md")), 0) << c.name;  // the throttle itself is not remembered

    // Once they expire they count no more.
    f.clock += std::chrono::hours(1);
    f.reader->SetHead(kRepo, "main", kSnapshot);
    // Asks for nothing more than that the throttle no longer answers; the outcome of the follow-up
    // itself is left open.
    EXPECT_NE(f.Submit(FollowUpBody("docs/c.md")).reject_stage, core::RejectStage::kRejectedAttemptRateLimit) << c.name;
  }
}

TEST(FollowUp, OutcomeIsFinishedWhenTheCallerGoesAwayAfterTheCommit) {
  FollowUpFixture f;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init capture copies cancel because a structured binding could not be captured by name
  // before C++20. The hook fires once the fake holds the commit and before the service has its
  // answer.
  f.writer->on_commit = [cancel = cancel] { cancel(); };
  EvidenceResult e = f.Submit(FollowUpBody(), FollowUpFixture::Authenticated(ctx));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(e.decision, core::Decision::kAdmitted) << e.reason;
  // The fake turns away calls whose context is cancelled before it counts them. A count of 1 here
  // and 2 validations below therefore prove that the steps after the commit ran under a context
  // that the caller's cancel does not reach.
  EXPECT_EQ(f.writer->body_updates, 1);
  EXPECT_EQ(f.writer->validations, 2);
  // The activity event reached the store too.
  auto feed = f.store->ListRecentGatewayActivity(Context::Background(), core::GatewayActivityQuery{});
  ASSERT_TRUE(feed) << feed.error().Message();
  bool recorded = false;
  // Searches the whole feed instead of one position, so other events in it do not matter.
  for (const auto& a : *feed) {
    if (a.operation == "update_gateway_pr_write_set" && a.decision == "Admitted") recorded = true;
  }
  EXPECT_TRUE(recorded);
}

}  // namespace
}  // namespace gw::app
