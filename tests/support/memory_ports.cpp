#include "support/memory_ports.hpp"

#include "core/errors_shared.hpp"

namespace gw::testing {

namespace {
std::string Key(std::initializer_list<std::string_view> parts) {
  std::string k;
  for (auto p : parts) {
    k.append(p);
    k.push_back('\n');
  }
  return k;
}
}  // namespace

void MemoryReader::SetHead(const std::string& repo, const std::string& branch, const std::string& sha) {
  std::lock_guard lock(mu_);
  heads_[Key({repo, branch})] = sha;
}

void MemoryReader::SetPath(const std::string& repo, const std::string& ref, const std::string& path,
                           core::TargetPathState state) {
  std::lock_guard lock(mu_);
  paths_[Key({repo, ref, path})] = std::move(state);
}

void MemoryReader::FailFetch(Error err) {
  std::lock_guard lock(mu_);
  fetch_err_ = std::move(err);
}

void MemoryReader::FailRead(Error err) {
  std::lock_guard lock(mu_);
  read_err_ = std::move(err);
}

Result<std::string> MemoryReader::FetchSnapshot(const Context&, std::string_view repo, std::string_view branch) {
  std::lock_guard lock(mu_);
  ++fetch_calls_;
  if (fetch_err_) return Fail(fetch_err_);
  auto it = heads_.find(Key({repo, branch}));
  if (it == heads_.end()) return Fail(Error::New("branch not found"));
  return it->second;
}

Result<core::TargetPathState> MemoryReader::ReadPathState(const Context&, std::string_view repo,
                                                          std::string_view ref, std::string_view path) {
  std::lock_guard lock(mu_);
  if (read_err_) return Fail(read_err_);
  auto it = paths_.find(Key({repo, ref, path}));
  if (it == paths_.end()) return core::TargetPathState{};
  return it->second;
}

int MemoryReader::fetch_calls() const {
  std::lock_guard lock(mu_);
  return fetch_calls_;
}

void MemoryPolicyProvider::SetPolicy(const std::string& repo, core::Policy policy) {
  std::lock_guard lock(mu_);
  policies_[repo] = std::move(policy);
}

void MemoryPolicyProvider::Fail(Error err) {
  std::lock_guard lock(mu_);
  err_ = std::move(err);
}

Result<core::Policy> MemoryPolicyProvider::LoadPolicy(const Context&, std::string_view repo, std::string_view,
                                                      std::string_view snapshot) {
  std::lock_guard lock(mu_);
  if (err_) return gw::Fail(err_);
  auto it = policies_.find(std::string(repo));
  if (it == policies_.end()) return gw::Fail(Error::New("policy not found"));
  core::Policy p = it->second;
  if (p.source_ref.empty()) p.source_ref = std::string(snapshot);
  return p;
}

Result<core::MaterializationRef> MemoryWriter::MaterializeChange(const Context&, const core::AdmittedChange& change) {
  std::lock_guard lock(mu_);
  materialized_.push_back(change);
  if (materialize_err) return Fail(materialize_err);
  return next_ref;
}

Result<core::FollowUpWriteSetMaterializationResult> MemoryWriter::MaterializeFollowUpWriteSet(
    const Context&, const core::FollowUpWriteSetMaterializationRequest&) {
  return Fail(Error::New("follow-up materialization is not set up in this test"));
}

Result<core::WriteSetMaterializationResult> MemoryWriter::MaterializeWriteSet(
    const Context&, const core::WriteSetMaterializationRequest&) {
  return Fail(Error::New("write-set materialization is not set up in this test"));
}

Status MemoryWriter::PublishVerdict(const Context&, const core::StructuredIntent&,
                                    const core::EvidenceResult& evidence, std::string_view) {
  std::lock_guard lock(mu_);
  published_.push_back(evidence);
  if (publish_err) return Fail(publish_err);
  return {};
}

Status MemoryWriter::UpdateFollowUpPullRequestBody(const Context&,
                                                   const core::FollowUpPullRequestBodyUpdateRequest&) {
  return {};
}

Result<core::MaterializationVerificationResult> MemoryWriter::VerifyMaterialization(
    const Context&, const core::MaterializationVerificationRequest&) {
  std::lock_guard lock(mu_);
  if (verify_err) return Fail(verify_err);
  return verification;
}

std::vector<core::AdmittedChange> MemoryWriter::materialized() const {
  std::lock_guard lock(mu_);
  return materialized_;
}

std::vector<core::EvidenceResult> MemoryWriter::published() const {
  std::lock_guard lock(mu_);
  return published_;
}

Result<std::optional<core::IdempotencyRecord>> MemoryIdempotencyStore::FindExisting(const Context&,
                                                                                    const core::IdempotencyKey& key) {
  std::lock_guard lock(mu_);
  if (find_err) return Fail(find_err);
  auto it = records_.find(key);
  if (it == records_.end()) return std::optional<core::IdempotencyRecord>();
  return std::optional<core::IdempotencyRecord>(it->second);
}

Status MemoryIdempotencyStore::RecordExecution(const Context&, const core::IdempotencyRecord& record) {
  std::lock_guard lock(mu_);
  if (record_err) return Fail(record_err);
  records_[record.key] = record;
  return {};
}

Result<std::optional<core::IdempotencyRecord>> MemoryIdempotencyStore::FindExistingByRequestedEffectHash(
    const Context&, std::string_view requested_effect_hash) {
  std::lock_guard lock(mu_);
  for (const auto& [key, rec] : records_) {
    if (rec.requested_effect_hash == requested_effect_hash && rec.status == "admitted") {
      return std::optional<core::IdempotencyRecord>(rec);
    }
  }
  return std::optional<core::IdempotencyRecord>();
}

Status MemoryIdempotencyStore::RecordGatewayActivity(const Context&, const core::GatewayActivity& activity) {
  std::lock_guard lock(mu_);
  activities_.push_back(activity);
  return {};
}

std::vector<core::IdempotencyRecord> MemoryIdempotencyStore::records() const {
  std::lock_guard lock(mu_);
  std::vector<core::IdempotencyRecord> out;
  for (const auto& [k, r] : records_) out.push_back(r);
  return out;
}

std::vector<core::GatewayActivity> MemoryIdempotencyStore::activities() const {
  std::lock_guard lock(mu_);
  return activities_;
}

Status MemoryAdmission::AdmitRepo(const Context& ctx, std::string_view repo) {
  if (Error err = ctx.Err()) return gw::Fail(err);
  for (const auto& a : allowed_) {
    if (a == repo) return {};
  }
  return gw::Fail(core::ErrRepoNotAllowed());
}

}  // namespace gw::testing
