/*
 * Forwards each GitHub operation to whichever adapter is held when the call starts, with a
 * fallback that refuses everything while no App is set. Set replaces the adapter, and Delegate
 * hands out a counted reference, so a running call keeps its own adapter alive. Failures of the
 * submission operations also pass through Noted, which records the relevant ones for LastRefusal;
 * results reach the caller unchanged. The adapter and the last refusal have separate locks, and
 * neither is held during a forwarded call.
 */
#include "gateway/github_adapters.hpp"

#include <mutex>
#include <utility>

#include "core/github_failure.hpp"

namespace gw::gateway {

// Built once on first use, which C++ makes thread-safe, and shared for the rest of the run.
const Error& ErrGitHubAppNotConfigured() {
  static const Error e = Error::New("github app is not configured for this self-hosted Gateway");
  return e;
}

// ---- unconfigured ----

namespace {

Error NotConfigured() { return ErrGitHubAppNotConfigured(); }

// Nothing is asked of GitHub.
class UnconfiguredGitHubAdapter final : public ports::GatewayGitHubAdapter {
 public:
  Status CheckAppAuthentication(const Context&) override { return Fail(NotConfigured()); }
  Status CheckHealth(const Context&) override { return Fail(NotConfigured()); }
  Status CheckRepositoryInstallation(const Context&, std::string_view) override { return Fail(NotConfigured()); }
  // Operations that return a value fail in the same way as the checks, so a caller never gets an
  // empty snapshot or policy that looks real.
  Result<std::string> FetchSnapshot(const Context&, std::string_view, std::string_view) override {
    return Fail(NotConfigured());
  }
  Result<core::Policy> LoadPolicy(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Fail(NotConfigured());
  }
  Result<core::MaterializationRef> MaterializeChange(const Context&, const core::AdmittedChange&) override {
    return Fail(NotConfigured());
  }
  Result<core::FollowUpWriteSetMaterializationResult> MaterializeFollowUpWriteSet(
      const Context&, const core::FollowUpWriteSetMaterializationRequest&) override {
    return Fail(NotConfigured());
  }
  Result<core::WriteSetMaterializationResult> MaterializeWriteSet(
      const Context&, const core::WriteSetMaterializationRequest&) override {
    return Fail(NotConfigured());
  }
  Status PublishVerdict(const Context&, const core::StructuredIntent&, const core::EvidenceResult&,
                        std::string_view) override {
    return Fail(NotConfigured());
  }
  Result<core::TargetPathState> ReadPathState(const Context&, std::string_view, std::string_view,
                                              std::string_view) override {
    return Fail(NotConfigured());
  }
  Status UpdateFollowUpPullRequestBody(const Context&, const core::FollowUpPullRequestBodyUpdateRequest&) override {
    return Fail(NotConfigured());
  }
  Result<core::ParentPullRequestValidationResult> ValidateParentPullRequest(
      const Context&, const core::ParentPullRequestValidationRequest& request) override {
    // The failure also carries findings, so a caller that reads them from the error still gets the
    // requested pull request number and a reason.
    core::ParentPullRequestValidationResult found;
    found.pull_request_number = request.parent_pr_number;
    found.reason = NotConfigured().Message();
    return Fail(core::WithGitHubFindings(NotConfigured(), std::move(found)));
  }
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context&, const core::MaterializationVerificationRequest&) override {
    core::MaterializationVerificationResult found;
    // The findings say that verification is still required, not that it was done and failed. The
    // stage text is derived from the status, so the two cannot differ.
    found.status = core::MaterializationStatus::kVerificationRequired;
    found.failure_stage = found.status.Text();
    found.reason = NotConfigured().Message();
    return Fail(core::WithGitHubFindings(NotConfigured(), std::move(found)));
  }
};

}  // namespace

