#include "api/middleware.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "api/internal/evidence.hpp"
#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "core/outcome_enums.hpp"
#include "core/request_context.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"

namespace gw::api {
namespace {

using internal::Evidence;
using transport::Request;
using transport::ResponseWriter;

bool OnlyJSONWhitespace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

using core::Trimmed;

// Whether the middleware reads r at all: a POST of JSON. Anything else goes to
// the submit handler unread, which refuses it.
bool IsJSONPost(const Request& r) {
  const std::string* content_type = r.header.Find("Content-Type");
  return r.method == "POST" && AcceptsJSONContentType(content_type ? std::string_view(*content_type) : "");
}

// The first Authorization value; absent is empty.
std::string_view AuthorizationHeader(const Request& r) {
  const std::string* authorization = r.header.Find("Authorization");
  return authorization ? std::string_view(*authorization) : std::string_view();
}

// Prints the log line when the request ends, however it ends.
class LogOnExit {
 public:
  LogOnExit(const SubmitMiddleware& m, SubmitMiddleware::Clock::time_point start, const SubmitLogResponseWriter& w)
      : m_(m), start_(start), w_(w) {}
  LogOnExit(const LogOnExit&) = delete;
  LogOnExit& operator=(const LogOnExit&) = delete;
  ~LogOnExit() {
    try {
      m_.LogSubmitRequest(request, start_, w_.StatusCode(), auth_result, fields, evidence);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a log line is never worth failing the request over
    }
  }

  const Request* request = nullptr;
  std::string auth_result = "missing";
  SubmitLogIntentFields fields;
  core::EvidenceResult evidence;

 private:
  const SubmitMiddleware& m_;
  SubmitMiddleware::Clock::time_point start_;
  const SubmitLogResponseWriter& w_;
};

core::EvidenceResult LoggedOutcome(const SubmitLogResponseWriter& capture) {
  if (auto noted = capture.NotedOutcome()) return std::move(*noted);
  return LoggedOutcomeFromCapturedResponse(capture.Body());
}

}  // namespace

void SubmitLogResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
  w_.WriteHeader(status);
}

gw::Result<size_t> SubmitLogResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  written_ += data.size();
  if (body_.size() < kSubmitLogCaptureBytes) {
    body_.append(data.substr(0, kSubmitLogCaptureBytes - body_.size()));
  }
  return w_.Write(data);
}

void SubmitLogResponseWriter::NoteEvidence(const core::EvidenceResult& evidence, size_t body_bytes) {
  noted_.reset();
  // Invalid UTF-8 does not survive the JSON text unchanged: such an answer is
  // read back from the body.
  if (!gocompat::ValidUTF8(evidence.decision.Text()) || !gocompat::ValidUTF8(evidence.reject_stage.Text()) ||
      !gocompat::ValidUTF8(evidence.request_status.Text())) {
    return;
  }
  core::EvidenceResult outcome;
  outcome.decision = evidence.decision;
  outcome.reject_stage = evidence.reject_stage;
  outcome.request_status = evidence.request_status;
  noted_ = std::move(outcome);
  noted_from_ = written_;
  noted_to_ = written_ + body_bytes;
}

std::optional<core::EvidenceResult> SubmitLogResponseWriter::NotedOutcome() const {
  if (!noted_ || noted_from_ != 0 || written_ != noted_to_ || written_ > kSubmitLogCaptureBytes) return std::nullopt;
  return noted_;
}

std::string EncodeSubmitRequestLogLine(const SubmitRequestLogLine& line) {
  json::Writer w;
  w.BeginObject();
  w.Field("event", line.event);
  w.Field("method", line.method);
  w.Field("path", line.path);
  w.FieldOmitEmpty("remote_addr", line.remote_addr);
  w.IntField("duration_ms", line.duration_ms);
  w.IntField("http_status", line.http_status);
  w.Field("auth_result", line.auth_result);
  w.FieldOmitEmpty("operation", line.operation);
  w.FieldOmitEmpty("target_repo", line.target_repo);
  w.FieldOmitEmpty("target_branch", line.target_branch);
  w.FieldOmitEmpty("decision", line.decision);
  w.FieldOmitEmpty("reject_stage", line.reject_stage);
  w.FieldOmitEmpty("request_status", line.request_status);
  w.EndObject();
  return w.Take();
}

