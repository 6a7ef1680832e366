/*
 * Answers port calls from maps, vectors and configured fields, and keeps what it was asked so that
 * a test can check it afterwards. A typical operation notes its name in the shared log, takes its
 * object's mutex, records the call, and only then looks at the configured error, so a failed call
 * leaves its trace too. Accessors return copies made under the same mutex. The public error and
 * answer fields are plain members that a test writes without the lock, so they have to be set
 * before concurrent calls begin.
 */
#include "support/memory_ports.hpp"

#include "core/errors_shared.hpp"
#include "core/github_failure.hpp"
#include "core/gocompat.hpp"

namespace gw::testing {

namespace {
// Every part ends in a newline, the last included, so the boundaries count: "ab" with "c" and "a"
// with "bc" give different keys. Setters and lookups both build their keys here and must go on
// agreeing.
std::string Key(std::initializer_list<std::string_view> parts) {
  std::string k;
  for (auto p : parts) {
    k.append(p);
    k.push_back('\n');
  }
  return k;
}

// A null log turns logging off. The log has its own mutex because ports with different locks may
// share it.
void Note(const std::shared_ptr<CallLog>& log, std::string call) {
  if (log) log->Add(std::move(call));
}
}  // namespace

void CallLog::Add(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> CallLog::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

void MemoryReader::SetHead(const std::string& repo, const std::string& branch, const std::string& sha) {
  std::lock_guard lock(mu_);
  // Replaces an earlier head, so a test can move a branch between two fetches.
  heads_[Key({repo, branch})] = sha;
}

void MemoryReader::SetPath(const std::string& repo, const std::string& ref, const std::string& path,
                           core::TargetPathState state) {
  std::lock_guard lock(mu_);
  paths_[Key({repo, ref, path})] = std::move(state);
}

// The error stays for every later fetch until an empty Error replaces it.
void MemoryReader::FailFetch(Error err) {
  std::lock_guard lock(mu_);
  fetch_err_ = std::move(err);
}

void MemoryReader::FailRead(Error err) {
  std::lock_guard lock(mu_);
  read_err_ = std::move(err);
}

Result<std::string> MemoryReader::FetchSnapshot(const Context&, std::string_view repo, std::string_view branch) {
  Note(log, "FetchSnapshot");
  std::lock_guard lock(mu_);
  // Counted before the error check, so FetchCalls includes fetches that fail.
  ++fetch_calls_;
  if (fetch_err_) return Fail(fetch_err_);
  auto it = heads_.find(Key({repo, branch}));
  if (it == heads_.end()) return Fail(Error::New("branch not found"));
  return it->second;
}

Result<core::TargetPathState> MemoryReader::ReadPathState(const Context&, std::string_view repo, std::string_view ref,
                                                          std::string_view path) {
  Note(log, "ReadPathState");
  std::lock_guard lock(mu_);
  read_refs_.emplace_back(ref);
  if (read_err_) return Fail(read_err_);
  auto it = paths_.find(Key({repo, ref, path}));
  // A path that was never set is no error: it answers with a default state, whereas FetchSnapshot
  // fails for an unknown branch.
  if (it == paths_.end()) return core::TargetPathState{};
  return it->second;
}

int MemoryReader::FetchCalls() const {
  std::lock_guard lock(mu_);
  return fetch_calls_;
}

std::vector<std::string> MemoryReader::ReadRefs() const {
  std::lock_guard lock(mu_);
  return read_refs_;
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
  Note(log, "LoadPolicy");
  std::lock_guard lock(mu_);
  // The qualifier is needed because the member Fail hides the free function of that name.
  if (err_) return gw::Fail(err_);
  auto it = policies_.find(std::string(repo));
  if (it == policies_.end()) return gw::Fail(Error::New("policy not found"));
  // Works on a copy, so the source_ref filled in below never sticks to the stored policy. With an
  // empty source_ref stored, a load at "s1" answers "s1" and the next at "s2" answers "s2".
  core::Policy p = it->second;
  if (p.source_ref.empty()) p.source_ref = std::string(snapshot);
  return p;
}

Result<core::MaterializationRef> MemoryBasicWriter::MaterializeChange(const Context&,
                                                                      const core::AdmittedChange& change) {
  Note(log, "MaterializeChange");
  {
    // This lock ends before the hook runs. The mutex is not recursive, so a hook that called
    // Materialized() under it would deadlock, and a blocked hook would stall the other calls. The
    // change is already listed when the hook starts.
    std::lock_guard lock(mu_);
    materialized_.push_back(change);
  }
  if (on_materialize) on_materialize(change);
  // The error and the ref are read only after the hook, so a hook can still decide the answer to
  // its own call.
  std::lock_guard lock(mu_);
  if (materialize_err) return Fail(materialize_err);
  return next_ref;
}

Result<core::FollowUpWriteSetMaterializationResult> MemoryBasicWriter::MaterializeFollowUpWriteSet(
    const Context&, const core::FollowUpWriteSetMaterializationRequest&) {
  return Fail(Error::New("follow-up materialization is not set up in this test"));
}

Result<core::WriteSetMaterializationResult> MemoryBasicWriter::MaterializeWriteSet(
    const Context&, const core::WriteSetMaterializationRequest&) {
  return Fail(Error::New("write-set materialization is not set up in this test"));
}

Status MemoryBasicWriter::PublishVerdict(const Context&, const core::StructuredIntent& intent,
                                         const core::EvidenceResult& evidence, std::string_view intent_hash) {
  Note(log, "PublishVerdict");
  std::lock_guard lock(mu_);
  // The three lists grow together under one lock, so the same index means the same publication in
  // each. Publications that then fail are listed too.
  published_.push_back(evidence);
  published_intents_.push_back(intent);
  published_hashes_.emplace_back(intent_hash);
  if (publish_err) return Fail(publish_err);
  return {};
}

Status MemoryBasicWriter::UpdateFollowUpPullRequestBody(const Context&,
                                                        const core::FollowUpPullRequestBodyUpdateRequest&) {
  // Succeeds without a log entry or a stored request.
  return {};
}

std::vector<core::AdmittedChange> MemoryBasicWriter::Materialized() const {
  std::lock_guard lock(mu_);
  return materialized_;
}

std::vector<core::EvidenceResult> MemoryBasicWriter::Published() const {
  std::lock_guard lock(mu_);
  return published_;
}

std::vector<core::StructuredIntent> MemoryBasicWriter::PublishedIntents() const {
  std::lock_guard lock(mu_);
  return published_intents_;
}

std::vector<std::string> MemoryBasicWriter::PublishedIntentHashes() const {
  std::lock_guard lock(mu_);
  return published_hashes_;
}

Result<core::MaterializationVerificationResult> MemoryWriter::VerifyMaterialization(
    const Context&, const core::MaterializationVerificationRequest& request) {
  Note(log, "VerifyMaterialization");
  std::lock_guard lock(mu_);
  // Uses the base class's mutex, and keeps the request even when verify_err is the answer.
  verifications_.push_back(request);
  if (verify_err) return Fail(core::WithGitHubFindings(verify_err, verify_err_result));
  return verification;
}

std::vector<core::MaterializationVerificationRequest> MemoryWriter::Verifications() const {
  std::lock_guard lock(mu_);
  return verifications_;
}

// A record without an expiry time never expires. The bound is inclusive: one that expires at
// 12:00:00 is already gone when now() returns 12:00:00.
bool MemoryIdempotencyStore::Expired(const core::IdempotencyRecord& record) const {
  if (!now || record.expires_at == core::UTCTime{}) return false;
  return record.expires_at <= now();
}

Result<std::optional<core::IdempotencyRecord>> MemoryIdempotencyStore::FindExisting(const Context&,
                                                                                    const core::IdempotencyKey& key) {
  Note(log, "FindExisting");
  std::lock_guard lock(mu_);
  return FindExistingLocked(key);
}

// The caller must hold mu_; taking it again here would deadlock. An expired record reads as not
// found but stays in the map, so Records() still shows it.
Result<std::optional<core::IdempotencyRecord>> MemoryIdempotencyStore::FindExistingLocked(
    const core::IdempotencyKey& key) const {
  if (find_err) return Fail(find_err);
  auto it = records_.find(key);
  if (it == records_.end() || Expired(it->second)) return std::optional<core::IdempotencyRecord>();
  return std::optional<core::IdempotencyRecord>(it->second);
}

// Shared by both recording operations; `call` is the name that goes into the log. The count covers
// failed attempts, while record_err returns before the map changes, so an earlier record under
// that key survives a failure.
Status MemoryIdempotencyStore::Store(const Context&, const core::IdempotencyRecord& record, std::string_view call) {
  Note(log, std::string(call));
  std::lock_guard lock(mu_);
  ++record_calls_;
  if (record_err) return Fail(record_err);
  records_[record.key] = record;
  return {};
}

Status MemoryIdempotencyStore::RecordExecution(const Context& ctx, const core::IdempotencyRecord& record) {
  return Store(ctx, record, "RecordExecution");
}

Result<std::optional<core::IdempotencyRecord>> MemoryIdempotencyStore::FindExistingByRequestedEffectHash(
    const Context&, std::string_view requested_effect_hash) {
  Note(log, "FindExistingByRequestedEffectHash");
  std::lock_guard lock(mu_);
  return FindByEffectLocked(requested_effect_hash);
}

ports::SingleWriteRecords MemoryIdempotencyStore::FindSingleWriteRecords(const Context&,
                                                                         const core::IdempotencyKey& key,
                                                                         std::string_view requested_effect_hash) {
  Note(log, "FindSingleWriteRecords");
  std::lock_guard lock(mu_);
  // Both lookups run under one lock and so see the same records. Each carries its own result:
  // find_err fails the first and leaves the second to answer.
  return {FindExistingLocked(key), FindByEffectLocked(requested_effect_hash), std::optional<core::IdempotencyRecord>()};
}

Result<std::optional<core::IdempotencyRecord>> MemoryIdempotencyStore::FindByEffectLocked(
    std::string_view requested_effect_hash) const {
  if (find_by_effect_err) return Fail(find_by_effect_err);
  const core::IdempotencyRecord* newest = nullptr;
  for (const auto& [key, rec] : records_) {
    // Either a number or a URL that is not blank counts as a pull request; number 0 with a URL of
    // spaces does not.
    const bool has_pr = rec.evidence.pull_request_number != 0 || !gocompat::TrimSpace(rec.evidence.pr_url).empty();
    if (rec.requested_effect_hash != requested_effect_hash || rec.status != core::IdempotencyStatus::kAdmitted ||
        !has_pr || Expired(rec)) {
      continue;
    }
    // The strict comparison keeps the first of two records with equal created_at, in key order:
    // between keys "a" and "b", "a" wins. The pointer into the map holds because the caller's lock
    // keeps records from changing until the copy is made.
    if (newest == nullptr || rec.created_at > newest->created_at) newest = &rec;
  }
  if (newest == nullptr) return std::optional<core::IdempotencyRecord>();
  return std::optional<core::IdempotencyRecord>(*newest);
}

Status MemoryIdempotencyStore::RecordGatewayActivity(const Context&, const core::GatewayActivity& activity) {
  std::lock_guard lock(mu_);
  activities_.push_back(activity);
  return {};
}

// Bypasses the log, the call count and record_err, so seeding a record leaves no trace in what a
// test later checks.
void MemoryIdempotencyStore::Put(core::IdempotencyRecord record) {
  std::lock_guard lock(mu_);
  records_[record.key] = std::move(record);
}

std::vector<core::IdempotencyRecord> MemoryIdempotencyStore::Records() const {
  std::lock_guard lock(mu_);
  std::vector<core::IdempotencyRecord> out;
  // Copies in key order, not in the order of storing, expired records included.
  for (const auto& [k, r] : records_) out.push_back(r);
  return out;
}

// Ignores expiry and find_err, unlike FindExisting, so it shows what is really held.
std::optional<core::IdempotencyRecord> MemoryIdempotencyStore::Record(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

std::vector<core::GatewayActivity> MemoryIdempotencyStore::Activities() const {
  std::lock_guard lock(mu_);
  return activities_;
}

int MemoryIdempotencyStore::RecordCalls() const {
  std::lock_guard lock(mu_);
  return record_calls_;
}

Status MemoryDetailedIdempotencyStore::RecordExecutionDetailed(const Context& ctx,
                                                               const core::IdempotencyRecord& record,
                                                               const core::StructuredIntent& intent) {
  {
    // The lock must end with this block, since Store takes the same mutex. The intent is kept
    // before Store runs, so it is listed even if record_err then fails the call.
    std::lock_guard lock(mu_);
    intents_.push_back(intent);
  }
  return Store(ctx, record, "RecordExecutionDetailed");
}

Result<ports::OpenPRContext> MemoryDetailedIdempotencyStore::FindOpenPRContext(
    const Context&, std::string_view target_repo, std::string_view target_branch, std::string_view base_sha,
    std::string_view requested_effect_hash, std::string_view file_path) {
  Note(log, "FindOpenPRContext");
  std::lock_guard lock(mu_);
  std::string q;
  for (std::string_view part : {target_repo, target_branch, base_sha, requested_effect_hash, file_path}) {
    // Repository "o/r", branch "main", base "abc", effect "e1" and path "a.txt" give
    // "o/r|main|abc|e1|a.txt". An empty base still keeps its place: "o/r|main||e1|a.txt".
    if (!q.empty()) q.push_back('|');
    q.append(part);
  }
  open_pr_queries_.push_back(std::move(q));
  if (open_pr_err) return Fail(open_pr_err);
  return open_pr_context;
}

std::vector<core::StructuredIntent> MemoryDetailedIdempotencyStore::RecordedIntents() const {
  std::lock_guard lock(mu_);
  return intents_;
}

std::vector<std::string> MemoryDetailedIdempotencyStore::OpenPRQueries() const {
  std::lock_guard lock(mu_);
  return open_pr_queries_;
}

Status MemoryAdmission::AdmitRepo(const Context& ctx, std::string_view repo) {
  Note(log, "AdmitRepo");
  // The context comes first, so a context that already carries an error fails even a listed
  // repository, with that error and not the refusal below.
  if (Error err = ctx.Err()) return gw::Fail(err);
  // No lock is needed: the list is not changed after construction.
  for (const auto& a : allowed_) {
    if (a == repo) return {};
  }
  return gw::Fail(core::ErrRepoNotAllowed());
}

}  // namespace gw::testing
