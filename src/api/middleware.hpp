#pragma once
// The guard in front of the submit handler: reads the body once, asks the
// authorizer whether the bearer runner key may submit what the body asks for,
// answers refusals itself with evidence, hands allowed requests on with the
// caller's key id and submit scope in the request context, and writes exactly
// one JSON log line per request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "auth/apikey.hpp"
#include "core/context.hpp"
#include "core/logger.hpp"
#include "core/types.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::api {

// How much of an answer body the log line looks at.
inline constexpr size_t kSubmitLogCaptureBytes = 64 * 1024;
// The log line copies body fields before any key is checked, so each one is cut
// to this many bytes (at a UTF-8 boundary) and marked, or one unauthenticated
// request could add megabytes to the log.
inline constexpr size_t kSubmitLogFieldMaxBytes = 256;
inline constexpr std::string_view kSubmitLogFieldCutMarker = "...[truncated]";

// Decides one submission from its Authorization header and body. Never fails:
// every problem is a refusal with its status and evidence. Called concurrently.
class SubmitAuthorizer {
 public:
  virtual ~SubmitAuthorizer() = default;
  virtual auth::AuthorizationResult Authorize(const Context& ctx, std::string_view authorization_header,
                                              std::string_view body) = 0;
  // True only when Authorize refuses this header whatever the body, decided
  // from memory alone (no store, no body); false when unsure.
  virtual bool RefusesKey(std::string_view /*authorization_header*/) { return false; }
};

// The largest body a refusal on sight is served with on the event loop: the
// log line still parses the body, and a loop must not stall on a large one.
inline constexpr size_t kRefusalOnLoopMaxBodyBytes = 64 * 1024;

// Forwards everything to the wrapped writer and remembers the first status and
// the first kSubmitLogCaptureBytes of the body. One per request; as the observer
// handed to the submit handler it keeps the outcome of an evidence answer for
// the log line.
class SubmitLogResponseWriter final : public transport::ResponseWriter, public EvidenceObserver {
 public:
  explicit SubmitLogResponseWriter(transport::ResponseWriter& w) : w_(w) {}

  gw::transport::Header& Header() override { return w_.Header(); }
  void WriteHeader(int status) override;
  gw::Result<size_t> Write(std::string_view data) override;
  void NoteEvidence(const core::EvidenceResult& evidence, size_t body_bytes) override;

  // The first status written, or 200 when none was.
  int StatusCode() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }
  // When the whole body is one noted evidence answer, captured in full, its
  // decision, reject stage and request status (what decoding Body() would give,
  // without decoding it); nullopt otherwise.
  std::optional<core::EvidenceResult> NotedOutcome() const;

 private:
  transport::ResponseWriter& w_;
  int status_ = 0;
  std::string body_;
  size_t written_ = 0;  // body bytes written, captured or not
  std::optional<core::EvidenceResult> noted_;
  size_t noted_from_ = 0, noted_to_ = 0;  // the noted answer's bytes in the body
};

// The body fields the log line shows, as the body holds them (untrimmed).
struct SubmitLogIntentFields {
  std::string operation;
  std::string target_repo;
  std::string target_branch;
  bool operator==(const SubmitLogIntentFields&) const = default;
};

// One log line; empty texts of the optional keys are left out of the JSON.
struct SubmitRequestLogLine {
  std::string event = "submit_request";
  std::string method;
  std::string path;
  std::string remote_addr;  // omitted when empty
  int64_t duration_ms = 0;
  int http_status = 0;
  std::string auth_result;
  std::string operation;       // omitted when empty
  std::string target_repo;     // omitted when empty
  std::string target_branch;   // omitted when empty
  std::string decision;        // omitted when empty
  std::string reject_stage;    // omitted when empty
  std::string request_status;  // omitted when empty
};

// Compact JSON with the keys in declared order.
std::string EncodeSubmitRequestLogLine(const SubmitRequestLogLine& line);

class SubmitMiddleware {
 public:
  using Clock = std::chrono::steady_clock;

  SubmitMiddleware(std::shared_ptr<SubmitAuthorizer> authorizer, std::shared_ptr<core::LineLogger> logger)
      : authorizer_(std::move(authorizer)), logger_(std::move(logger)) {}

  // The guarded handler; it keeps what it needs of this middleware alive. The
  // next handler is handed the log's observer.
  transport::HandlerFunc Wrap(EvidenceHandlerFunc next) const;

  // Whether serving r comes down to refusing its runner key from memory: a JSON
  // POST whose body arrived whole and small and whose key the authorizer
  // refuses on sight. Such a request never blocks but for its log line, so it
  // may run on the event loop: a flood of unauthenticated submissions then
  // holds no worker.
  bool RefusesOnSight(const transport::Request& r) const;

  // Builds and prints the log line; nothing without a logger or a request.
  void LogSubmitRequest(const transport::Request* r, Clock::time_point start, int status, std::string_view auth_result,
                        const SubmitLogIntentFields& fields, const core::EvidenceResult& evidence) const;

 private:
  void Serve(const EvidenceHandlerFunc& next, transport::ResponseWriter& w, const transport::Request& r) const;

  std::shared_ptr<SubmitAuthorizer> authorizer_;
  std::shared_ptr<core::LineLogger> logger_;
};

// The log line goes to logger; by default the process logger (standard error).
SubmitMiddleware NewSubmitMiddleware(std::shared_ptr<SubmitAuthorizer> authorizer,
                                     std::shared_ptr<core::LineLogger> logger = core::ProcessLogger());

// The operation, repository and branch of a body, read with the same key
// resolution as the intent parser and the authorizer; all empty when the body is
// not one JSON object or one of them holds a value that is not text.
SubmitLogIntentFields ParseSubmitLogIntentFields(std::string_view body);
// The evidence in a captured answer; empty when it is not JSON (plain text, or cut
// short). A member of the wrong type is skipped and the others are kept.
core::EvidenceResult EvidenceFromCapturedResponse(std::string_view captured);
// Only the decision, reject stage and request status of the captured answer (all
// the log line names), each as EvidenceFromCapturedResponse reads it.
core::EvidenceResult LoggedOutcomeFromCapturedResponse(std::string_view captured);
// The text unchanged when it fits in kSubmitLogFieldMaxBytes, else its longest
// prefix of whole characters that fits, followed by kSubmitLogFieldCutMarker.
std::string CapSubmitLogField(std::string_view text);
// "ok", "forbidden", "invalid" or "missing".
std::string ClassifySubmitAuthResult(std::string_view authorization_header, const auth::AuthorizationResult& result);

}  // namespace gw::api
