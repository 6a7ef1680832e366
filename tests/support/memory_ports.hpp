#pragma once
// In-memory implementations of the admission service's ports, for tests. Each
// records its calls and can be told to fail; all are safe for concurrent use.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports.hpp"

namespace gw::testing {

// Branch heads and path states of in-memory repositories.
class MemoryReader : public app::TargetReader {
 public:
  void SetHead(const std::string& repo, const std::string& branch, const std::string& sha);
  void SetPath(const std::string& repo, const std::string& ref, const std::string& path, core::TargetPathState state);
  void FailFetch(Error err);
  void FailRead(Error err);

  Result<std::string> FetchSnapshot(const Context& ctx, std::string_view repo, std::string_view branch) override;
  Result<core::TargetPathState> ReadPathState(const Context& ctx, std::string_view repo, std::string_view ref,
                                              std::string_view path) override;
  int fetch_calls() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> heads_;               // repo + "\n" + branch
  std::map<std::string, core::TargetPathState> paths_;     // repo + "\n" + ref + "\n" + path
  Error fetch_err_, read_err_;
  int fetch_calls_ = 0;
};

// A policy per repository (the same at every snapshot).
class MemoryPolicyProvider : public app::PolicyProvider {
 public:
  void SetPolicy(const std::string& repo, core::Policy policy);
  void Fail(Error err);
  Result<core::Policy> LoadPolicy(const Context& ctx, std::string_view repo, std::string_view branch,
                                  std::string_view snapshot) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, core::Policy> policies_;
  Error err_;
};

// Records every call; materializations answer with a configurable ref.
class MemoryWriter : public app::TargetWriter, public app::MaterializationVerifier {
 public:
  core::MaterializationRef next_ref{"velmora/test", "0123456789abcdef0123456789abcdef01234567", 7,
                                    "https://github.test/o/r/pull/7"};
  Error materialize_err, publish_err, verify_err;
  core::MaterializationVerificationResult verification{.verified = true};

  Result<core::MaterializationRef> MaterializeChange(const Context& ctx, const core::AdmittedChange& change) override;
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) override;
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context& ctx, const core::WriteSetMaterializationRequest& request) override;
  Status PublishVerdict(const Context& ctx, const core::StructuredIntent& intent,
                        const core::EvidenceResult& evidence, std::string_view intent_hash) override;
  Status UpdateFollowUpPullRequestBody(const Context& ctx,
                                       const core::FollowUpPullRequestBodyUpdateRequest& request) override;
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) override;

  std::vector<core::AdmittedChange> materialized() const;
  std::vector<core::EvidenceResult> published() const;

 private:
  mutable std::mutex mu_;
  std::vector<core::AdmittedChange> materialized_;
  std::vector<core::EvidenceResult> published_;
};

// Idempotency records by key, with the lookup-by-effect and activity capabilities.
class MemoryIdempotencyStore : public app::IdempotencyStore,
                               public app::RequestedEffectLookup,
                               public app::GatewayActivityRecorder {
 public:
  Error find_err, record_err;

  Result<std::optional<core::IdempotencyRecord>> FindExisting(const Context& ctx,
                                                              const core::IdempotencyKey& key) override;
  Status RecordExecution(const Context& ctx, const core::IdempotencyRecord& record) override;
  Result<std::optional<core::IdempotencyRecord>> FindExistingByRequestedEffectHash(
      const Context& ctx, std::string_view requested_effect_hash) override;
  Status RecordGatewayActivity(const Context& ctx, const core::GatewayActivity& activity) override;

  std::vector<core::IdempotencyRecord> records() const;
  std::vector<core::GatewayActivity> activities() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, core::IdempotencyRecord> records_;
  std::vector<core::GatewayActivity> activities_;
};

// Admits exactly the listed repositories (as given, compared exactly).
class MemoryAdmission : public app::RepoAdmission {
 public:
  explicit MemoryAdmission(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  Status AdmitRepo(const Context& ctx, std::string_view repo) override;

 private:
  std::vector<std::string> allowed_;
};

}  // namespace gw::testing