std::shared_ptr<ports::GatewayGitHubAdapter> NewUnconfiguredGitHubAdapter() {
  // The adapter has no state, so one instance can serve all holders and threads.
  static const std::shared_ptr<ports::GatewayGitHubAdapter> shared = std::make_shared<UnconfiguredGitHubAdapter>();
  return shared;
}

// ---- reloadable ----

ReloadableGitHubAdapter::ReloadableGitHubAdapter(std::shared_ptr<ports::GatewayGitHubAdapter> initial)
    : current_(initial ? std::move(initial) : NewUnconfiguredGitHubAdapter()) {}

void ReloadableGitHubAdapter::Set(std::shared_ptr<ports::GatewayGitHubAdapter> adapter) {
  // Null is replaced before it is stored, as in the constructor, so current_ stays usable and
  // passing null switches GitHub off.
  if (!adapter) adapter = NewUnconfiguredGitHubAdapter();
  // Declared outside the locked block so that it is destroyed after the lock is released. If this
  // was the last reference, the adapter's destructor runs then and does not hold up callers of
  // Delegate.
  std::shared_ptr<ports::GatewayGitHubAdapter> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(current_, std::move(adapter));
  }
  // `old` is released outside the lock: its last holder may be a running call.
}

std::shared_ptr<ports::GatewayGitHubAdapter> ReloadableGitHubAdapter::Delegate() const {
  std::shared_ptr<ports::GatewayGitHubAdapter> copy;
  {
    // A shared lock lets many calls copy the reference at once; only Set excludes them.
    std::shared_lock lock(mu_);
    copy = current_;
  }
  return copy ? copy : NewUnconfiguredGitHubAdapter();
}

// Returns a copy taken under the lock. Neither a later success nor a Set clears the record, so
// readers should judge its age by the time in it.
std::optional<GitHubRefusal> ReloadableGitHubAdapter::LastRefusal() const {
  std::lock_guard lock(refusal_mu_);
  return last_refusal_;
}

// Works for both Status and Result, since it needs only the test for success and error(). Success
// records nothing, and the result is handed on either way.
template <class R>
R ReloadableGitHubAdapter::Noted(R result) {
  if (!result) NoteRefusal(result.error());
  return result;
}

// Filters a failure down to those that say something about GitHub's availability, then keeps the
// newest. Errors that are not GitHub failures, and those that carry a verdict, are left out.
void ReloadableGitHubAdapter::NoteRefusal(const Error& err) {
  const core::GitHubImpactReading reading = core::ReadGitHubImpact(err);
  if (reading.failure == nullptr || reading.verdict) return;
  const core::GitHubFailureKind kind = reading.failure->Kind();
  // Both kinds occur in the normal course of a submission, and recording them would show trouble
  // where there is none.
  if (kind == core::GitHubFailureKind::kNameTaken || kind == core::GitHubFailureKind::kLagging) return;
  // The caller went away: nothing is known of GitHub.
  if (err.Is(ErrContextCanceled())) return;
  // A call never sent (no token) carries the status of the call that stopped it.
  int status = 0;
  // Walks down the causes until one has a nonzero status. An outer failure with 0 caused by one
  // with 401 records 401; if the whole chain has 0, then 0 is kept.
  for (const core::GitHubFailure* f = reading.failure; f != nullptr && status == 0;
       f = core::AsGitHubFailure(f->Cause())) {
    status = f->Status();
  }
  // The time is taken before the lock, so two threads may get the lock in the opposite order to
  // their times.
  GitHubRefusal refusal{std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
                        status};
  std::lock_guard lock(refusal_mu_);
  // A refusal stamped 10:00:01 is not replaced by one stamped 10:00:00 that gets the lock later.
  // On equal times the first one stored stays.
  if (!last_refusal_ || last_refusal_->at < refusal.at) last_refusal_ = refusal;
}

