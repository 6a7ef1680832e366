/*
 * Answers submit, health and liveness requests and turns evidence into HTTP answers. A submission
 * is checked in order for method, content type, service, body and idempotency key, and the first
 * failure ends it. The service then takes the body, StatusForEvidence picks the status for its
 * evidence and WriteEvidence sends both. Refusals of method, type or body go out through
 * WriteError, which the observer is not told of.
 */
#include "api/handler.hpp"

#include <string>

#include "api/internal/evidence.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "transport/mediatype.hpp"

namespace gw::api {
namespace {

using internal::Evidence;
using transport::HandlerFunc;
using transport::Request;
using transport::ResponseWriter;
using transport::WriteError;

void WriteOK(ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write("ok");
}

// What a function bound to no handler serves.
std::shared_ptr<const Handler> OrUnconfigured(std::shared_ptr<const Handler> h) {
  if (h) return h;
  // Built once, even when first calls race, then shared by the functions bound to null; the
  // handler's methods are const, so sharing it is harmless.
  static const auto unconfigured = std::make_shared<const Handler>(nullptr, HealthDependencies{});
  return unconfigured;
}

}  // namespace

std::shared_ptr<Handler> NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter> service,
                                              HealthDependencies health) {
  return std::make_shared<Handler>(std::move(service), std::move(health));
}

void Handler::HandleSubmit(ResponseWriter& w, const Request& r, EvidenceObserver* observer) const {
  // SubmitMiddleware passes on requests that are not a JSON POST without authorizing them, so this
  // check and the next must stay ahead of the service call.
  if (r.method != "POST") {
    WriteError(w, "method not allowed", 405);
    return;
  }
  if (!AcceptsJSONContentType(r.header.Get("Content-Type"))) {
    WriteError(w, "unsupported media type", 415);
    return;
  }
  if (!service_) {
    // The 503 is given outright because StatusForEvidence would turn kError into 500.
    WriteEvidence(
        w, 503,
        Evidence(core::Decision::kError, core::RejectStage::kArtifactBinding, "intent service is not configured"),
        observer);
    return;
  }
  auto body = r.ReadBody(kMaxSubmitBodyBytes);
  if (!body) {
    if (body.error().Is(transport::ErrBodyTooLarge())) {
      WriteError(w, "request body too large", 413);
    } else {
      WriteError(w, "failed to read body", 400);
    }
    return;
  }
  const std::string caller_key = r.header.Get("X-Idempotency-Key");
  // A bad key stops here, before the body is handed over. The 400 matches what StatusForEvidence
  // gives a block at kCoreValidation.
  if (auto valid = core::ValidateCallerIdempotencyKey(caller_key); !valid) {
    WriteEvidence(w, 400,
                  Evidence(core::Decision::kBlocked, core::RejectStage::kCoreValidation,
                           "invalid X-Idempotency-Key: " + valid.error().Message()),
                  observer);
    return;
  }
  // Nothing reads the body after the service: it may free it early.
  core::SubmitAnswer answer = service_->SubmitOwnedIntentForAnswer(r.context, r.TakeBody(), caller_key);
  // Told when to send it again, an agent need not guess its back-off.
  if (answer.retry_after && answer.evidence.next_action.Retryable() == true && answer.retry_after->count() > 0) {
    // Must come before WriteEvidence, which starts the answer. A wait of 30 seconds sends "30";
    // zero or less sends no header.
    w.Header().Set("Retry-After", std::to_string(answer.retry_after->count()));
  }
  WriteEvidence(w, StatusForEvidence(answer.evidence), answer.evidence, observer);
}

void Handler::HandleHealthz(ResponseWriter& w, const Request& r) const {
  if (r.method != "GET") {
    WriteError(w, "method not allowed", 405);
    return;
  }
  // The cause stays private: probes only learn healthy or not.
  if (!health_.database || !health_.github_app) {
    WriteError(w, "unhealthy", 503);
    return;
  }
  // Both functions are known to be set here; calling an empty std::function would throw. A failed
  // database check ends the test, and the GitHub App is not asked.
  if (!health_.database(r.context) || !health_.github_app(r.context)) {
    WriteError(w, "unhealthy", 503);
    return;
  }
  WriteOK(w);
}

void Handler::HandleLivez(ResponseWriter& w, const Request& r) const {
  if (r.method != "GET") {
    WriteError(w, "method not allowed", 405);
    return;
  }
  WriteOK(w);
}

