/*
 * Submits single-file writes to the intent service through a fixture of in-memory ports and
 * compares the returned evidence with the traces left in those ports. A submission passes the
 * allow-list, the key and reuse lookups, policy and path checks, the read state, the drift check,
 * materialization and verification; from the policy stage on, the outcome is stored and then, in
 * most cases, published. Failures are injected by setting an error or a prepared answer on a port
 * before the submit, so setup has to come first. The tests build a new fixture for each scenario,
 * because its store, writer and call log accumulate what they are given. The later tests cover
 * warnings, stores with fewer abilities, and the wait that goes with a retryable answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <regex>

#include <fmt/core.h>

#include "app/internal/single_write.hpp"
#include "core/github_failure.hpp"
#include "core/outcome_enums.hpp"
#include "single_write_fixture.hpp"

namespace gw::app {
namespace {

using testfix::Fixture;
using testfix::kBlob;
using testfix::kBranch;
using testfix::kHead;
using testfix::kPolicyHash;
using testfix::kRepo;
using testfix::kSnapshot;
using testfix::WriteBody;

// Pins the full success path with one default body and no caller key. The other tests change one
// condition against this baseline, so a new stage or a new evidence field normally has to be added
// here first.
TEST(SingleWrite, AdmittedRunsEveryStageInOrderThenStoresAndPublishes) {
  Fixture f;
  WriteBody body;
  auto e = f.Submit(body);

  // The exact list fixes order as well as presence. The read state comes before the branch head is
  // fetched, both come before anything is written to GitHub, and the record is stored before the
  // verdict is published. A port call added, repeated or moved in the service fails here.
  EXPECT_EQ(f.log->Calls(),
            (std::vector<std::string>{"AdmitRepo", "FindSingleWriteRecords", "LoadPolicy", "ReadPathState",
                                      "FetchSnapshot", "FindOpenPRContext", "MaterializeChange",
                                      "VerifyMaterialization", "RecordExecutionDetailed", "PublishVerdict"}));

  const core::StructuredIntent intent = Fixture::Parse(body);
  const std::string intent_hash = Fixture::IntentHash(body);
  // This is the policy the service is expected to bind: the rules from the provider with
  // source_ref set to the submitted snapshot. It serves twice, as input to the expected binding
  // hash and in the whole-object comparison with what the writer received.
  core::Policy bound_policy{.mode = "guarded",
                            .allowed_paths = {"docs/*", "config/*"},
                            .blocked_paths = {"docs/secret.md"},
                            .source_ref = kSnapshot,
                            .policy_hash = kPolicyHash};
  const std::string binding = *core::ArtifactBindingHash(intent, bound_policy);

  EXPECT_EQ(e.decision, core::Decision::kAdmitted);
  EXPECT_EQ(e.reject_stage.Text(), "");
  EXPECT_EQ(e.reason, "");
  EXPECT_EQ(e.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(e.next_action.Text(), "review_pull_request");
  // Both flags are set to false rather than left unset. An answer without a next action leaves
  // them without a value, which the stage table checks separately.
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
  EXPECT_EQ(e.intent_id, intent_hash.substr(0, 32));  // the derived key's prefix
  EXPECT_EQ(e.request_id, "");
  EXPECT_EQ(e.policy_hash, kPolicyHash);
  EXPECT_EQ(e.base_sha, kSnapshot);
  EXPECT_EQ(e.target_branch, kBranch);
  EXPECT_EQ(e.integrity_hash, binding);
  EXPECT_EQ(e.requested_effect_hash, core::RequestedEffectHash(intent));
  // True because the branch head was really fetched and compared during this submission. Refusals
  // that come before a successful fetch leave it false.
  EXPECT_TRUE(e.fresh_drift_check_performed);
  EXPECT_EQ(e.created_branch, "velmora/docs-a");
  EXPECT_EQ(e.head_sha, kHead);
  EXPECT_EQ(e.pull_request_number, 42);
  EXPECT_EQ(e.pr_url, "https://github.test/acme/widgets/pull/42");
  EXPECT_FALSE(e.reused_existing_pr);
  EXPECT_TRUE(e.warnings.empty());

  // The order handed to GitHub.
  auto changes = f.writer->Materialized();
  // Stops the test when the count is wrong, so that the indexing below cannot read past the end of
  // the vector.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].intent, intent);
  EXPECT_EQ(changes[0].policy, bound_policy);
  // With no caller key the intent hash doubles as the idempotency key, so the two fields are equal
  // here. With a caller key only idempotency_key takes the caller's text.
  EXPECT_EQ(changes[0].idempotency_key, intent_hash);
  EXPECT_EQ(changes[0].intent_hash, intent_hash);
  EXPECT_EQ(changes[0].base_snapshot, kSnapshot);
  // The base is what the caller submitted and the observed value is the head the reader returned.
  // They match here; HeadComparisonIgnoresLetterCaseAndBlanks shows them differing in spelling.
  EXPECT_EQ(changes[0].observed_snapshot, kSnapshot);
  // The writer gets evidence that is already admitted and bound, before any branch or pull request
  // exists. The created_branch, head_sha and pull request fields can only join the evidence after
  // the writer returns.
  EXPECT_EQ(changes[0].evidence.decision, core::Decision::kAdmitted);
  EXPECT_EQ(changes[0].evidence.integrity_hash, binding);
  EXPECT_EQ(changes[0].evidence.request_status, core::RequestStatus::kAdmitted);

  auto checks = f.writer->Verifications();
  ASSERT_EQ(checks.size(), 1u);
  // The verifier is asked about what the writer reported, meaning the branch, head, number and
  // URL, together with the effect and binding hashes computed earlier. That is how the result on
  // GitHub is tied back to the intent that was admitted.
  EXPECT_EQ(checks[0], (core::MaterializationVerificationRequest{"write", kRepo, kBranch, "velmora/docs-a", kHead, 42,
                                                                 "https://github.test/acme/widgets/pull/42",
                                                                 e.requested_effect_hash, binding}));

  // Stored first, under the derived key, with the intent for the store's columns.
  auto rec = f.store->Record(intent_hash);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status.Text(), "admitted");
  EXPECT_EQ(rec->request_id, "");
  EXPECT_EQ(rec->intent_hash, intent_hash);
  EXPECT_EQ(rec->requested_effect_hash, e.requested_effect_hash);
  EXPECT_EQ(rec->materialization_ref, "https://github.test/acme/widgets/pull/42");
  // The record holds the complete answer, including the pull request fields filled in after
  // materialization. Equality holds because publication succeeded; a failed publication would add
  // a warning to the answer alone.
  EXPECT_EQ(rec->evidence, e);
  EXPECT_EQ(rec->created_at, f.clock.Now());
  // A record lives 24 hours from its creation. The exact comparison needs a fixture clock that
  // does not move between the submit and this line.
  EXPECT_EQ(rec->expires_at, f.clock.Now() + std::chrono::hours(24));
  ASSERT_EQ(f.store->RecordedIntents().size(), 1u);
  EXPECT_EQ(f.store->RecordedIntents()[0], intent);

  // Then published, naming the materialized head as the snapshot.
  auto published = f.writer->Published();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], e);
  // The published intent differs from the submitted one in this field: it carries the new head
  // rather than the base snapshot, so the verdict is attached to the commit that was just created.
  EXPECT_EQ(f.writer->PublishedIntents()[0].snapshot_hash, kHead);
  EXPECT_EQ(f.writer->PublishedIntentHashes()[0], intent_hash);
  EXPECT_TRUE(f.store->Activities().empty());
}

// A caller key is stored in full, while the intent id takes at most its first 32 characters. The
// second key has 36 characters, 26 letters and 10 digits, so the id keeps the letters and
// "012345". The short "req-1" is used unchanged, without padding.
TEST(SingleWrite, CallerKeyIsStoredAndNamesTheIntent) {
  struct Case {
    std::string key, intent_id;
  } cases[] = {
      {"req-1", "req-1"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto e = f.Submit(WriteBody{}, c.key);
    EXPECT_EQ(e.decision, core::Decision::kAdmitted) << c.key;
    EXPECT_EQ(e.intent_id, c.intent_id);
    EXPECT_EQ(e.request_id, c.key);
    // Looked up by the full key, not by the shortened intent id. Two long keys with the same first
    // 32 characters therefore share an intent id but not a record.
    auto rec = f.store->Record(c.key);
    ASSERT_TRUE(rec) << c.key;
    EXPECT_EQ(rec->request_id, c.key);
    EXPECT_EQ(f.writer->Materialized().at(0).idempotency_key, c.key);
  }
}

// One row per stage that refuses: what the answer says and which side effects happen.
struct StageCase {
  // Used as the trace label for the row. The rows use designated initializers, which C++ requires
  // in declaration order, so moving a field in this struct means reordering the rows that set it.
  std::string name;
  // Runs before the service is built and before the body is turned into JSON, so it may change the
  // ports, the request or the key. A row that only removes a port leaves it empty.
  std::function<void(Fixture&, WriteBody&, std::string& key)> setup;
  std::function<std::shared_ptr<IntentService>(const Fixture&)> build;  // null: every port present
  // Expected texts, compared even when left empty. A row without request_status or next_action
  // therefore claims that the answer has none. The four rows that refuse before the policy stage
  // have no request_status and also store nothing.
  std::string decision, stage, reason, request_status, next_action;
  bool human = false;     // with a next action
  // The status of the stored record, which is separate from request_status. A blocked answer may
  // be stored as "retryable", which keeps the key open for another run, or as "blocked", which is
  // final.
  std::string stored_as;  // empty: nothing stored
  // True expects exactly one published verdict and false expects none. It is false for the
  // allow-list refusal, for the row without a writer, and for the rows that fail at verification.
  bool published = true;
  bool activity = false;
  // True only for rows in which the head was fetched, including those where the fetched head then
  // counts as drift. A fetch that fails leaves it false although the stage is drift_revalidation
  // too.
  bool fresh_drift = false;
  std::vector<std::string> warnings = {};
};

// Runs one refusal per row, roughly in stage order. Each row breaks one thing and leaves the rest
// of the default request valid, so the stage named in the answer is the first one that could have
// refused.
TEST(SingleWrite, EachStageRefusesWithItsEvidence) {
  // A well-formed commit id different from the snapshot, so the drift row fails on the comparison
  // and not on the shape of the value.
  const std::string moved = "fedcba9876543210fedcba9876543210fedcba98";
  const std::vector<StageCase> cases = {
      {.name = "repo allow-list",
       .setup = [](Fixture&, WriteBody& b, std::string&) { b.repo = "acme/other"; },
       .decision = "Blocked",
       .stage = "repo_allowlist",
       .reason = "target repo is not in the configured allowlist",
       .next_action = "review_policy_rules",
       .published = false,
       .activity = true},
      {.name = "idempotency key",
       .setup = [](Fixture&, WriteBody&, std::string& k) { k = "not allowed!"; },
       .decision = "Blocked",
       .stage = "core_validation",
       .reason =
           "invalid idempotency key: idempotency key may contain only ASCII letters, digits, dot, underscore, and "
           "hyphen"},
      {.name = "lookup by key",
       .setup = [](Fixture& f, WriteBody&, std::string&) { f.store->find_err = Error::New("disk gone"); },
       .decision = "Conflict",
       .stage = "idempotency",
       .reason = "failed to check idempotency: disk gone"},
      {.name = "lookup by effect",
       .setup = [](Fixture& f, WriteBody&, std::string&) { f.store->find_by_effect_err = Error::New("disk gone"); },
       .decision = "Conflict",
       .stage = "idempotency",
       .reason = "failed to check requested effect reuse: disk gone"},
      {.name = "no policy provider",
       .build = [](const Fixture& f) { return f.Service(f.writer, f.store, f.reader, nullptr); },
       .decision = "Blocked",
       .stage = "artifact_binding",
       .reason = "policy provider is not configured",
       .request_status = "blocked",
       .stored_as = "blocked"},
      {.name = "no reader",
       .build = [](const Fixture& f) { return f.Service(f.writer, f.store, nullptr, f.policy); },
       .decision = "Blocked",
       .stage = "artifact_binding",
       .reason = "target reader is not configured",
       .request_status = "blocked",
       .stored_as = "blocked"},
      // Without a writer the verdict cannot be published either.
      {.name = "no writer",
       .build = [](const Fixture& f) { return f.Service(nullptr, f.store, f.reader, f.policy); },
       .decision = "Blocked",
       .stage = "artifact_binding",
       .reason = "target writer is not configured",
       .request_status = "blocked",
       .stored_as = "blocked",
       .published = false,
       .warnings = {"verdict_publication_failed"}},
      {.name = "policy file",
       .setup = [](Fixture& f, WriteBody&, std::string&) { f.policy->Fail(Error::New("no such file")); },
       .decision = "Blocked",
       .stage = "policy_scope",
       .reason = "failed to load policy: no such file",
       .request_status = "blocked",
       .next_action = "review_policy_rules",
       .stored_as = "blocked"},
      // A policy file GitHub could not be asked for: the stage and reason stay, the
      // record is not final and the same key runs again.
      {.name = "policy file, GitHub gave no verdict",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // Compare with the row above, where a plain error is final and points to the policy
             // rules. Here the error says that GitHub answered 503, so only the next action and
             // the stored status change; the decision, stage and request status stay the same.
             f.policy->Fail(core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kGetContents, 503},
                 Error::New("503 Service Unavailable")));
           },
       .decision = "Blocked",
       .stage = "policy_scope",
       .reason = "failed to load policy: 503 Service Unavailable",
       .request_status = "blocked",
       .next_action = "retry_after_backoff",
       .stored_as = "retryable"},
      {.name = "path outside the allow-list",
       .setup = [](Fixture&, WriteBody& b, std::string&) { b.file_path = "src/main.go"; },
       .decision = "Blocked",
       .stage = "policy_scope",
       .reason = R"(path not in allowlist: "src/main.go")",
       .request_status = "blocked",
       .stored_as = "blocked"},
      {.name = "blocked path",
       .setup = [](Fixture&, WriteBody& b, std::string&) { b.file_path = "docs/secret.md"; },
       .decision = "Blocked",
       .stage = "policy_scope",
       .reason = R"(situational access denied: "docs/secret.md")",
       .request_status = "blocked",
       .stored_as = "blocked"},
      {.name = "content sanity",
       .setup =
           [](Fixture&, WriteBody& b, std::string&) {
             b.file_path = "config/app.json";
             b.payload = "{not json";
           },
       .decision = "Blocked",
       .stage = "content_sanity",
       .reason = "content sanity failed: content sanity rejected invalid json content: parse config/app.json",
       .request_status = "blocked",
       .next_action = "revise_payload",
       .stored_as = "blocked"},
      {.name = "read state",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // The default body declares the file absent, so placing a blob at the snapshot is
             // enough to contradict it. The state is set for the snapshot because the service
             // reads there and not at the branch head.
             f.reader->SetPath(kRepo, kSnapshot, "docs/a.md", {true, "blob", kBlob});
           },
       .decision = "Conflict",
       .stage = "read_state_validation",
       .reason = "target file exists but source_state was absent",
       .request_status = "conflict",
       .next_action = "re_read_target_file",
       .stored_as = "conflict"},
      // Only GitHub's 404 of the branch says it is not there; a port failure of no
      // GitHub call keeps the stage's own answer.
      {.name = "snapshot fetch",
       .setup = [](Fixture& f, WriteBody&, std::string&) { f.reader->FailFetch(Error::New("reader broken")); },
       .decision = "Blocked",
       .stage = "drift_revalidation",
       .reason = "failed to fetch target snapshot: reader broken",
       .request_status = "blocked",
       .stored_as = "blocked"},
      // Our deadline ended the read before GitHub was asked, or the answer was lost:
      // no verdict on the branch.
      {.name = "snapshot fetch past the deadline",
       .setup = [](Fixture& f, WriteBody&,
                   std::string&) { f.reader->FailFetch(Error::Wrap("get ref", ErrContextDeadlineExceeded())); },
       .decision = "Blocked",
       .stage = "drift_revalidation",
       .reason = "failed to fetch target snapshot: get ref: context deadline exceeded",
       .request_status = "blocked",
       .next_action = "retry_after_backoff",
       .stored_as = "retryable"},
      {.name = "snapshot fetch, answer lost",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // Status 0 stands for a request that got no HTTP answer. The fields are otherwise the
             // same as in the 403 row below, so the status alone separates a retry from a final
             // refusal.
             f.reader->FailFetch(core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kGetRef, 0},
                 Error::New("connection reset")));
           },
       .decision = "Blocked",
       .stage = "drift_revalidation",
       .reason = "failed to fetch target snapshot: connection reset",
       .request_status = "blocked",
       .next_action = "retry_after_backoff",
       .stored_as = "retryable"},
      {.name = "target branch missing",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // Here the kind decides: kNotFound on the branch reference is an answer about the
             // branch itself. The record is final and the caller is told to read the branch again
             // instead of sending the same request once more.
             f.reader->FailFetch(core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kNotFound, core::GitHubStep::kGetRef, 404},
                 Error::New("404 Not Found")));
           },
       .decision = "Blocked",
       .stage = "drift_revalidation",
       .reason = "failed to fetch target snapshot: 404 Not Found",
       .request_status = "blocked",
       .next_action = "re_read_target_branch",
       .stored_as = "blocked"},
      {.name = "snapshot fetch rate limited",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // A rate limit says nothing about the branch, so the answer is retryable and the
             // stored record leaves the key open.
             f.reader->FailFetch(core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kRateLimited, core::GitHubStep::kGetRef, 429},
                 Error::New("429 Too Many Requests")));
           },
       .decision = "Blocked",
       .stage = "drift_revalidation",
       .reason = "failed to fetch target snapshot: 429 Too Many Requests",
       .request_status = "blocked",
       .next_action = "retry_after_backoff",
       .stored_as = "retryable"},
      {.name = "snapshot fetch refused",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // A plain 403 is a verdict on the request, and repeating it would not help. The
             // answer is final and asks for a person, unlike a 403 whose kind is kRateLimited,
             // which the wait test at the end treats as retryable.
             f.reader->FailFetch(core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kGetRef, 403},
                 Error::New("403 Resource not accessible by integration")));
           },
       .decision = "Blocked",
       .stage = "drift_revalidation",
       .reason = "failed to fetch target snapshot: 403 Resource not accessible by integration",
       .request_status = "blocked",
       .next_action = "stop_and_surface_to_operator",
       .human = true,
       .stored_as = "blocked"},
      {.name = "drift",
       .setup = [moved](Fixture& f, WriteBody&, std::string&) { f.reader->SetHead(kRepo, kBranch, moved); },
       .decision = "Conflict",
       .stage = "drift_revalidation",
       .reason = std::string("target branch has drifted from snapshot \"") + kSnapshot + "\" to \"" + moved + "\"",
       .request_status = "conflict",
       .next_action = "re_read_target_branch",
       .stored_as = "conflict",
       .fresh_drift = true},
      {.name = "empty head",
       .setup = [](Fixture& f, WriteBody&, std::string&) { f.reader->SetHead(kRepo, kBranch, "  "); },
       .decision = "Conflict",
       .stage = "drift_revalidation",
       .reason = std::string("target branch has drifted from snapshot \"") + kSnapshot + "\" to \"  \"",
       .request_status = "conflict",
       .next_action = "re_read_target_branch",
       .stored_as = "conflict",
       .fresh_drift = true},
      // Nothing a reference reaches was made, and GitHub gave no verdict: not final.
      {.name = "materialization before impact, no verdict",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // No status is given and the effect is unknown, so the service cannot treat this as a
             // refusal. The decision becomes Error rather than Blocked because the write was
             // already admitted when the writer failed.
             f.writer->materialize_err = core::NewGitHubFailure(
                 {core::GitHubEffect::kUnknown, core::GitHubFailureKind::kOther, core::GitHubStep::kCreateTree},
                 Error::New("github down"));
           },
       .decision = "Error",
       .stage = "artifact_binding",
       .reason = "failed to materialize admitted change: github down",
       .request_status = "materialization_error",
       .next_action = "retry_after_backoff",
       .stored_as = "retryable",
       .fresh_drift = true},
      // GitHub refused outright: final, for an operator.
      {.name = "materialization refused",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // Differs from the row above in having a known lack of effect and a 403. That makes
             // it final, with the same request status but a record stored as "blocked".
             f.writer->materialize_err = core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kCreateBlob, 403},
                 Error::New("Resource not accessible by integration"));
           },
       .decision = "Error",
       .stage = "artifact_binding",
       .reason = "failed to materialize admitted change: Resource not accessible by integration",
       .request_status = "materialization_error",
       .next_action = "stop_and_surface_to_operator",
       .human = true,
       .stored_as = "blocked",
       .fresh_drift = true},
      {.name = "materialization conflict",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // kConflict is final even without an HTTP status, so the kind alone is enough to rule
             // out a retry here. The answer's decision is still Error, because the conflict arose
             // after admission and not in a check on the submitted state.
             f.writer->materialize_err = core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kConflict, core::GitHubStep::kCreateRef},
                 Error::New("github materialization conflict: branch taken"));
           },
       .decision = "Error",
       .stage = "artifact_binding",
       .reason = "failed to materialize admitted change: github materialization conflict: branch taken",
       .request_status = "materialization_error",
       .next_action = "stop_and_surface_to_operator",
       .human = true,
       .stored_as = "blocked",
       .fresh_drift = true},
      // GitHub may hold the branch or pull request: not final, retry.
      {.name = "materialization after possible impact",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // Same answer as the kCreateTree row, but now at the step that creates the reference,
             // where an unknown effect may have left a branch behind. Storing this as final would
             // block the repeat that can find out.
             f.writer->materialize_err = core::NewGitHubFailure(
                 {core::GitHubEffect::kUnknown, core::GitHubFailureKind::kOther, core::GitHubStep::kCreateRef},
                 Error::New("connection reset"));
           },
       .decision = "Error",
       .stage = "artifact_binding",
       .reason = "failed to materialize admitted change: connection reset",
       .request_status = "materialization_error",
       .next_action = "retry_after_backoff",
       .stored_as = "retryable",
       .fresh_drift = true},
      // GitHub refused the verifier's read outright: final, for an operator.
      {.name = "verification refused",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // The pull request has been made by the time the verifier fails. The outcome is
             // stored but not published, since nothing has confirmed that the change on GitHub is
             // the one that was admitted.
             f.writer->verify_err = core::NewGitHubFailure(
                 {core::GitHubEffect::kNone, core::GitHubFailureKind::kOther, core::GitHubStep::kGetPull, 403},
                 Error::New("Resource not accessible by integration"));
           },
       .decision = "Error",
       .stage = "verification_required",
       .reason = "Resource not accessible by integration",
       .request_status = "verification_required",
       .next_action = "stop_and_surface_to_operator",
       .human = true,
       .stored_as = "blocked",
       .published = false,
       .fresh_drift = true},
      {.name = "verification error",
       .setup = [](Fixture& f, WriteBody&, std::string&) { f.writer->verify_err = Error::New("connection reset"); },
       .decision = "Error",
       .stage = "verification_required",
       .reason = "connection reset",
       .request_status = "verification_required",
       .next_action = "retry_after_backoff",
       .stored_as = "retryable",
       .published = false,
       .fresh_drift = true},
      {.name = "branch integrity mismatch",
       .setup =
           [](Fixture& f, WriteBody&, std::string&) {
             // The verifier answered, and its answer is negative, which is different from failing
             // with an error. The status text becomes both the reject stage and the request
             // status. No reason is set here, so the general text is used; a reason from the
             // verifier would replace it.
             f.writer->verification = {
                 .verified = false, .status = core::MaterializationStatusValue::FromText("branch_integrity_mismatch")};
           },
       .decision = "Conflict",
       .stage = "branch_integrity_mismatch",
       .reason = "post-materialization verification did not prove required GitHub invariants",
       .request_status = "branch_integrity_mismatch",
       .next_action = "stop_and_surface_to_operator",
       .human = true,
       .stored_as = "conflict",
       .published = false,
       .fresh_drift = true},
      {.name = "no verifier",
       .build =
           [](const Fixture& f) {
             // A writer that can materialize but offers no verification. It takes over next_ref so
             // that materialization returns the usual result and the run gets as far as the
             // missing verifier. The fixture's own writer is not part of this service, so it stays
             // empty.
             auto w = std::make_shared<testing::MemoryBasicWriter>();
             w->next_ref = f.writer->next_ref;
             return f.Service(w, f.store, f.reader, f.policy);
           },
       .decision = "Error",
       .stage = "verification_required",
       .reason = "materialization verifier is not configured",
       .request_status = "verification_required",
       .next_action = "stop_and_surface_to_operator",
       .human = true,
       .stored_as = "blocked",
       .published = false,
       .fresh_drift = true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteBody body;
    std::string key;
    // Must come before the service is built and the body is serialized, since it may alter the
    // ports, the body and the key used two lines below.
    if (c.setup) c.setup(f, body, key);
    auto svc = c.build ? c.build(f) : f.Service();
    // An empty key asks the service to derive one from the intent; only the idempotency key row
    // sends a key of its own.
    auto e = svc->SubmitIntentWithKey(Context::Background(), body.JSON(), key);

    EXPECT_EQ(e.decision.Text(), c.decision);
    EXPECT_EQ(e.reject_stage.Text(), c.stage);
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.request_status.Text(), c.request_status);
    EXPECT_EQ(e.next_action.Text(), c.next_action);
    // Without a next action both flags must have no value at all. A plain false would claim that a
    // decision on retrying had been made.
    if (c.next_action.empty()) {
      EXPECT_FALSE(e.next_action.Retryable().has_value());
      EXPECT_FALSE(e.next_action.NeedsPerson().has_value());
    } else {
      // In this table retry_after_backoff is the one action that may be repeated unchanged. The
      // re-read and revise actions need a different request, so they report false although no
      // person is needed.
      EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(c.next_action == "retry_after_backoff"));
      EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(c.human));
    }
    EXPECT_EQ(e.fresh_drift_check_performed, c.fresh_drift);
    EXPECT_EQ(e.warnings, c.warnings);

    auto records = f.store->Records();
    if (c.stored_as.empty()) {
      EXPECT_TRUE(records.empty());
    } else {
      // A fatal assertion leaves the whole test function, so a wrong count here also skips the
      // rows that follow.
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].status.Text(), c.stored_as);
      // The record keeps the same decision and request status as the answer, so a later lookup can
      // return the refusal as it was given.
      EXPECT_EQ(records[0].evidence.decision.Text(), c.decision);
      EXPECT_EQ(records[0].evidence.request_status.Text(), c.request_status);
      EXPECT_TRUE(records[0].evidence.warnings.empty());  // stored before publication
    }
    auto published = f.writer->Published();
    if (c.published) {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published[0].decision.Text(), c.decision);
      EXPECT_EQ(published[0].reason, c.reason);
    } else {
      EXPECT_TRUE(published.empty());
    }
    EXPECT_EQ(f.store->Activities().size(), c.activity ? 1u : 0u);
  }
}

// Evidence fills up stage by stage, and a refusal keeps what was known at that point. Each block
// stops at a different stage and checks which fields are present and which are still empty.
TEST(SingleWrite, RefusalsCarryTheFieldsGatheredSoFar) {
  {
    Fixture f;  // an allow-list refusal happens before the key exists: the intent id stays random
    WriteBody body;
    body.repo = "acme/other";
    auto e = f.Submit(body);
    // regex_match has to match the whole text, so this also fixes the length at 32 lowercase hex
    // digits.
    EXPECT_TRUE(std::regex_match(e.intent_id, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(e.intent_id, Fixture::IntentHash(body).substr(0, 32));
    auto acts = f.store->Activities();
    // The allow-list refusal leaves an activity entry instead of a record or a published verdict.
    // The entry carries request_status "blocked" although the answer's own request_status is empty
    // for this refusal.
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].operation, "write");
    EXPECT_EQ(acts[0].request_status, "blocked");
    EXPECT_EQ(acts[0].target_repo, "acme/other");
  }
  {
    Fixture f;  // a key failure is published without an intent hash
    // The blank makes the key invalid. The check on the key comes before the intent hash is passed
    // on, so the verdict goes out with an empty hash.
    auto e = f.Submit(WriteBody{}, "bad key");
    ASSERT_EQ(f.writer->PublishedIntentHashes().size(), 1u);
    EXPECT_EQ(f.writer->PublishedIntentHashes()[0], "");
  }
  {
    Fixture f;  // a path refusal keeps the policy hash and the caller's key, and adds no next action
    WriteBody body;
    body.file_path = "src/x.go";
    auto e = f.Submit(body, "req-7");
    // The policy is loaded before the path is matched against it, so its hash is already known
    // when the path is refused.
    EXPECT_EQ(e.policy_hash, kPolicyHash);
    EXPECT_EQ(e.request_id, "req-7");
    EXPECT_EQ(e.intent_id, "req-7");
    EXPECT_FALSE(e.requested_effect_hash.empty());
    // The hash published with the verdict belongs to the intent and not to the caller's key, even
    // though the key names the record and the intent id.
    EXPECT_EQ(f.writer->PublishedIntentHashes().at(0), Fixture::IntentHash(body));
  }
  {
    Fixture f;  // a policy-file refusal has no policy hash
    f.policy->Fail(Error::New("gone"));
    EXPECT_EQ(f.Submit(WriteBody{}).policy_hash, "");
  }
  {
    Fixture f;  // a failed materialization keeps the binding that was admitted, and names the branch it wrote to
    // Fails at the last writing step with an unknown effect, so the branch may exist while no pull
    // request is confirmed.
    f.writer->materialize_err = core::NewGitHubFailure(
        {core::GitHubEffect::kUnknown, core::GitHubFailureKind::kOther, core::GitHubStep::kCreatePull},
        Error::New("github down"));
    auto e = f.Submit(WriteBody{});
    EXPECT_FALSE(e.integrity_hash.empty());
    EXPECT_EQ(e.pr_url, "");
    EXPECT_EQ(e.created_branch, "");
    // The service chooses the branch name before it calls the writer, so the name is known even
    // though the writer returned nothing. The answer leaves created_branch empty, while the record
    // keeps the name as the only pointer to what may be on GitHub.
    const std::string branch = f.writer->Materialized().at(0).branch_name;
    EXPECT_TRUE(branch.starts_with("velmora/main-")) << branch;
    EXPECT_EQ(f.store->Records().at(0).materialization_ref, branch);
  }
  {
    Fixture f;  // an unconfirmed pull request is stored with its reference and its pull-request fields
    // Unlike the branch mismatch in the stage table, evidence_missing gives the decision Error
    // instead of Conflict, and the verifier's own reason is passed through.
    f.writer->verification = {.verified = false,
                              .status = core::MaterializationStatusValue::FromText("evidence_missing"),
                              .reason = "no guard block"};
    auto e = f.Submit(WriteBody{});
    EXPECT_EQ(e.decision, core::Decision::kError);
    EXPECT_EQ(e.reject_stage, core::RejectStage::kEvidenceMissing);
    EXPECT_EQ(e.reason, "no guard block");
    EXPECT_EQ(e.pull_request_number, 42);
    EXPECT_EQ(f.store->Records().at(0).materialization_ref, "https://github.test/acme/widgets/pull/42");
    EXPECT_TRUE(f.writer->Published().empty());
  }
}

// Compares the state the caller claims for the file with what the reader finds at the submitted
// snapshot. An exact blob is needed for "present" and nothing at all for "absent"; a directory
// counts as no file, so it gets the same reason as a missing path.
TEST(SingleWrite, ReadStateIsCheckedAtTheSnapshot) {
  const std::string absent_present = "target file is absent but source_state was present";
  struct Case {
    std::string name, source_state, read_blob_sha;
    // A default TargetPathState means that the path does not exist. In the capitals row both the
    // type " BLOB " and the blob id are accepted, so blanks around the type and letter case in
    // either field do not matter.
    std::optional<core::TargetPathState> state;  // nullopt: the port fails
    std::string reason;                          // empty: passes
  } cases[] = {
      {"absent, nothing there", "absent", "", core::TargetPathState{}, ""},
      {"absent, file there", "absent", "", core::TargetPathState{true, "blob", kBlob},
       "target file exists but source_state was absent"},
      {"present, nothing there", "present", kBlob, core::TargetPathState{}, absent_present},
      {"present, same blob", "present", kBlob, core::TargetPathState{true, "blob", kBlob}, ""},
      {"present, blob in capitals", "present", kBlob,
       core::TargetPathState{true, " BLOB ", "89ABCDEF0123456789ABCDEF0123456789ABCDEF"}, ""},
      {"present, other blob", "present", kBlob,
       core::TargetPathState{true, "blob", "0000000000000000000000000000000000000000"},
       "submitted read_blob_sha does not match file blob at requested snapshot"},
      {"present, directory", "present", kBlob, core::TargetPathState{true, "tree", kBlob}, absent_present},
      {"port fails", "absent", "", std::nullopt, "read-state could not be verified at the requested snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    WriteBody body;
    body.source_state = c.source_state;
    body.read_blob_sha = c.read_blob_sha;
    if (c.state) {
      f.reader->SetPath(kRepo, kSnapshot, body.file_path, *c.state);
    } else {
      // The port's message must not reach the caller. The expected reason is a fixed sentence, so
      // passing "secret detail" on would fail the comparison.
      f.reader->FailRead(Error::New("secret detail"));
    }
    auto e = f.Submit(body);
    if (c.reason.empty()) {
      EXPECT_EQ(e.decision, core::Decision::kAdmitted);
    } else {
      // A port failure gives the same conflict and the same next action as a real mismatch: a
      // state that cannot be verified is treated as not matching.
      EXPECT_EQ(e.decision, core::Decision::kConflict);
      EXPECT_EQ(e.reject_stage, core::RejectStage::kReadStateValidation);
      EXPECT_EQ(e.reason, c.reason);
      EXPECT_EQ(e.next_action.Text(), "re_read_target_file");
      EXPECT_EQ(f.reader->FetchCalls(), 0);  // drift is checked after the read state
    }
    // One read per submission, and at the snapshot rather than the branch name. This holds for the
    // failing port too, so the service does not try again by itself.
    EXPECT_EQ(f.reader->ReadRefs(), std::vector<std::string>{kSnapshot});
  }
}

// Equal commit ids written differently are not drift. A head made only of blanks still is, as the
// empty head row in the stage table shows.
TEST(SingleWrite, HeadComparisonIgnoresLetterCaseAndBlanks) {
  Fixture f;
  f.reader->SetHead(kRepo, kBranch, " 0123456789ABCDEF0123456789ABCDEF01234567\n");
  auto e = f.Submit(WriteBody{});
  EXPECT_EQ(e.decision, core::Decision::kAdmitted);
  // The comparison ignores case and blanks, but the writer gets the head exactly as the reader
  // returned it, with the leading blank and the newline.
  EXPECT_EQ(f.writer->Materialized().at(0).observed_snapshot, " 0123456789ABCDEF0123456789ABCDEF01234567\n");
}

// In fast mode, content that does not parse as JSON or YAML is let through with a warning, while
// guarded mode refuses it. The binary row needs an explicit length of 3, because its first byte is
// zero and would otherwise end the string at once.
TEST(SingleWrite, FastModeReportsRelaxedContentChecks) {
  struct Case {
    std::string mode, path, payload;
    std::string decision, message;  // message empty: no warning
  } cases[] = {
      {"fast", "config/a.yaml", "a: [", "Admitted",
       "payload was admitted in fast mode even though YAML is not parseable"},
      {"fast", "config/a.json", "{", "Admitted", "payload was admitted in fast mode even though JSON is not parseable"},
      {"fast", "config/a.json", "{}", "Admitted", ""},
      {"fast", "docs/bin.md", std::string("\x00\x01\x02", 3), "Admitted", ""},  // binary: no warning
      {"guarded", "config/a.yaml", "a: [", "Blocked", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.path);
    Fixture f;
    // Replaces the fixture's policy so that the mode varies by row. Both path patterns stay
    // allowed; otherwise the config/ and docs/ rows would stop at the path check.
    f.policy->SetPolicy(
        kRepo, core::Policy{.mode = c.mode, .allowed_paths = {"docs/*", "config/*"}, .policy_hash = kPolicyHash});
    WriteBody body;
    body.file_path = c.path;
    body.payload = c.payload;
    auto e = f.Submit(body);
    EXPECT_EQ(e.decision.Text(), c.decision);
    // The remaining checks apply to admitted answers. The guarded refusal is covered field by
    // field in the stage table.
    if (c.decision != "Admitted") continue;
    if (c.message.empty()) {
      EXPECT_TRUE(e.warnings.empty());
      EXPECT_EQ(e.request_status, core::RequestStatus::kAdmitted);
    } else {
      // Each warning appears twice: as a bare code in warnings, and with its message in
      // warning_details. Callers that read only the codes still see it.
      EXPECT_EQ(e.warnings, std::vector<std::string>{"fast_mode_content_validation_relaxed"});
      EXPECT_EQ(e.warning_details,
                (std::vector<core::EvidenceWarning>{{"fast_mode_content_validation_relaxed", c.message, "warning"}}));
      EXPECT_EQ(e.request_status, core::RequestStatus::kAdmittedWithWarning);
      // The warned status is settled before the writer is called, so the order to GitHub, the
      // stored record and the answer agree. Computing it later would leave the first two with
      // plain "admitted".
      EXPECT_EQ(f.writer->Materialized().at(0).evidence.request_status, core::RequestStatus::kAdmittedWithWarning);
      EXPECT_EQ(f.store->Records().at(0).evidence.request_status, core::RequestStatus::kAdmittedWithWarning);
    }
  }
}

TEST(SingleWrite, OpenPullRequestsAddWarnings) {
  {
    Fixture f;
    f.store->open_pr_context = {true, true};
    auto e = f.Submit(WriteBody{});
    EXPECT_EQ(e.decision, core::Decision::kAdmitted);
    // The order is fixed as well: the sibling on the same base comes first, then the pull request
    // on the same path. The detail at index 1 below relies on it.
    EXPECT_EQ(e.warnings, (std::vector<std::string>{"pending_base_sibling_pr", "pending_same_path_pr"}));
    ASSERT_EQ(e.warning_details.size(), 2u);
    EXPECT_EQ(e.warning_details[1].message,
              "Another open Velmora pull request already modifies this target path. Review ordering before merge.");
    EXPECT_EQ(e.request_status, core::RequestStatus::kAdmittedWithWarning);
    // The lookup is keyed by repo, branch, snapshot, effect hash and path, joined here with bars.
    // The effect hash must therefore have been computed before this query runs.
    EXPECT_EQ(f.store->OpenPRQueries(), std::vector<std::string>{std::string(kRepo) + "|" + kBranch + "|" + kSnapshot +
                                                                 "|" + e.requested_effect_hash + "|docs/a.md"});
  }
  {
    Fixture f;  // a failed lookup adds nothing and changes nothing
    // The context stays set while the lookup fails, so a service that used it in spite of the
    // error would show two warnings. The lookup is only advice, and its failure must not stop an
    // admitted write.
    f.store->open_pr_context = {true, true};
    f.store->open_pr_err = Error::New("locked");
    auto e = f.Submit(WriteBody{});
    EXPECT_EQ(e.decision, core::Decision::kAdmitted);
    EXPECT_TRUE(e.warnings.empty());
    EXPECT_EQ(e.request_status, core::RequestStatus::kAdmitted);
  }
}

// Once the pull request exists, a record that cannot be written is the operator's,
// as on the write-set road; before any effect it is a conflict at the record.
TEST(SingleWrite, StoreFailureAfterImpactIsPersistenceErrorElseConflict) {
  Fixture f;
  // This error hits the write of the record, which comes after materialization and verification
  // have succeeded. The pull request therefore exists, and only the local trace of it is lost.
  f.store->record_err = Error::New("disk full");
  auto e = f.Submit(WriteBody{});
  EXPECT_EQ(e.decision, core::Decision::kError);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kPersistenceAfterImpact);
  EXPECT_EQ(e.reason,
            "write materialization reached the repository but its record could not be stored after repository "
            "impact: disk full");
  EXPECT_EQ(e.request_status, core::RequestStatus::kPersistenceAfterImpact);
  EXPECT_EQ(e.pr_url, "https://github.test/acme/widgets/pull/42");  // the change exists on GitHub
  EXPECT_EQ(e.pull_request_number, 42);
  EXPECT_EQ(e.next_action.Text(), "stop_and_surface_to_operator");
  // Not retryable, because without a record a repeat under the same key could not find the change
  // that was already made.
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(true));
  ASSERT_EQ(f.writer->Published().size(), 1u);
  // The verdict is published even though storing failed, and it carries the persistence error
  // rather than the earlier admission.
  EXPECT_EQ(f.writer->Published()[0], e);

  Fixture g;  // a stored refusal: nothing on GitHub
  g.store->record_err = Error::New("disk full");
  WriteBody outside;
  outside.file_path = "src/x.go";
  auto r = g.Submit(outside);
  EXPECT_EQ(r.decision, core::Decision::kConflict);
  EXPECT_EQ(r.reject_stage, core::RejectStage::kIdempotency);
  // The decision turns into a conflict, but the request status keeps the "blocked" of the original
  // refusal. Code that needs to know about the storage failure has to look at the decision or the
  // stage.
  EXPECT_EQ(r.request_status, core::RequestStatus::kBlocked);
  EXPECT_EQ(g.writer->Published().at(0).decision, core::Decision::kConflict);
}

// Publication is the last step, after the outcome has been settled and stored, so its failure
// cannot undo the admission.
TEST(SingleWrite, PublicationFailureOnlyAddsAWarning) {
  Fixture f;
  f.writer->publish_err = Error::New("check runs disabled");
  auto e = f.Submit(WriteBody{});
  EXPECT_EQ(e.decision, core::Decision::kAdmitted);
  // Stays plain "admitted" although a warning is present: the status was fixed before publication,
  // and unlike the content and open pull request warnings this one does not raise it. It also
  // comes without a detail entry.
  EXPECT_EQ(e.request_status, core::RequestStatus::kAdmitted);
  EXPECT_EQ(e.warnings, std::vector<std::string>{"verdict_publication_failed"});
  EXPECT_TRUE(e.warning_details.empty());
  auto rec = f.store->Records().at(0);
  // The record was written before the attempt, so it knows nothing of the failed publication.
  // Neither does the published copy below, which the writer keeps even though the call returned an
  // error.
  EXPECT_TRUE(rec.evidence.warnings.empty());
  EXPECT_TRUE(f.writer->Published().at(0).warnings.empty());
}

// A store with no capability at all: no reuse across keys, no intent metadata, no warnings.
class BareStore : public ports::IdempotencyStore {
 public:
  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context&,
                                                              const core::IdempotencyKey& key) override {
    std::lock_guard lock(mu);
    auto it = records.find(key);
    // A missing key is a successful lookup with an empty optional. Returning an error instead
    // would turn each new submission into an idempotency conflict.
    if (it == records.end()) return std::optional<core::IdempotencyRecord>();
    return std::optional<core::IdempotencyRecord>(it->second);
  }
  Status RecordExecution(const Context&, const core::IdempotencyRecord& record) override {
    std::lock_guard lock(mu);
    // Overwrites an earlier record under the same key, so the latest outcome replaces the one
    // before it.
    records[record.key] = record;
    return {};
  }
  // Held by both methods while they touch records. The test reads the map directly, after both
  // submissions have returned.
  std::mutex mu;
  std::map<std::string, core::IdempotencyRecord> records;
};

// Submits the same body under two keys. The effect is identical, but this store can only look up
// by key, so the second request finds nothing to reuse and produces its own materialization and
// record.
TEST(SingleWrite, MissingStoreCapabilitiesAreSkipped) {
  Fixture f;
  auto bare = std::make_shared<BareStore>();
  auto svc = f.Service(f.writer, bare, f.reader, f.policy);
  auto first = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k1");
  auto second = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "k2");
  EXPECT_EQ(first.decision, core::Decision::kAdmitted);
  EXPECT_EQ(second.decision, core::Decision::kAdmitted);  // no lookup by effect: materialized again
  EXPECT_EQ(f.writer->Materialized().size(), 2u);
  EXPECT_EQ(bare->records.size(), 2u);
  auto calls = f.log->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "FindOpenPRContext"), 0);
}

// A null store is a permitted setup, unlike a missing writer, reader or policy provider, each of
// which blocks the write. The price is that even the same key is not recognized, so each
// submission writes and publishes again.
TEST(SingleWrite, WithoutAStoreEveryRepeatRunsAnew) {
  Fixture f;
  auto svc = f.Service(f.writer, nullptr, f.reader, f.policy);
  for (int i = 0; i < 2; ++i) {
    auto e = svc->SubmitIntentWithKey(Context::Background(), WriteBody{}.JSON(), "same-key");
    EXPECT_EQ(e.decision, core::Decision::kAdmitted);
    EXPECT_FALSE(e.reused_existing_pr);
  }
  EXPECT_EQ(f.writer->Materialized().size(), 2u);
  EXPECT_EQ(f.writer->Published().size(), 2u);
}

// Checks how a stored status and its evidence combine into the request status given to the caller.
// For "admitted" only warnings count, and a status inside the evidence is ignored. For "blocked"
// the evidence's own status wins when it has one. "reused" stays as it is, even with warnings.
TEST(StoredRequestStatus, Rules) {
  core::EvidenceResult none, warned, with_status;
  warned.warnings = {"w"};
  // The surrounding blanks are deliberate: the expected result is "conflict" without them.
  with_status.request_status = core::RequestStatusValue::FromText(" conflict ");
  core::EvidenceResult only_detail;
  // A detail without a matching code in warnings is enough to make the result
  // admitted_with_warning, so both lists have to be looked at.
  only_detail.warning_details = {{"c", "m", "warning"}};
  struct Case {
    std::string status;
    core::EvidenceResult evidence;
    std::string want;
  } cases[] = {
      {"admitted", none, "admitted"},
      {"admitted", warned, "admitted_with_warning"},
      {"admitted", only_detail, "admitted_with_warning"},
      {"admitted", with_status, "admitted"},
      {"blocked", none, "blocked"},
      {"blocked", with_status, "conflict"},
      {"reused", warned, "reused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RequestStatusForStoredResult(core::IdempotencyStatusValue::FromText(c.status).Code(), c.evidence).Text(),
              c.want)
        << c.status;
  }
}

// The wait GitHub named on the failure a retryable answer comes from goes with the
// answer, counted down from the moment it was read; a final answer and a failure
// that named none carry no wait.
TEST(SingleWrite, ARetryableAnswerCarriesTheWaitGitHubNamed) {
  using std::chrono::seconds;
  // Builds a failure from separate kind, effect and status values, because the rows need the same
  // status with different kinds. The last argument is the wait GitHub named, or nullopt when it
  // named none.
  auto failure = [](core::GitHubFailureKind kind, core::GitHubEffect effect, core::GitHubStep step, int status,
                    std::optional<seconds> wait) {
    core::GitHubFailure::Fields f{effect, kind, step, status, "", wait};
    return core::NewGitHubFailure(f, Error::New(fmt::format("{} from GitHub", status)));
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> fail;
    std::optional<bool> retryable;
    // The wait expected in the answer, which need not equal the one given to the failure: the
    // verdict row passes 7 seconds in and expects none out.
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"a read rate limited",
       [&](Fixture& f) {
         f.policy->Fail(failure(core::GitHubFailureKind::kRateLimited, core::GitHubEffect::kNone,
                                core::GitHubStep::kGetContents, 429, seconds(7)));
       },
       true, seconds(7)},
      {"a write rate limited",
       [&](Fixture& f) {
         f.writer->materialize_err = failure(core::GitHubFailureKind::kRateLimited, core::GitHubEffect::kNone,
                                             core::GitHubStep::kCreateBlob, 429, seconds(7));
       },
       true, seconds(7)},
      {"the rate limit's reset",
       [&](Fixture& f) {
         // A 403 counts as retryable here because its kind is kRateLimited. The verdict row uses
         // the same status with kOther and is final.
         f.reader->FailFetch(failure(core::GitHubFailureKind::kRateLimited, core::GitHubEffect::kNone,
                                     core::GitHubStep::kGetRef, 403, seconds(30)));
       },
       true, seconds(30)},
      {"no wait named",
       [&](Fixture& f) {
         // Being retryable does not imply a wait. The answer leaves it empty instead of making up
         // a value.
         f.writer->materialize_err = failure(core::GitHubFailureKind::kOther, core::GitHubEffect::kNone,
                                             core::GitHubStep::kCreateBlob, 503, std::nullopt);
       },
       true, std::nullopt},
      {"a verdict",
       [&](Fixture& f) {
         // The failure does name a wait, but a final answer must not pass it on, since it would
         // invite a repeat that cannot succeed.
         f.writer->materialize_err = failure(core::GitHubFailureKind::kOther, core::GitHubEffect::kNone,
                                             core::GitHubStep::kCreateBlob, 403, seconds(7));
       },
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.fail(f);
    // This entry point returns the evidence together with retry_after; SubmitIntentWithKey, used
    // in the tests above, hands back the evidence alone.
    core::SubmitAnswer got = f.Service()->SubmitOwnedIntentForAnswer(Context::Background(), WriteBody{}.JSON(), "");
    EXPECT_EQ(got.evidence.next_action.Retryable(), c.retryable) << got.evidence.reason;
    if (!c.wait) {
      EXPECT_EQ(got.retry_after, std::nullopt);
      continue;
    }
    ASSERT_TRUE(got.retry_after.has_value());
    // Whole seconds left, rounded up: the full wait, or one less after a slow second.
    EXPECT_LE(*got.retry_after, *c.wait);
    // The lower bound allows for the real time that passes between reading the failure and
    // building the answer. With a wait of 7 seconds, 7 and 6 pass, while 5 would mean that time
    // had been subtracted twice or rounded down.
    EXPECT_GE(*got.retry_after, *c.wait - seconds(1));
  }
}

}  // namespace
}  // namespace gw::app
