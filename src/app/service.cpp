/*
 * Turns one submission body into one EvidenceResult. The public entries differ in who owns the
 * body and whether a wait time is returned, and all meet in Submit, which draws an id, parses, and
 * picks a pipeline by operation. The pipelines share one constant PipelineDeps built from the
 * ports. The rest builds the system environment and reads two settings from an environment, with
 * defaults for absent or unusable values.
 */
#include "app/service.hpp"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "app/internal/evidence_helpers.hpp"
#include "app/internal/followup_pipeline.hpp"
#include "app/internal/pipeline_deps.hpp"
#include "app/internal/single_write_pipeline.hpp"
#include "app/internal/write_set_pipeline.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "core/validator.hpp"

namespace gw::app {

ServiceEnvironment ServiceEnvironment::System() {
  ServiceEnvironment env;
  env.now = [] { return core::UTCTime(std::chrono::system_clock::now().time_since_epoch()); };
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    // The C function needs a terminated string, which a string_view does not promise, so the name
    // is copied. The value is copied too, as its storage belongs to the process environment.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  // The kernel's generator in one system call: OpenSSL's per-thread one costs
  // several times as much for the few bytes of an id.
  env.random = [](unsigned char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      // The kernel may return fewer bytes than asked, so the loop continues behind what is already
      // filled. A call interrupted by a signal is repeated, and any other error reports failure.
      const ssize_t r = ::getrandom(buf + got, n - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(r);
    }
    return true;
  };
  return env;
}

bool EnableWriteSetMaterializationFromEnv(const ServiceEnvironment& env) {
  auto v = env.getenv("ENABLE_WRITE_SET_MATERIALIZATION");
  if (!v) return false;
  std::string s = gocompat::ToLower(TrimSpace(*v));
  return s == "1" || s == "true";
}

std::chrono::nanoseconds IdempotencyTTLFromEnv(const ServiceEnvironment& env) {
  using std::chrono::hours;
  const auto fallback = std::chrono::duration_cast<std::chrono::nanoseconds>(hours(24));
  auto v = env.getenv("CORVANE_IDEMPOTENCY_TTL_HOURS");
  if (!v) return fallback;
  std::string_view s = TrimSpace(*v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);  // a leading sign is a valid decimal integer
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be one positive number: "48" gives 48 hours, while "48h" leaves a rest
  // unread, "0" is not positive and an empty value has no digits, so these give 24 hours.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n <= 0) return fallback;
  // Hours beyond what a 64-bit nanosecond count holds would wrap: use the default.
  constexpr int64_t kMaxHours = std::numeric_limits<int64_t>::max() / (int64_t{3600} * 1000 * 1000 * 1000);
  // The limit works out at 2562047 hours, about 292 years; 2562048 already falls back to 24.
  if (n > kMaxHours) return fallback;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(hours(n));
}

// The member deps_ is declared first in the class and so initialised first, and the three
// pipelines then share it. Declaring it after them would hand them a pointer not yet built.
IntentService::IntentService(std::shared_ptr<ports::TargetReader> reader,
                             std::shared_ptr<ports::RepoAdmission> admission,
                             std::shared_ptr<ports::TargetWriter> writer, std::shared_ptr<ports::PolicyProvider> policy,
                             std::shared_ptr<ports::IdempotencyStore> store, IntentServiceConfig config,
                             ServiceEnvironment env)
    : deps_(std::make_shared<const PipelineDeps>(std::move(reader), std::move(admission), std::move(writer),
                                                 std::move(policy), std::move(store), config, std::move(env))),
      single_write_(std::make_unique<const SingleWritePipeline>(deps_)),
      write_set_(std::make_unique<const WriteSetPipeline>(deps_)),
      follow_up_(std::make_unique<const FollowUpPipeline>(deps_)) {}

// Defined here, where the pipeline types are complete: the header only forward-declares them, and
// unique_ptr needs the full type to delete its object.
IntentService::~IntentService() = default;

bool IntentService::EnableWriteSetMaterialization() const { return deps_->config.enable_write_set_materialization; }

std::shared_ptr<IntentService> NewIntentServiceWithConfig(std::shared_ptr<ports::TargetReader> reader,
                                                          std::shared_ptr<ports::TargetWriter> writer,
                                                          std::shared_ptr<ports::PolicyProvider> policy,
                                                          std::shared_ptr<ports::IdempotencyStore> store,
                                                          std::shared_ptr<ports::RepoAdmission> admission,
                                                          IntentServiceConfig config, ServiceEnvironment env) {
  // The parameter order differs from the constructor's: admission comes second there and fifth
  // here.
  return std::make_shared<IntentService>(std::move(reader), std::move(admission), std::move(writer), std::move(policy),
                                         std::move(store), config, std::move(env));
}

std::shared_ptr<IntentService> NewIntentService(std::shared_ptr<ports::TargetReader> reader,
                                                std::shared_ptr<ports::TargetWriter> writer,
                                                std::shared_ptr<ports::PolicyProvider> policy,
                                                std::shared_ptr<ports::IdempotencyStore> store,
                                                std::shared_ptr<ports::RepoAdmission> admission,
                                                ServiceEnvironment env) {
  // The setting below is read before PipelineDeps fills in missing functions, so getenv must be
  // present already.
  if (!env.getenv) env.getenv = ServiceEnvironment::System().getenv;
  IntentServiceConfig config{EnableWriteSetMaterializationFromEnv(env)};
  return NewIntentServiceWithConfig(std::move(reader), std::move(writer), std::move(policy), std::move(store),
                                    std::move(admission), config, std::move(env));
}

EvidenceResult IntentService::SubmitIntentWithKey(const Context& ctx, std::string_view body,
                                                  std::string_view caller_idempotency_key) const {
  // The lambda refers to the caller's body and runs inside Submit, so the reference does not
  // outlive it.
  return Submit(ctx, caller_idempotency_key, [&] { return core::ParseAndValidate(body); });
}

EvidenceResult IntentService::SubmitOwnedIntentWithKey(const Context& ctx, std::string body,
                                                       std::string_view caller_idempotency_key) const {
  // The body is consumed: its memory becomes the payload's or is freed.
  return Submit(ctx, caller_idempotency_key, [&] { return core::ParseAndValidateOwned(std::move(body)); });
}

core::SubmitAnswer IntentService::SubmitOwnedIntentForAnswer(const Context& ctx, std::string body,
                                                             std::string_view caller_idempotency_key) const {
  // The wait object is handed down inside the context and read here once the submission has
  // returned, which is why it is shared.
  auto wait = std::make_shared<core::AnswerWait>();
  EvidenceResult evidence =
      SubmitOwnedIntentWithKey(core::ContextWithAnswerWait(ctx, wait), std::move(body), caller_idempotency_key);
  // Only an answer that asks for the submission again says how long to wait.
  std::optional<std::chrono::seconds> left;
  if (evidence.next_action.Retryable() == true) left = wait->Left();
  return {std::move(evidence), left};
}

EvidenceResult IntentService::Submit(const Context& ctx, std::string_view caller_idempotency_key,
                                     const std::function<Result<StructuredIntent>()>& parse) const {
  EvidenceResult evidence;
  // Set before parsing, so a body that cannot be read is still answered with an id, the caller's
  // trimmed key and a blocked decision.
  evidence.intent_id = deps_->NewRequestID();
  evidence.request_id = std::string(TrimSpace(caller_idempotency_key));
  evidence.decision = core::Decision::kBlocked;

  auto parsed = parse();
  if (!parsed) {
    const Error& err = parsed.error();
    // A message that failed the safety scan gets the fixed text of that error and its own next
    // action, to revise the message. Other parse errors put their own message in the reason.
    if (err.Is(core::ErrAgentMessageFailedSafetyScan())) {
      evidence = Blocked(std::move(evidence), core::RejectStage::kCoreValidation,
                         core::ErrAgentMessageFailedSafetyScan().Message());
      evidence.request_status = core::RequestStatus::kBlocked;
      return WithNextAction(std::move(evidence), core::NextAction::kReviseAgentMessage);
    }
    return Blocked(std::move(evidence), core::RejectStage::kCoreValidation, "invalid intent payload: " + err.Message());
  }
  const StructuredIntent& intent = *parsed;

  // What a write and a write set answer with from the start.
  const auto with_effect = [&intent](EvidenceResult e) {
    // Follow-ups skip this step, so their evidence reaches its pipeline without a branch, base or
    // effect hash from here.
    e.target_branch = std::string(TrimSpace(intent.target_branch));
    e.base_sha = std::string(TrimSpace(intent.snapshot_hash));
    e.requested_effect_hash = core::RequestedEffectHash(intent);
    return e;
  };
  // The parser admits no other text; an intent that names no kind takes the
  // single write's road.
  if (const std::optional<core::Operation> op = intent.operation.Kind()) {
    switch (*op) {
      case core::Operation::kUpdateGatewayPRWriteSet:
        return follow_up_->Submit(ctx, intent, std::move(evidence));
      case core::Operation::kWriteSet:
        return write_set_->Submit(ctx, intent, with_effect(std::move(evidence)));
      // Leaves the switch for the call below, which also serves an intent that names no operation.
      // Of the three pipelines only the single write is given the caller's idempotency key.
      case core::Operation::kWrite:
        break;
    }
  }
  return single_write_->Submit(ctx, intent, with_effect(std::move(evidence)), caller_idempotency_key);
}

}  // namespace gw::app