EvidenceHandlerFunc SubmitHandlerFunc(std::shared_ptr<const Handler> h) {
  // The fallback is chosen once, at binding, so no request has to test for null.
  return [h = OrUnconfigured(std::move(h))](ResponseWriter& w, const Request& r, EvidenceObserver* observer) {
    h->HandleSubmit(w, r, observer);
  };
}
HandlerFunc HealthzHandlerFunc(std::shared_ptr<const Handler> h) {
  return [h = OrUnconfigured(std::move(h))](ResponseWriter& w, const Request& r) { h->HandleHealthz(w, r); };
}
HandlerFunc LivezHandlerFunc(std::shared_ptr<const Handler> h) {
  return [h = OrUnconfigured(std::move(h))](ResponseWriter& w, const Request& r) { h->HandleLivez(w, r); };
}

namespace {

// The status of a "Blocked" answer, by the stage that refused it.
int StatusForBlockedStage(core::RejectStage stage) {
  using core::RejectStage;
  // Without a default label, compilers that warn about unhandled enumerators point out a newly
  // added stage.
  switch (stage) {
    case RejectStage::kPolicyScope:
    case RejectStage::kRepoAllowlist:
    case RejectStage::kParentPROwnershipValidation:
      return 403;
    case RejectStage::kCoreValidation:
    case RejectStage::kContentSanity:
      return 400;
    case RejectStage::kSnapshotDrift:
    case RejectStage::kDriftRevalidation:
    case RejectStage::kParentPRValidation:
      return 409;
    case RejectStage::kRejectedAttemptRateLimit:
      return 429;
    // A block at these stages counts as a server failure. Even kIdempotency gives 500 here; a
    // kConflict decision gets its 409 without its stage being looked at.
    case RejectStage::kEmpty:
    case RejectStage::kIdempotency:
    case RejectStage::kReadStateValidation:
    case RejectStage::kArtifactBinding:
    case RejectStage::kNotImplementedBeforeMaterialization:
    case RejectStage::kMaterialization:
    case RejectStage::kPartialError:
    case RejectStage::kPersistenceAfterImpact:
    case RejectStage::kInProgress:
    case RejectStage::kAbandoned:
    case RejectStage::kEvidenceMissing:
    case RejectStage::kVerificationRequired:
    case RejectStage::kBranchIntegrityMismatch:
    case RejectStage::kPostMaterializationVerification:
    case RejectStage::kParentHeadRevalidation:
    case RejectStage::kBasePolicyRevalidation:
    case RejectStage::kNone:
    case RejectStage::kCommitCreated:
    case RejectStage::kBranchCreated:
    case RejectStage::kPRCreated:
    case RejectStage::kCreateBranch:
    case RejectStage::kCreatePR:
    case RejectStage::kOther:
      return 500;
  }
  return 500;
}

}  // namespace

int StatusForEvidence(const core::EvidenceResult& evidence) {
  using core::Decision;
  // The stage matters only for kBlocked: with kPolicyScope, kBlocked gives 403 but kConflict gives
  // 409.
  switch (evidence.decision.Code()) {
    case Decision::kAdmitted:
    case Decision::kReused:
      return 200;
    case Decision::kConflict:
      return 409;
    case Decision::kBlocked:
      return StatusForBlockedStage(evidence.reject_stage.Code());
    case Decision::kEmpty:
    case Decision::kError:
    case Decision::kOther:
      return 500;
  }
  return 500;
}

void WriteEvidence(ResponseWriter& w, int status, const core::EvidenceResult& evidence, EvidenceObserver* observer) {
  // Serialized first because the observer needs the length: 120 bytes of JSON are noted as 121.
  // SubmitLogResponseWriter uses the noted outcome only if exactly that many bytes were written,
  // so the count must follow what WriteJSON sends.
  const std::string json = core::ToJSON(evidence);
  if (observer != nullptr) {
    observer->NoteEvidence(evidence, json.size() + 1);  // WriteJSON ends the body with a line feed
  }
  transport::WriteJSON(w, status, json);
}

bool AcceptsJSONContentType(std::string_view content_type) {
  std::string_view trimmed = gocompat::TrimSpace(content_type);
  if (trimmed.empty()) return false;
  // The usual value, answered without parsing it.
  if (trimmed == "application/json") return true;
  // Parameters do not count: "application/json; charset=utf-8" is judged by its type alone.
  // "application/problem+json" passes by its suffix, while "text/json" is refused.
  auto media = transport::ParseMediaType(trimmed);
  if (!media) return false;
  const std::string& type = media->type;
  if (type == "application/json") return true;
  return type.starts_with("application/") && type.ends_with("+json");
}

}  // namespace gw::api