transport::HandlerFunc SubmitMiddleware::Wrap(EvidenceHandlerFunc next) const {
  return [m = *this, next = std::move(next)](ResponseWriter& w, const Request& r) { m.Serve(next, w, r); };
}

void SubmitMiddleware::Serve(const EvidenceHandlerFunc& next, ResponseWriter& w, const Request& r) const {
  const Clock::time_point start = Clock::now();
  SubmitLogResponseWriter capture(w);
  std::optional<Request> forwarded;  // outlives the log line that names it
  LogOnExit log(*this, start, capture);
  log.request = &r;

  if (!next) {
    log.evidence =
        Evidence(core::Decision::kError, core::RejectStage::kArtifactBinding, "submit handler is not configured");
    WriteEvidence(capture, 503, log.evidence, &capture);
    return;
  }

  // Not a JSON post: the submit handler gives the refusal.
  if (!IsJSONPost(r)) {
    next(capture, r, &capture);
    log.evidence = LoggedOutcome(capture);
    return;
  }

  if (!authorizer_) {
    log.evidence =
        Evidence(core::Decision::kError, core::RejectStage::kArtifactBinding, "submit authorizer is not configured");
    WriteEvidence(capture, 503, log.evidence, &capture);
    return;
  }

  auto body = r.ReadBody(kMaxSubmitBodyBytes);
  if (!body) {
    if (body.error().Is(transport::ErrBodyTooLarge())) {
      transport::WriteError(capture, "request body too large", 413);
    } else {
      transport::WriteError(capture, "failed to read body", 400);
    }
    return;
  }

  const std::string_view header = AuthorizationHeader(r);
  auth::AuthorizationResult result = authorizer_->Authorize(r.context, header, *body);
  log.auth_result = ClassifySubmitAuthResult(header, result);
  // The authorizer's reading of the scope is stricter than the log's and
  // resolves the same members, so where it read them the log takes them as
  // they are: a large body is not parsed once more only for its log line.
  if (result.scope_read) {
    log.fields = SubmitLogIntentFields{result.scope_read->operation, result.scope_read->target_repo,
                                       result.scope_read->target_branch};
  } else {
    log.fields = ParseSubmitLogIntentFields(*body);
  }

  if (!result.authorized) {
    // A refusal must never go out (or be logged) as a success.
    int status = result.http_status;
    if (status < 100 || status > 999) status = 500;
    log.evidence.decision = result.refusal.decision;
    log.evidence.reject_stage = result.refusal.reject_stage;
    log.evidence.reason = result.refusal.reason;
    WriteEvidence(capture, status, log.evidence, &capture);
    return;
  }

  Context ctx = r.context;
  if (!gocompat::TrimSpace(result.key_id).empty()) {
    ctx = core::ContextWithAuthenticatedAPIKeyID(ctx, result.key_id);
  }
  ctx = core::ContextWithAuthenticatedSubmitScope(ctx, result.submit_scope);
  // The body already sits in memory; the copy shares it and declares its length.
  forwarded = r.WithContext(std::move(ctx));
  forwarded->content_length = static_cast<int64_t>(body->size());
  log.request = &*forwarded;
  next(capture, *forwarded, &capture);
  log.evidence = LoggedOutcome(capture);
}

bool SubmitMiddleware::RefusesOnSight(const Request& r) const {
  if (!authorizer_ || !IsJSONPost(r) || !r.ReadBody(kRefusalOnLoopMaxBodyBytes)) return false;
  return authorizer_->RefusesKey(AuthorizationHeader(r));
}

