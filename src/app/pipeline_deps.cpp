/*
 * Holds the ports, settings and environment that the submission pipelines share, with the small
 * steps common to them: drawing ids, admitting a repository, checking that ports are present,
 * recording activity and judging whether enough time is left to start a write. Ports may be null,
 * so the checks here turn an absent one into an error before it is used. The constructor fills
 * gaps in the environment, which is why later code calls its functions without testing them.
 */
#include "app/internal/pipeline_deps.hpp"

#include <fmt/core.h>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/verification.hpp"
#include "core/errors_shared.hpp"
#include "core/gocompat.hpp"

namespace gw::app {

PipelineDeps::PipelineDeps(std::shared_ptr<ports::TargetReader> reader_port,
                           std::shared_ptr<ports::RepoAdmission> admission_port,
                           std::shared_ptr<ports::TargetWriter> writer_port,
                           std::shared_ptr<ports::PolicyProvider> policy_port,
                           std::shared_ptr<ports::IdempotencyStore> store_port, IntentServiceConfig settings,
                           ServiceEnvironment environment)
    : reader(std::move(reader_port)),
      admission(std::move(admission_port)),
      writer(std::move(writer_port)),
      policy(std::move(policy_port)),
      store(std::move(store_port)),
      config(settings),
      env(std::move(environment)) {
  ServiceEnvironment sys;
  // The system functions are built only when one of the three is missing, and they replace just
  // the missing ones, so a test can inject a clock and keep the real random source.
  if (!env.now || !env.getenv || !env.random) sys = ServiceEnvironment::System();
  if (!env.now) env.now = sys.now;
  if (!env.getenv) env.getenv = sys.getenv;
  if (!env.random) env.random = sys.random;
}

std::string PipelineDeps::NewRequestID() const {
  unsigned char buf[16];
  if (!env.random(buf, sizeof buf)) {
    // Without random bytes the id is the clock's nanosecond count in decimal; otherwise 16 bytes
    // give 32 hex digits. A caller gets an id either way.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(env.now().time_since_epoch()).count();
    return std::to_string(ns);
  }
  return gocompat::HexEncode(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

std::chrono::nanoseconds PipelineDeps::IdempotencyTTL() const { return IdempotencyTTLFromEnv(env); }

Status PipelineDeps::AdmitRepo(const Context& ctx, const StructuredIntent& intent) const {
  // With no admission port, no repository is admitted.
  if (!admission) return Fail(core::ErrRepoNotAllowed());
  return admission->AdmitRepo(ctx, intent.target_repo);
}

Status PipelineDeps::ValidateWriteSetDryRunDependencies() const {
  if (!policy) return Fail(Error::New("policy provider is not configured"));
  if (!reader) return Fail(Error::New("target reader is not configured"));
  return {};
}

Status PipelineDeps::ValidateDependencies() const {
  // The writer is checked last and only here, since a dry run needs just the policy and the
  // reader.
  if (auto s = ValidateWriteSetDryRunDependencies(); !s) return s;
  if (!writer) return Fail(Error::New("target writer is not configured"));
  return {};
}

void PipelineDeps::RecordGatewayActivityBestEffort(const Context& ctx, core::Operation operation,
                                                   std::string_view target_repo, const EvidenceResult& evidence) const {
  // With no store, or a store that lacks the recorder capability, the activity is skipped
  // silently.
  auto* recorder = ports::Capability<ports::GatewayActivityRecorder>(store);
  if (recorder == nullptr) return;
  core::GatewayActivity a;
  a.created_at = env.now();
  a.operation = std::string(core::ToText(operation));
  a.decision = std::string(TrimSpace(evidence.decision.Text()));
  a.request_status = std::string(DashboardActivityRequestStatus(evidence).Text());
  a.reject_stage = std::string(TrimSpace(evidence.reject_stage.Text()));
  a.required_next_action = std::string(TrimSpace(evidence.next_action.Text()));
  a.target_repo = std::string(TrimSpace(target_repo));
  a.target_branch = std::string(TrimSpace(evidence.target_branch));
  a.head_sha = std::string(TrimSpace(evidence.head_sha));
  a.created_branch = std::string(TrimSpace(evidence.created_branch));
  a.pull_request_number = evidence.pull_request_number;
  a.pull_request_url = std::string(TrimSpace(evidence.pr_url));
  (void)recorder->RecordGatewayActivity(ctx, a);  // best effort: never changes the answer
}

EvidenceResult PipelineDeps::ReturnWithStructuredActivity(const Context& ctx, core::Operation operation,
                                                          std::string_view target_repo, EvidenceResult evidence) const {
  RecordGatewayActivityBestEffort(ctx, operation, target_repo, evidence);
  return evidence;
}

Error PipelineDeps::MaterializationStartBlocker(const Context& ctx) const {
  if (Error done = ctx.Err()) return done;
  auto deadline = ctx.Deadline();
  if (!deadline) return Error();
  const auto margin = config.materialization_deadline_margin;
  const auto left = *deadline - Context::Clock::now();
  // Exactly the margin still allows a start: with a margin of 30s, 30s left passes and 29.9s gives
  // the error, whose text shows the margin in whole seconds. A live context without a deadline is
  // not blocked.
  if (left >= margin) return Error();
  return Error::New(fmt::format("less than {}s left before the request deadline",
                                std::chrono::duration_cast<std::chrono::seconds>(margin).count()));
}

Result<core::MaterializationVerificationResult> PipelineDeps::VerifyMaterialization(
    const Context& ctx, const core::MaterializationVerificationRequest& request) const {
  return VerifyMaterializationWith(ctx, writer.get(), request);
}

}  // namespace gw::app