// This and the two checks below skip Noted, so their failures never change LastRefusal.
Status ReloadableGitHubAdapter::CheckAppAuthentication(const Context& ctx) {
  return Delegate()->CheckAppAuthentication(ctx);
}
Status ReloadableGitHubAdapter::CheckHealth(const Context& ctx) { return Delegate()->CheckHealth(ctx); }
Status ReloadableGitHubAdapter::CheckRepositoryInstallation(const Context& ctx, std::string_view target_repo) {
  return Delegate()->CheckRepositoryInstallation(ctx, target_repo);
}
Result<std::string> ReloadableGitHubAdapter::FetchSnapshot(const Context& ctx, std::string_view target_repo,
                                                           std::string_view branch) {
  // The temporary reference from Delegate lives until the whole expression ends. A Set during the
  // call therefore cannot destroy the adapter in use. The forwarding methods below rely on the
  // same rule.
  return Noted(Delegate()->FetchSnapshot(ctx, target_repo, branch));
}
Result<core::Policy> ReloadableGitHubAdapter::LoadPolicy(const Context& ctx, std::string_view target_repo,
                                                         std::string_view target_branch,
                                                         std::string_view snapshot_hash) {
  return Noted(Delegate()->LoadPolicy(ctx, target_repo, target_branch, snapshot_hash));
}
Result<core::MaterializationRef> ReloadableGitHubAdapter::MaterializeChange(const Context& ctx,
                                                                            const core::AdmittedChange& change) {
  // Each operation asks Delegate anew, so the steps of one submission may run on different
  // adapters if a Set falls between them.
  return Noted(Delegate()->MaterializeChange(ctx, change));
}
Result<core::FollowUpWriteSetMaterializationResult> ReloadableGitHubAdapter::MaterializeFollowUpWriteSet(
    const Context& ctx, const core::FollowUpWriteSetMaterializationRequest& request) {
  return Noted(Delegate()->MaterializeFollowUpWriteSet(ctx, request));
}
Result<core::WriteSetMaterializationResult> ReloadableGitHubAdapter::MaterializeWriteSet(
    const Context& ctx, const core::WriteSetMaterializationRequest& request) {
  return Noted(Delegate()->MaterializeWriteSet(ctx, request));
}
Status ReloadableGitHubAdapter::PublishVerdict(const Context& ctx, const core::StructuredIntent& intent,
                                               const core::EvidenceResult& evidence, std::string_view intent_hash) {
  // Here Noted works on a Status, so a verdict that could not be published is recorded like a
  // failed read.
  return Noted(Delegate()->PublishVerdict(ctx, intent, evidence, intent_hash));
}
Result<core::TargetPathState> ReloadableGitHubAdapter::ReadPathState(const Context& ctx, std::string_view target_repo,
                                                                     std::string_view ref, std::string_view file_path) {
  return Noted(Delegate()->ReadPathState(ctx, target_repo, ref, file_path));
}
Status ReloadableGitHubAdapter::UpdateFollowUpPullRequestBody(
    const Context& ctx, const core::FollowUpPullRequestBodyUpdateRequest& request) {
  return Noted(Delegate()->UpdateFollowUpPullRequestBody(ctx, request));
}
Result<core::ParentPullRequestValidationResult> ReloadableGitHubAdapter::ValidateParentPullRequest(
    const Context& ctx, const core::ParentPullRequestValidationRequest& request) {
  // Noted only reads the error, so findings attached to it reach the caller intact.
  return Noted(Delegate()->ValidateParentPullRequest(ctx, request));
}
Result<core::MaterializationVerificationResult> ReloadableGitHubAdapter::VerifyMaterialization(
    const Context& ctx, const core::MaterializationVerificationRequest& request) {
  return Noted(Delegate()->VerifyMaterialization(ctx, request));
}

std::shared_ptr<ReloadableGitHubAdapter> NewReloadableGitHubAdapter(
    std::shared_ptr<ports::GatewayGitHubAdapter> initial) {
  // A null initial is passed on as it is, and the constructor puts the unconfigured adapter in its
  // place.
  return std::make_shared<ReloadableGitHubAdapter>(std::move(initial));
}

}  // namespace gw::gateway
