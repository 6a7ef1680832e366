#pragma once
// The agent-facing routes: the submit endpoint (behind the submit middleware),
// the health probe and the liveness probe. The submit handler hands the body to
// the admission service and answers its evidence with the status its decision
// maps to; it keeps no state and writes no log line.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/answer_wait.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::api {

// The largest submission body accepted (5 MiB), by the handler and by the
// middleware in front of it; one byte more is refused with 413.
inline constexpr size_t kMaxSubmitBodyBytes = 5 * 1024 * 1024;

// One dependency the health probe asks; success means the component is usable.
// Bound by the command to the component's own check; empty when it is absent.
using ComponentHealthCheck = std::function<Status(const Context& ctx)>;

// Either member may be empty; the probe is then unhealthy.
struct HealthDependencies {
  ComponentHealthCheck database;
  ComponentHealthCheck github_app;
};

// What the submit handler needs of the admission service. The handlers know no
// service: the command adapts IntentService to this, and tests substitute their own.
class IntentSubmitter {
 public:
  virtual ~IntentSubmitter() = default;
  virtual core::EvidenceResult SubmitIntentWithKey(const Context& ctx, std::string_view body,
                                                   std::string_view caller_idempotency_key) const = 0;
  // The same, handing the body over so that it can be freed once the intent is
  // read (a body is up to 5 MiB). By value for the overriders that take it over.
  virtual core::EvidenceResult SubmitOwnedIntentWithKey(
      const Context& ctx, std::string body,  // NOLINT(performance-unnecessary-value-param)
      std::string_view caller_idempotency_key) const {
    return SubmitIntentWithKey(ctx, body, caller_idempotency_key);
  }
  // The same, with the wait the answer names (the Retry-After header's seconds).
  virtual core::SubmitAnswer SubmitOwnedIntentForAnswer(
      const Context& ctx, std::string body,  // NOLINT(performance-unnecessary-value-param)
      std::string_view caller_idempotency_key) const {
    return {SubmitOwnedIntentWithKey(ctx, std::move(body), caller_idempotency_key), std::nullopt};
  }
};

// Told, just before an evidence answer's body is written, the evidence it
// carries and the length of that body (the submit log keeps the outcome from it
// instead of reading the JSON back).
class EvidenceObserver {
 public:
  virtual ~EvidenceObserver() = default;
  virtual void NoteEvidence(const core::EvidenceResult& evidence, size_t body_bytes) = 0;
};

// A route handler that tells the observer it is handed (null: none) of each
// evidence answer it writes.
using EvidenceHandlerFunc =
    std::function<void(transport::ResponseWriter&, const transport::Request&, EvidenceObserver*)>;

// Read-only after construction; safe for concurrent requests. Without a service
// submissions are answered with 503 evidence; without both health dependencies
// the health probe answers 503 "unhealthy".
class Handler {
 public:
  Handler(std::shared_ptr<const IntentSubmitter> service, HealthDependencies health)
      : service_(std::move(service)), health_(std::move(health)) {}

  void HandleSubmit(transport::ResponseWriter& w, const transport::Request& r,
                    EvidenceObserver* observer = nullptr) const;
  void HandleHealthz(transport::ResponseWriter& w, const transport::Request& r) const;
  void HandleLivez(transport::ResponseWriter& w, const transport::Request& r) const;

 private:
  std::shared_ptr<const IntentSubmitter> service_;
  HealthDependencies health_;
};

std::shared_ptr<Handler> NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter> service,
                                              HealthDependencies health);

// Bound handler functions for the router; each keeps the handler alive. Bound to
// no handler they answer as a handler with nothing configured (livez still "ok").
// The submit handler is bound for the submit middleware, which observes its answers.
EvidenceHandlerFunc SubmitHandlerFunc(std::shared_ptr<const Handler> h);
transport::HandlerFunc HealthzHandlerFunc(std::shared_ptr<const Handler> h);
transport::HandlerFunc LivezHandlerFunc(std::shared_ptr<const Handler> h);

// The HTTP status of an evidence result, by decision and (for "Blocked") stage.
int StatusForEvidence(const core::EvidenceResult& evidence);
// Content-Type "application/json", status, the evidence JSON and one line feed;
// the observer, when there is one, is told of the answer first.
void WriteEvidence(transport::ResponseWriter& w, int status, const core::EvidenceResult& evidence,
                   EvidenceObserver* observer = nullptr);
// Whether a Content-Type value names JSON: application/json or application/*+json.
bool AcceptsJSONContentType(std::string_view content_type);

}  // namespace gw::api