void SubmitMiddleware::LogSubmitRequest(const Request* r, Clock::time_point start, int status,
                                        std::string_view auth_result, const SubmitLogIntentFields& fields,
                                        const core::EvidenceResult& evidence) const {
  if (!logger_ || r == nullptr) return;
  SubmitRequestLogLine line;
  line.method = r->method;
  line.path = r->path;
  line.remote_addr = Trimmed(r->remote_addr);
  line.duration_ms = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1'000'000;
  line.http_status = status;
  line.auth_result = std::string(auth_result);
  line.operation = CapSubmitLogField(gocompat::TrimSpace(fields.operation));
  line.target_repo = CapSubmitLogField(gocompat::TrimSpace(fields.target_repo));
  line.target_branch = CapSubmitLogField(gocompat::TrimSpace(fields.target_branch));
  line.decision = Trimmed(evidence.decision.Text());
  line.reject_stage = Trimmed(evidence.reject_stage.Text());
  line.request_status = Trimmed(evidence.request_status.Text());
  logger_->Print(EncodeSubmitRequestLogLine(line));
}

SubmitMiddleware NewSubmitMiddleware(std::shared_ptr<SubmitAuthorizer> authorizer,
                                     std::shared_ptr<core::LineLogger> logger) {
  return SubmitMiddleware(std::move(authorizer), std::move(logger));
}

std::string CapSubmitLogField(std::string_view text) {
  if (text.size() <= kSubmitLogFieldMaxBytes) return std::string(text);
  size_t cut = 0;
  while (cut < text.size()) {
    const size_t width = static_cast<size_t>(gocompat::DecodeRune(text.substr(cut)).width);
    if (cut + width > kSubmitLogFieldMaxBytes) break;
    cut += width;
  }
  std::string out(text.substr(0, cut));
  out += kSubmitLogFieldCutMarker;
  return out;
}

SubmitLogIntentFields ParseSubmitLogIntentFields(std::string_view body) {
  auto parsed = json::ParseFirst(body);
  if (!parsed || !OnlyJSONWhitespace(body.substr(parsed->end))) return {};
  const json::Value& object = parsed->value;
  if (object.kind != json::Kind::Object) return {};

  static constexpr std::string_view kFields[] = {"operation", "target_repo", "target_branch"};
  // One pass, each key matched once: a non-text value on any member that lands
  // on one of the fields spoils the reading, earlier duplicates included, and
  // the last member matched to a field is the one the decoder keeps.
  const auto& declared = core::IntentDocumentKeys();
  const json::Value* last[3] = {nullptr, nullptr, nullptr};
  for (const auto& m : object.members) {
    std::string_view field = json::MatchDeclared(m.key, declared);
    if (field.empty()) continue;
    const auto* it = std::find(std::begin(kFields), std::end(kFields), field);
    if (it == std::end(kFields)) continue;
    if (m.value.kind != json::Kind::String && m.value.kind != json::Kind::Null) return {};
    last[it - std::begin(kFields)] = &m.value;
  }
  std::string values[3];
  for (size_t i = 0; i < 3; ++i) {
    if (last[i] != nullptr && last[i]->kind == json::Kind::String) values[i] = last[i]->Text();
  }
  return SubmitLogIntentFields{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

core::EvidenceResult EvidenceFromCapturedResponse(std::string_view captured) {
  return core::EvidenceResultFromDecodableJSON(captured);
}

// The last text member under each key, names matched as the decoder matches them:
// what the whole decoding would keep of these three, for a fraction of its cost.
core::EvidenceResult LoggedOutcomeFromCapturedResponse(std::string_view captured) {
  core::EvidenceResult out;
  auto doc = json::Parse(captured);
  if (!doc || doc->kind != json::Kind::Object) return out;
  for (const auto& m : doc->members) {
    if (m.value.kind != json::Kind::String) continue;
    const std::string_view key = json::MatchDeclared(m.key, core::EvidenceResultJSONKeys());
    if (key == "decision") {
      out.decision = core::DecisionValue::FromText(m.value.Text());
    } else if (key == "reject_stage") {
      out.reject_stage = core::RejectStageValue::FromText(m.value.Text());
    } else if (key == "request_status") {
      out.request_status = core::RequestStatusValue::FromText(m.value.Text());
    }
  }
  return out;
}

std::string ClassifySubmitAuthResult(std::string_view authorization_header, const auth::AuthorizationResult& result) {
  if (result.authorized) return "ok";
  if (result.http_status == 403) return "forbidden";
  if (!gocompat::TrimSpace(authorization_header).empty()) return "invalid";
  return "missing";
}

}  // namespace gw::api
