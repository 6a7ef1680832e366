#pragma once
// In-memory implementations of the admission service's ports, for tests. Each
// records its calls and can be told to fail; all are safe for concurrent use.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ports/ports.hpp"
#include "support/port_answers.hpp"

namespace gw::testing {

// The port operations called, in order, across every port that shares it.
class CallLog {
 public:
  void Add(std::string call);
  std::vector<std::string> Calls() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Branch heads and path states of in-memory repositories.
class MemoryReader : public ports::TargetReader {
 public:
  std::shared_ptr<CallLog> log;  // optional; set before use

  void SetHead(const std::string& repo, const std::string& branch, const std::string& sha);
  void SetPath(const std::string& repo, const std::string& ref, const std::string& path, core::TargetPathState state);
  void FailFetch(Error err);
  void FailRead(Error err);

  Result<std::string> FetchSnapshot(const Context& ctx, std::string_view repo, std::string_view branch) override;
  Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view repo, std::string_view ref,
                                              std::string_view path) override;
  int FetchCalls() const;
  // The refs ReadPathState was asked about, in order.
  std::vector<std::string> ReadRefs() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> heads_;            // repo + "\n" + branch
  std::map<std::string, core::TargetPathState> paths_;  // repo + "\n" + ref + "\n" + path
  Error fetch_err_, read_err_;
  int fetch_calls_ = 0;
  std::vector<std::string> read_refs_;
};

// A policy per repository (the same at every snapshot).
class MemoryPolicyProvider : public ports::PolicyProvider {
 public:
  std::shared_ptr<CallLog> log;

  void SetPolicy(const std::string& repo, core::Policy policy);
  void Fail(Error err);
  Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view repo, std::string_view branch,
                                  std::string_view snapshot) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, core::Policy> policies_;
  Error err_;
};

// A writer without the verifier capability. Records every call; materializations
// answer with a configurable ref.
class MemoryBasicWriter : public ports::TargetWriter {
 public:
  core::MaterializationRef next_ref{"velmora/test", "0123456789abcdef0123456789abcdef01234567", 7,
                                    "https://github.test/o/r/pull/7"};
  Error materialize_err, publish_err;
  std::shared_ptr<CallLog> log;
  // Runs inside MaterializeChange before it answers, outside the writer's lock (a test
  // can block here to hold a materialization open).
  std::function<void(const core::AdmittedChange&)> on_materialize;

  Result<core::MaterializationRef> MaterializeChange(const Context& ctx, const core::AdmittedChange& change) override;
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) override;
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) override;
  Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent, const core::EvidenceResult& evidence,
                        std::string_view intent_hash) override;
  Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                       const core::FollowUpPullRequestBodyUpdateRequest& request) override;

  std::vector<core::AdmittedChange> Materialized() const;
  std::vector<core::EvidenceResult> Published() const;
  // The intent and intent hash of each publication, in order.
  std::vector<core::StructuredIntent> PublishedIntents() const;
  std::vector<std::string> PublishedIntentHashes() const;

 protected:
  mutable std::mutex mu_;

 private:
  std::vector<core::AdmittedChange> materialized_;
  std::vector<core::EvidenceResult> published_;
  std::vector<core::StructuredIntent> published_intents_;
  std::vector<std::string> published_hashes_;
};

// The writer with the verifier capability; verifies by default.
class MemoryWriter : public MemoryBasicWriter, public ports::MaterializationVerifier {
 public:
  Error verify_err;
  core::MaterializationVerificationResult verify_err_result;  // carried on verify_err's chain
  core::MaterializationVerificationResult verification{.verified = true};

  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) override;
  std::vector<core::MaterializationVerificationRequest> Verifications() const;

 private:
  std::vector<core::MaterializationVerificationRequest> verifications_;
};

// Idempotency records by key, with the lookup-by-effect and activity capabilities.
// Records expire by `now` when it is set; without it nothing expires.
class MemoryIdempotencyStore : public ports::IdempotencyStore,
                               public ports::RequestedEffectLookup,
                               public ports::SingleWriteRecordsLookup,
                               public ports::GatewayActivityRecorder {
 public:
  Error find_err, record_err, find_by_effect_err;
  std::function<core::UTCTime()> now;
  std::shared_ptr<CallLog> log;

  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context& ctx,
                                                              const core::IdempotencyKey& key) override;
  Status RecordExecution(const Context& ctx, const core::IdempotencyRecord& record) override;
  // The newest unexpired admitted record of that effect that reached a pull request.
  Result<std::optional<core::IdempotencyRecord>> FindExistingByRequestedEffectHash(
      const Context& ctx, std::string_view requested_effect_hash) override;
  // Both lookups above in one call (noted once); it keeps no begun attempts.
  ports::SingleWriteRecords FindSingleWriteRecords(const Context& ctx, const core::IdempotencyKey& key,
                                                   std::string_view requested_effect_hash) override;
  Status RecordGatewayActivity(const Context& ctx, const core::GatewayActivity& activity) override;

  // Places a record as if it had been stored.
  void Put(core::IdempotencyRecord record);
  std::vector<core::IdempotencyRecord> Records() const;
  std::optional<core::IdempotencyRecord> Record(const std::string& key) const;
  std::vector<core::GatewayActivity> Activities() const;
  int RecordCalls() const;

 protected:
  Status Store(const Context& ctx, const core::IdempotencyRecord& record, std::string_view call);
  bool Expired(const core::IdempotencyRecord& record) const;
  // The lookups themselves, under mu_.
  Result<std::optional<core::IdempotencyRecord>> FindExistingLocked(const core::IdempotencyKey& key) const;
  Result<std::optional<core::IdempotencyRecord>> FindByEffectLocked(std::string_view requested_effect_hash) const;
  mutable std::mutex mu_;
  std::map<std::string, core::IdempotencyRecord> records_;

 private:
  std::vector<core::GatewayActivity> activities_;
  int record_calls_ = 0;
};

// The store with every single-write capability: intent metadata and open pull requests.
class MemoryDetailedIdempotencyStore : public MemoryIdempotencyStore,
                                       public ports::IntentMetadataRecorder,
                                       public ports::OpenPRContextLookup {
 public:
  ports::OpenPRContext open_pr_context;
  Error open_pr_err;

  Status RecordExecutionDetailed(const Context& ctx, const core::IdempotencyRecord& record,
                                 const core::StructuredIntent& intent) override;
  Result<ports::OpenPRContext> FindOpenPRContext(const Context& ctx, std::string_view target_repo,
                                                 std::string_view target_branch, std::string_view base_sha,
                                                 std::string_view requested_effect_hash,
                                                 std::string_view file_path) override;
  // The intents passed with stored records, in order.
  std::vector<core::StructuredIntent> RecordedIntents() const;
  // The arguments of each FindOpenPRContext call, joined by "|".
  std::vector<std::string> OpenPRQueries() const;

 private:
  std::vector<core::StructuredIntent> intents_;
  std::vector<std::string> open_pr_queries_;
};

// Admits exactly the listed repositories (as given, compared exactly).
class MemoryAdmission : public ports::RepoAdmission {
 public:
  explicit MemoryAdmission(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  std::shared_ptr<CallLog> log;
  Status AdmitRepo(const Context& ctx, std::string_view repo) override;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace gw::testing
