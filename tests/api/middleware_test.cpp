// The submit middleware: what reaches the submit handler, what is refused before
// it, and the one log line each request leaves.

#include "api/middleware.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/handler.hpp"
#include "auth/apikey.hpp"
#include "core/json.hpp"
#include "core/outcome_enums.hpp"
#include "core/request_context.hpp"

namespace gw::api {
namespace {

using transport::Request;
using transport::ResponseRecorder;
using transport::ResponseWriter;

constexpr std::string_view kBody =
    R"({"operation":" write ","target_repo":"acme/widgets","target_branch":"main","file_path":"a.txt"})";

class MemoryLogger : public core::LineLogger {
 public:
  void Print(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The one line written, parsed.
  json::Value Only() const {
    auto l = Lines();
    EXPECT_EQ(l.size(), 1u);
    if (l.empty()) return {};
    text_ = l[0];
    auto v = json::Parse(text_);
    EXPECT_TRUE(v.has_value()) << text_;
    return v ? *v : json::Value();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  mutable std::string text_;
};

// Records what it was asked and answers with a configured result.
class FakeAuthorizer : public SubmitAuthorizer {
 public:
  auth::AuthorizationResult answer;
  int calls = 0;
  std::string header, body;

  auth::AuthorizationResult Authorize(const Context&, std::string_view h, std::string_view b) override {
    ++calls;
    header = std::string(h);
    body = std::string(b);
    return answer;
  }
};

// The real authorizer over a fixed snapshot.
class SnapshotAuthorizer : public SubmitAuthorizer {
 public:
  explicit SnapshotAuthorizer(std::shared_ptr<const auth::Authorizer> a) : a_(std::move(a)) {}
  auth::AuthorizationResult Authorize(const Context& ctx, std::string_view h, std::string_view b) override {
    return a_->Authorize(ctx, h, b);
  }
  bool RefusesKey(std::string_view h) override { return a_->RefusesKey(h); }

 private:
  std::shared_ptr<const auth::Authorizer> a_;
};

// Counts the submissions that reach the admission service.
class CountingSubmitter : public IntentSubmitter {
 public:
  core::EvidenceResult answer;
  mutable int calls = 0;
  mutable std::string body;
  mutable std::optional<core::AuthenticatedSubmitScope> scope;

  core::EvidenceResult SubmitIntentWithKey(const Context& ctx, std::string_view b, std::string_view) const override {
    ++calls;
    body = std::string(b);
    scope = core::AuthenticatedSubmitScopeFromContext(ctx);
    return answer;
  }
};

// What the next handler saw.
struct Seen {
  int calls = 0;
  std::string body;
  int64_t content_length = -2;
  std::optional<std::string> key_id;
  std::optional<core::AuthenticatedSubmitScope> scope;
};

EvidenceHandlerFunc Recording(Seen& seen, std::function<void(ResponseWriter&)> answer) {
  return [&seen, answer = std::move(answer)](ResponseWriter& w, const Request& r, EvidenceObserver*) {
    ++seen.calls;
    auto b = r.ReadBody(kMaxSubmitBodyBytes);
    seen.body = b ? std::string(*b) : "<read failed>";
    seen.content_length = r.content_length;
    seen.key_id = core::AuthenticatedAPIKeyIDFromContext(r.context);
    seen.scope = core::AuthenticatedSubmitScopeFromContext(r.context);
    answer(w);
  };
}

Request Submit(std::string_view body = kBody, std::string method = "POST",
               const std::string& content_type = "application/json") {
  Request r;
  r.method = std::move(method);
  r.path = "/api/v1/submit";
  r.target = "/api/v1/submit";
  r.remote_addr = " 192.0.2.7:41000 ";
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.SetBody(std::string(body));
  return r;
}

auth::AuthorizationResult Allowed() {
  auth::AuthorizationResult r;
  r.authorized = true;
  r.key_id = "0123456789abcdef";
  r.submit_scope = core::AuthenticatedSubmitScope{"0123456789abcdef", "acme/widgets", {"main", "release/*"}};
  return r;
}

auth::AuthorizationResult Refused(int status, std::string_view decision, std::string_view stage, std::string reason) {
  auth::AuthorizationResult r;
  r.http_status = status;
  r.refusal.decision = core::DecisionValue::FromText(decision);
  r.refusal.reject_stage = core::RejectStageValue::FromText(stage);
  r.refusal.reason = std::move(reason);
  return r;
}

std::string Text(const json::Value& line, std::string_view key) {
  for (const auto& m : line.members) {
    if (m.key == key)
      return m.value.kind == json::Kind::String ? std::string(m.value.Text()) : std::string(m.value.raw);
  }
  return "<absent>";
}

std::vector<std::string> Keys(const json::Value& line) {
  std::vector<std::string> keys;
  for (const auto& m : line.members) keys.push_back(m.key);
  return keys;
}

struct Fixture {
  std::shared_ptr<FakeAuthorizer> authorizer = std::make_shared<FakeAuthorizer>();
  std::shared_ptr<MemoryLogger> logger = std::make_shared<MemoryLogger>();
  std::shared_ptr<CountingSubmitter> service = std::make_shared<CountingSubmitter>();
  transport::HandlerFunc guarded;

  Fixture() {
    authorizer->answer = Allowed();
    service->answer.intent_id = "0123456789abcdef0123456789abcdef";
    service->answer.decision = core::Decision::kAdmitted;
    service->answer.request_status = core::RequestStatus::kAdmitted;
    auto handler = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(service), {});
    guarded = NewSubmitMiddleware(authorizer, logger).Wrap(SubmitHandlerFunc(handler));
  }
  ResponseRecorder Serve(const Request& r) const {
    ResponseRecorder w;
    guarded(w, r);
    return w;
  }
};

TEST(SubmitMiddleware, AuthorizedPostReachesTheService) {
  Fixture f;
  ResponseRecorder w = f.Serve(Submit());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(f.authorizer->calls, 1);
  EXPECT_EQ(f.authorizer->body, kBody);
  EXPECT_EQ(f.service->calls, 1);
  EXPECT_EQ(f.service->body, kBody);
  ASSERT_TRUE(f.service->scope.has_value());
  EXPECT_EQ(f.service->scope->target_repo, "acme/widgets");

  json::Value line = f.logger->Only();
  EXPECT_EQ(Keys(line), (std::vector<std::string>{"event", "method", "path", "remote_addr", "duration_ms",
                                                  "http_status", "auth_result", "operation", "target_repo",
                                                  "target_branch", "decision", "request_status"}));
  EXPECT_EQ(Text(line, "event"), "submit_request");
  EXPECT_EQ(Text(line, "method"), "POST");
  EXPECT_EQ(Text(line, "path"), "/api/v1/submit");
  EXPECT_EQ(Text(line, "remote_addr"), "192.0.2.7:41000");
  EXPECT_EQ(Text(line, "http_status"), "200");
  EXPECT_EQ(Text(line, "auth_result"), "ok");
  EXPECT_EQ(Text(line, "operation"), "write");
  EXPECT_EQ(Text(line, "target_repo"), "acme/widgets");
  EXPECT_EQ(Text(line, "target_branch"), "main");
  EXPECT_EQ(Text(line, "decision"), "Admitted");
  EXPECT_EQ(Text(line, "request_status"), "admitted");
}

TEST(SubmitMiddleware, AllowedRequestCarriesIdentityAndTheSameBody) {
  auto authorizer = std::make_shared<FakeAuthorizer>();
  authorizer->answer = Allowed();
  Seen seen;
  auto guarded =
      NewSubmitMiddleware(authorizer, nullptr).Wrap(Recording(seen, [](ResponseWriter& w) { w.WriteHeader(202); }));
  Request r = Submit();
  r.content_length = -1;  // arrived chunked
  ResponseRecorder w;
  guarded(w, r);
  EXPECT_EQ(w.Status(), 202);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.body, kBody);
  EXPECT_EQ(seen.content_length, static_cast<int64_t>(kBody.size()));
  EXPECT_EQ(seen.key_id, "0123456789abcdef");
  ASSERT_TRUE(seen.scope.has_value());
  EXPECT_EQ(*seen.scope, Allowed().submit_scope);
}

TEST(SubmitMiddleware, BlankKeyIDStillHandsOnTheScope) {
  auto authorizer = std::make_shared<FakeAuthorizer>();
  authorizer->answer = Allowed();
  authorizer->answer.key_id = "  ";
  Seen seen;
  auto guarded = NewSubmitMiddleware(authorizer, nullptr).Wrap(Recording(seen, [](ResponseWriter&) {}));
  ResponseRecorder w;
  guarded(w, Submit());
  ASSERT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.key_id.has_value());
  EXPECT_TRUE(seen.scope.has_value());
}

// A request that is not an authorized POST with a JSON body never reaches the service.
TEST(SubmitMiddleware, OnlyAuthorizedJSONPostsReachTheService) {
  struct Case {
    std::string name;
    Request request;
    std::optional<auth::AuthorizationResult> answer;  // nullopt: default (allowed)
    int status;
    int authorizer_calls;
    std::string auth_result;
  };
  Request second_content_type = Submit(kBody, "POST", "text/plain");
  second_content_type.header.Add("Content-Type", "application/json");
  Request with_key = Submit();
  with_key.header.Set("Authorization", "Bearer cvn_live_x_y");
  const std::vector<Case> cases = {
      {"GET", Submit(kBody, "GET"), std::nullopt, 405, 0, "missing"},
      {"HEAD", Submit(kBody, "HEAD"), std::nullopt, 405, 0, "missing"},
      {"PUT", Submit(kBody, "PUT"), std::nullopt, 405, 0, "missing"},
      {"lower-case post", Submit(kBody, "post"), std::nullopt, 405, 0, "missing"},
      {"no content type", Submit(kBody, "POST", ""), std::nullopt, 415, 0, "missing"},
      {"text/plain", Submit(kBody, "POST", "text/plain"), std::nullopt, 415, 0, "missing"},
      {"text/json", Submit(kBody, "POST", "text/json"), std::nullopt, 415, 0, "missing"},
      {"malformed parameter", Submit(kBody, "POST", "application/json; charset"), std::nullopt, 415, 0, "missing"},
      {"first content type wins", second_content_type, std::nullopt, 415, 0, "missing"},
      {"refused 401 with header", with_key, Refused(401, "Blocked", "", "unauthorized"), 401, 1, "invalid"},
      {"refused 401 without header", Submit(), Refused(401, "Blocked", "", "unauthorized"), 401, 1, "missing"},
      {"refused 403", with_key,
       Refused(403, "Blocked", "repo_allowlist", "target repo is not in the configured allowlist"), 403, 1,
       "forbidden"},
      {"refused 400", with_key, Refused(400, "Blocked", "core_validation", "authorization scope could not be checked"),
       400, 1, "invalid"},
      {"refused 503", Submit(), Refused(503, "Error", "artifact_binding", "api key authorizer is not configured"), 503,
       1, "missing"},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.answer) f.authorizer->answer = *c.answer;
    ResponseRecorder w = f.Serve(c.request);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(f.authorizer->calls, c.authorizer_calls) << c.name;
    EXPECT_EQ(f.service->calls, 0) << c.name;
    json::Value line = f.logger->Only();
    EXPECT_EQ(Text(line, "auth_result"), c.auth_result) << c.name;
    EXPECT_EQ(Text(line, "http_status"), std::to_string(c.status)) << c.name;
    if (c.answer) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json") << c.name;
      core::EvidenceResult want;
      want.decision = c.answer->refusal.decision;
      want.reject_stage = c.answer->refusal.reject_stage;
      want.reason = c.answer->refusal.reason;
      EXPECT_EQ(w.Body(), core::ToJSON(want) + "\n") << c.name;
      EXPECT_EQ(Text(line, "decision"), c.answer->refusal.decision.Text()) << c.name;
    } else {
      // The submit handler's plain-text refusal; nothing from the body is logged.
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(Keys(line), (std::vector<std::string>{"event", "method", "path", "remote_addr", "duration_ms",
                                                      "http_status", "auth_result"}))
          << c.name;
    }
  }
}

TEST(SubmitMiddleware, NonJSONRequestIsHandedOnUnread) {
  auto authorizer = std::make_shared<FakeAuthorizer>();
  Seen seen;
  auto guarded = NewSubmitMiddleware(authorizer, nullptr).Wrap(Recording(seen, [](ResponseWriter& w) {
    transport::WriteError(w, "method not allowed", 405);
  }));
  Request r = Submit(kBody, "GET");
  r.content_length = 7;
  ResponseRecorder w;
  guarded(w, r);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.content_length, 7);
  EXPECT_FALSE(seen.scope.has_value());
  EXPECT_EQ(authorizer->calls, 0);
}

TEST(SubmitMiddleware, BodyLimit) {
  {
    Fixture f;
    std::string body(kMaxSubmitBodyBytes, ' ');
    ResponseRecorder w = f.Serve(Submit(body));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(f.authorizer->calls, 1);
    EXPECT_EQ(f.authorizer->body.size(), kMaxSubmitBodyBytes);
    EXPECT_EQ(f.service->calls, 1);
    EXPECT_EQ(f.service->body.size(), kMaxSubmitBodyBytes);
  }
  {
    Fixture f;
    ResponseRecorder w = f.Serve(Submit(std::string(kMaxSubmitBodyBytes + 1, ' ')));
    EXPECT_EQ(w.Status(), 413);
    EXPECT_EQ(w.Body(), "request body too large\n");
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(f.authorizer->calls, 0);
    EXPECT_EQ(f.service->calls, 0);
    json::Value line = f.logger->Only();
    EXPECT_EQ(Text(line, "http_status"), "413");
    EXPECT_EQ(Text(line, "auth_result"), "missing");
    EXPECT_EQ(Text(line, "operation"), "<absent>");
  }
  {
    Fixture f;
    Request r = Submit();
    r.SetBodyTooLarge("{");
    EXPECT_EQ(f.Serve(r).Status(), 413);
    EXPECT_EQ(f.authorizer->calls, 0);
  }
}

TEST(SubmitMiddleware, BodyReadErrorIs400WithoutAuthorizing) {
  Fixture f;
  Request r = Submit();
  r.SetBodyError(Error::New("i/o timeout"), "{\"oper");
  ResponseRecorder w = f.Serve(r);
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "failed to read body\n");
  EXPECT_EQ(f.authorizer->calls, 0);
  EXPECT_EQ(Text(f.logger->Only(), "auth_result"), "missing");
}

TEST(SubmitMiddleware, MissingPiecesAnswer503Evidence) {
  auto logger = std::make_shared<MemoryLogger>();
  {
    ResponseRecorder w;
    NewSubmitMiddleware(std::make_shared<FakeAuthorizer>(), logger).Wrap(nullptr)(w, Submit(kBody, "GET"));
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(
        w.Body(),
        R"({"intent_id":"","decision":"Error","reject_stage":"artifact_binding","reason":"submit handler is not configured","reused_existing_pr":false,"fresh_drift_check_performed":false})"
        "\n");
    json::Value line = logger->Only();
    EXPECT_EQ(Text(line, "http_status"), "503");
    EXPECT_EQ(Text(line, "auth_result"), "missing");
    EXPECT_EQ(Text(line, "decision"), "Error");
    EXPECT_EQ(Text(line, "reject_stage"), "artifact_binding");
  }
  {
    auto logger2 = std::make_shared<MemoryLogger>();
    Seen seen;
    ResponseRecorder w;
    NewSubmitMiddleware(nullptr, logger2).Wrap(Recording(seen, [](ResponseWriter&) {}))(w, Submit());
    EXPECT_EQ(w.Status(), 503);
    EXPECT_NE(w.Body().find(R"("reason":"submit authorizer is not configured")"), std::string::npos);
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(Text(logger2->Only(), "reject_stage"), "artifact_binding");
  }
  {
    // Without an authorizer a GET is still the submit handler's to refuse.
    Seen seen;
    ResponseRecorder w;
    NewSubmitMiddleware(nullptr, nullptr).Wrap(Recording(seen, [](ResponseWriter& w) {
      transport::WriteError(w, "method not allowed", 405);
    }))(w, Submit(kBody, "GET"));
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(seen.calls, 1);
  }
}

TEST(SubmitMiddleware, RefusalWithoutAStatusIsNotASuccess) {
  Fixture f;
  f.authorizer->answer = auth::AuthorizationResult{};
  ResponseRecorder w = f.Serve(Submit());
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(f.service->calls, 0);
  EXPECT_EQ(Text(f.logger->Only(), "http_status"), "500");
}

TEST(SubmitMiddleware, CaptureWriterStatus) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> answer;
    int logged;
  };
  const std::vector<Case> cases = {
      {"nothing written", [](ResponseWriter&) {}, 200},
      {"body without WriteHeader", [](ResponseWriter& w) { (void)w.Write("hello"); }, 200},
      {"second WriteHeader ignored",
       [](ResponseWriter& w) {
         w.WriteHeader(409);
         w.WriteHeader(500);
       },
       409},
      {"WriteHeader after body",
       [](ResponseWriter& w) {
         (void)w.Write("x");
         w.WriteHeader(404);
       },
       200},
  };
  for (const auto& c : cases) {
    auto authorizer = std::make_shared<FakeAuthorizer>();
    authorizer->answer = Allowed();
    auto logger = std::make_shared<MemoryLogger>();
    Seen seen;
    ResponseRecorder w;
    NewSubmitMiddleware(authorizer, logger).Wrap(Recording(seen, c.answer))(w, Submit());
    EXPECT_EQ(w.Status(), c.logged) << c.name;
    EXPECT_EQ(Text(logger->Only(), "http_status"), std::to_string(c.logged)) << c.name;
  }
}

TEST(SubmitMiddleware, LongAnswerReachesClientWholeButIsNotLogged) {
  core::EvidenceResult big;
  big.decision = core::Decision::kBlocked;
  big.reject_stage = core::RejectStage::kContentSanity;
  big.request_status = core::RequestStatus::kBlocked;
  big.reason = std::string(70000, 'r');
  const std::string json = core::ToJSON(big) + "\n";
  ASSERT_GT(json.size(), kSubmitLogCaptureBytes);

  auto authorizer = std::make_shared<FakeAuthorizer>();
  authorizer->answer = Allowed();
  auto logger = std::make_shared<MemoryLogger>();
  Seen seen;
  ResponseRecorder w;
  NewSubmitMiddleware(authorizer, logger).Wrap(Recording(seen, [&](ResponseWriter& w) {
    transport::WriteJSON(w, 400, core::ToJSON(big));
  }))(w, Submit());
  EXPECT_EQ(w.Body(), json);
  json::Value line = logger->Only();
  EXPECT_EQ(Text(line, "http_status"), "400");
  EXPECT_EQ(Text(line, "decision"), "<absent>");
  EXPECT_EQ(Text(line, "reject_stage"), "<absent>");
  EXPECT_EQ(Text(line, "request_status"), "<absent>");
}

TEST(SubmitLogResponseWriter, CapturesAtMost64KiBAcrossWrites) {
  ResponseRecorder rec;
  SubmitLogResponseWriter w(rec);
  const std::string chunk(40000, 'a');
  EXPECT_EQ(w.Write(chunk).value(), chunk.size());
  EXPECT_EQ(w.Write(chunk).value(), chunk.size());
  EXPECT_EQ(w.Write("tail").value(), 4u);
  EXPECT_EQ(w.Body().size(), kSubmitLogCaptureBytes);
  EXPECT_EQ(rec.Body().size(), 2 * chunk.size() + 4);
  w.Header().Set("X-Test", "1");
  EXPECT_EQ(rec.Header().Get("X-Test"), "1");
}

TEST(SubmitLogResponseWriter, ReturnsWhatTheWrappedWriterReturns) {
  ResponseRecorder rec;
  SubmitLogResponseWriter w(rec);
  w.WriteHeader(204);
  auto wrote = w.Write("no body allowed");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(wrote.error().Is(transport::ErrBodyNotAllowed()));
  EXPECT_EQ(w.StatusCode(), 204);
}

// One key (secret "topsecret", pepper "pepper") granted main of acme/widgets.
class OneKeyLoader : public auth::SnapshotLoader {
 public:
  gw::Result<std::vector<auth::RepositoryGrant>> LoadAPIKeyRepositoryGrants(const Context&) override {
    return std::vector<auth::RepositoryGrant>{{1, 1, {"main"}, true}};
  }
  gw::Result<std::vector<auth::APIKeyRecord>> LoadAPIKeys(const Context&) override {
    auth::APIKeyRecord key;
    key.id = 1;
    key.key_id = "0123456789abcdef";
    key.secret_digest = auth::ComputeSecretDigest("topsecret", "pepper");
    return std::vector<auth::APIKeyRecord>{key};
  }
  gw::Result<std::vector<auth::RepositoryRecord>> LoadRepositories(const Context&) override {
    return std::vector<auth::RepositoryRecord>{{1, "acme/widgets"}, {2, "acme/other"}};
  }
};

TEST(SubmitMiddleware, RealAuthorizerDecisions) {
  OneKeyLoader loader;
  auto authorizer = auth::NewAuthorizer(Context::Background(), &loader, "pepper");
  ASSERT_TRUE(authorizer.has_value()) << authorizer.error().Message();
  const std::string good = "Bearer cvn_live_0123456789abcdef_topsecret";

  struct Case {
    std::string name;
    std::string header;
    std::string body;
    int status;
    std::string auth_result;
    std::string decision, reject_stage, operation, repo;
  };
  const std::vector<Case> cases = {
      {"allowed", good, std::string(kBody), 200, "ok", "Admitted", "<absent>", "write", "acme/widgets"},
      {"repository outside the grant", good,
       R"({"operation":"write","target_repo":"acme/other","target_branch":"main"})", 403, "forbidden", "Blocked",
       "repo_allowlist", "write", "acme/other"},
      {"branch outside the grant", good, R"({"operation":"write","target_repo":"acme/widgets","target_branch":"dev"})",
       403, "forbidden", "Blocked", "repo_allowlist", "write", "acme/widgets"},
      {"body not JSON", good, "operation=write", 400, "invalid", "Blocked", "core_validation", "<absent>", "<absent>"},
      {"wrong secret", "Bearer cvn_live_0123456789abcdef_wrong", std::string(kBody), 401, "invalid", "Blocked",
       "<absent>", "write", "acme/widgets"},
      {"no header", "", std::string(kBody), 401, "missing", "Blocked", "<absent>", "write", "acme/widgets"},
  };
  for (const auto& c : cases) {
    auto logger = std::make_shared<MemoryLogger>();
    auto service = std::make_shared<CountingSubmitter>();
    service->answer.decision = core::Decision::kAdmitted;
    auto handler = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(service), {});
    auto guarded =
        NewSubmitMiddleware(std::make_shared<SnapshotAuthorizer>(*authorizer), logger).Wrap(SubmitHandlerFunc(handler));
    Request r = Submit(c.body);
    if (!c.header.empty()) r.header.Set("Authorization", c.header);
    ResponseRecorder w;
    guarded(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(service->calls, c.status == 200 ? 1 : 0) << c.name;
    if (c.status == 200) {
      ASSERT_TRUE(service->scope.has_value()) << c.name;
      EXPECT_EQ(service->scope->key_id, "0123456789abcdef");
      EXPECT_EQ(service->scope->allowed_branches, std::vector<std::string>{"main"});
    }
    json::Value line = logger->Only();
    EXPECT_EQ(Text(line, "auth_result"), c.auth_result) << c.name;
    EXPECT_EQ(Text(line, "decision"), c.decision) << c.name;
    EXPECT_EQ(Text(line, "reject_stage"), c.reject_stage) << c.name;
    EXPECT_EQ(Text(line, "operation"), c.operation) << c.name;
    EXPECT_EQ(Text(line, "target_repo"), c.repo) << c.name;
  }
}

// Only what the middleware would refuse from memory alone, over a body small
// enough to parse on an event loop, counts as refused on sight.
TEST(SubmitMiddleware, RefusesOnSightOnlySmallWholeJSONPostsWithARefusedKey) {
  OneKeyLoader loader;
  auto snapshot = auth::NewAuthorizer(Context::Background(), &loader, "pepper");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().Message();
  const auto real = NewSubmitMiddleware(std::make_shared<SnapshotAuthorizer>(*snapshot), nullptr);
  const std::string good = "Bearer cvn_live_0123456789abcdef_topsecret";
  const std::string wrong = "Bearer cvn_live_0123456789abcdef_wrong";
  const std::string padded_body = [] {
    std::string b(kBody);
    b.insert(b.size() - 1, ",\"x\":\"");
    b.insert(b.size() - 1, std::string(kRefusalOnLoopMaxBodyBytes - b.size() - 1, 'a'));
    b.insert(b.size() - 1, "\"");
    return b;
  }();
  ASSERT_EQ(padded_body.size(), kRefusalOnLoopMaxBodyBytes);

  struct Case {
    std::string name;
    Request request;
    bool on_sight;
  };
  auto with_key = [](Request r, const std::string& header) {
    if (!header.empty()) r.header.Set("Authorization", header);
    return r;
  };
  Request too_large = with_key(Submit(), wrong);
  too_large.SetBodyTooLarge("{");
  Request failed = with_key(Submit(), wrong);
  failed.SetBodyError(Error::New("i/o timeout"), "{");
  const std::vector<Case> cases = {
      {"wrong secret", with_key(Submit(), wrong), true},
      {"no header", Submit(), true},
      {"body at the limit", with_key(Submit(padded_body), wrong), true},
      {"refused key, body not JSON", with_key(Submit("operation=write"), wrong), true},
      {"accepted key", with_key(Submit(), good), false},
      {"accepted key, scope refused", with_key(Submit(R"({"operation":"write","target_repo":"acme/other"})"), good),
       false},
      {"body over the limit", with_key(Submit(padded_body + " "), wrong), false},
      {"body too large for the server", too_large, false},
      {"body failed", failed, false},
      {"GET", with_key(Submit(kBody, "GET"), wrong), false},
      {"not JSON", with_key(Submit(kBody, "POST", "text/plain"), wrong), false},
  };
  for (const auto& c : cases) EXPECT_EQ(real.RefusesOnSight(c.request), c.on_sight) << c.name;

  // An authorizer that cannot tell from memory, or none: everything goes to a worker.
  EXPECT_FALSE(NewSubmitMiddleware(std::make_shared<FakeAuthorizer>(), nullptr).RefusesOnSight(Submit()));
  EXPECT_FALSE(NewSubmitMiddleware(nullptr, nullptr).RefusesOnSight(Submit()));
}

TEST(ClassifySubmitAuthResult, Table) {
  struct Case {
    std::string header;
    auth::AuthorizationResult result;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", Allowed(), "ok"},
      {"Bearer x", Allowed(), "ok"},
      {"", Refused(403, "Blocked", "repo_allowlist", "r"), "forbidden"},
      {"Bearer x", Refused(403, "Blocked", "repo_allowlist", "r"), "forbidden"},
      {"Bearer x", Refused(401, "Blocked", "", "unauthorized"), "invalid"},
      {"Bearer x", Refused(400, "Blocked", "core_validation", "r"), "invalid"},
      {"Bearer x", Refused(503, "Error", "artifact_binding", "r"), "invalid"},
      {"", Refused(503, "Error", "artifact_binding", "r"), "missing"},
      {" \t ", Refused(401, "Blocked", "", "unauthorized"), "missing"},
      {"", Refused(401, "Blocked", "", "unauthorized"), "missing"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifySubmitAuthResult(c.header, c.result), c.want) << "'" << c.header << "' " << c.result.http_status;
  }
}

TEST(ParseSubmitLogIntentFields, Table) {
  struct Case {
    std::string body;
    SubmitLogIntentFields want;
  };
  const std::vector<Case> cases = {
      {R"({"operation":"write","target_repo":"a/b","target_branch":"main"})", {"write", "a/b", "main"}},
      {R"({"Operation":" write ","TARGET_REPO":"a/b"})", {" write ", "a/b", ""}},
      {R"({"target_repo":"a/b","target_repo":"c/d"})", {"", "c/d", ""}},
      {R"({"Target_Repo":"a/b","target_repo":"c/d","target_REPO":"e/f"})", {"", "e/f", ""}},
      {R"({"target_repo":null,"operation":"write"})", {"write", "", ""}},
      {R"({"target_repo":"a/b","TARGET_REPO":null})", {}},  // the last member kept is null
      {R"({"target_repo":"a/b","other":{"deep":[1,2]},"payload":null})", {"", "a/b", ""}},
      {" {\"target_repo\":\"a/b\"} \n", {"", "a/b", ""}},
      {R"({"target_repo":"a/b","target_branch":5})", {}},
      {R"({"target_branch":5,"target_branch":"main","target_repo":"a/b"})", {}},
      {R"({"operation":["write"]})", {}},
      {R"(["target_repo"])", {}},
      {R"("a/b")", {}},
      {"null", {}},
      {"not json", {}},
      {"", {}},
      {R"({"target_repo":"a/b"} {})", {}},
      {R"({"target_repo":"a/b")", {}},
      {R"({"target_repo":"a\u003cb"})", {"", "a<b", ""}},
  };
  for (const auto& c : cases) {
    SubmitLogIntentFields got = ParseSubmitLogIntentFields(c.body);
    EXPECT_EQ(got, c.want) << c.body << " -> " << got.operation << "|" << got.target_repo << "|" << got.target_branch;
  }
}

TEST(EvidenceFromCapturedResponse, Cases) {
  core::EvidenceResult full;
  full.intent_id = "abc";
  full.decision = core::Decision::kBlocked;
  full.reject_stage = core::RejectStage::kPolicyScope;
  full.request_status = core::RequestStatus::kBlocked;
  full.warnings = {"w1"};
  full.pull_request_number = 7;
  EXPECT_EQ(EvidenceFromCapturedResponse(core::ToJSON(full) + "\n"), full);

  EXPECT_EQ(EvidenceFromCapturedResponse("method not allowed\n"), core::EvidenceResult{});
  EXPECT_EQ(EvidenceFromCapturedResponse(""), core::EvidenceResult{});
  const std::string json = core::ToJSON(full);
  EXPECT_EQ(EvidenceFromCapturedResponse(json.substr(0, json.size() - 1)), core::EvidenceResult{});
  EXPECT_EQ(EvidenceFromCapturedResponse("[1,2]"), core::EvidenceResult{});

  // One member of the wrong type costs only that member.
  core::EvidenceResult partial = EvidenceFromCapturedResponse(
      R"({"decision":"Conflict","pull_request_number":"seven","reject_stage":"idempotency",)"
      R"("warnings":"not a list","request_status":"conflict","retryable":true,"decision":5})");
  EXPECT_EQ(partial.decision, core::Decision::kConflict);
  EXPECT_EQ(partial.reject_stage, core::RejectStage::kIdempotency);
  EXPECT_EQ(partial.request_status, core::RequestStatus::kConflict);
  EXPECT_EQ(partial.next_action.Retryable(), std::optional<bool>(true));
  EXPECT_EQ(partial.pull_request_number, 0);
  EXPECT_TRUE(partial.warnings.empty());

  // Null leaves a text as it was and clears a list.
  core::EvidenceResult nulls = EvidenceFromCapturedResponse(
      R"({"decision":"Blocked","warnings":["a"],"decision":null,"warnings":null,"record_id":1.5})");
  EXPECT_EQ(nulls.decision, core::Decision::kBlocked);
  EXPECT_TRUE(nulls.warnings.empty());
  EXPECT_EQ(nulls.record_id, 0);

  // Keys match without regard to case.
  EXPECT_EQ(EvidenceFromCapturedResponse(R"({"DECISION":"Reused","record_id":true})").decision,
            core::Decision::kReused);
}

// The log line's reading of an answer keeps exactly what the whole decoding keeps
// of its three fields.
TEST(LoggedOutcomeFromCapturedResponse, AgreesWithTheWholeDecoding) {
  core::EvidenceResult full;
  full.decision = core::Decision::kAdmitted;
  full.reject_stage = core::RejectStage::kPolicyScope;
  full.request_status = core::RequestStatus::kAdmittedWithWarning;
  full.warnings = {"w1"};
  const std::string json = core::ToJSON(full);
  const std::string cases[] = {
      json + "\n",
      json.substr(0, json.size() - 1),
      "",
      "null",
      "[1,2]",
      "method not allowed\n",
      (R"({"decision":"Conflict","pull_request_number":"seven","reject_stage":"idempotency",)"
       R"("warnings":"not a list","request_status":"conflict","retryable":true,"decision":5})"),
      R"({"decision":"Blocked","decision":null,"Reject_Stage":"policy_scope","request_status":7})",
      R"({"DECISION":"Reused","decision":"Admitted","REQUEST_STATUS":" admitted "})",
      R"({"decision":"Made Up","reject_stage":"\u00e9tape","request_status":""})",
      R"({"decisions":"Blocked","reject_stage":{"a":1},"decision":"Error"} )",
  };
  for (const auto& c : cases) {
    const core::EvidenceResult want = EvidenceFromCapturedResponse(c);
    const core::EvidenceResult got = LoggedOutcomeFromCapturedResponse(c);
    EXPECT_EQ(got.decision.Text(), want.decision.Text()) << c;
    EXPECT_EQ(got.reject_stage.Text(), want.reject_stage.Text()) << c;
    EXPECT_EQ(got.request_status.Text(), want.request_status.Text()) << c;
  }
}

// The noted evidence stands for the body only when the body is that answer alone,
// captured whole; otherwise the log line reads the body.
TEST(SubmitLogResponseWriter, NotedOutcomeOnlyForOneWholeEvidenceAnswer) {
  core::EvidenceResult e;
  e.decision = core::Decision::kConflict;
  e.reject_stage = core::RejectStage::kIdempotency;
  e.request_status = core::RequestStatus::kConflict;
  e.reason = "r";
  core::EvidenceResult bad_text = e;
  bad_text.decision = core::DecisionValue::FromText(
      "Blo\xff"
      "cked");
  core::EvidenceResult huge = e;
  huge.reason = std::string(kSubmitLogCaptureBytes, 'x');
  struct Case {
    std::string name;
    std::function<void(SubmitLogResponseWriter&)> write;
    bool noted;
  };
  const Case cases[] = {
      {"evidence", [&](SubmitLogResponseWriter& w) { WriteEvidence(w, 409, e, &w); }, true},
      {"bytes before",
       [&](SubmitLogResponseWriter& w) {
         (void)w.Write("x");
         WriteEvidence(w, 409, e, &w);
       },
       false},
      {"bytes after",
       [&](SubmitLogResponseWriter& w) {
         WriteEvidence(w, 409, e, &w);
         (void)w.Write("x");
       },
       false},
      {"second answer",
       [&](SubmitLogResponseWriter& w) {
         WriteEvidence(w, 409, e, &w);
         WriteEvidence(w, 409, e, &w);
       },
       false},
      {"plain text", [&](SubmitLogResponseWriter& w) { transport::WriteError(w, "nope", 400); }, false},
      {"invalid UTF-8", [&](SubmitLogResponseWriter& w) { WriteEvidence(w, 409, bad_text, &w); }, false},
      {"over the capture", [&](SubmitLogResponseWriter& w) { WriteEvidence(w, 409, huge, &w); }, false},
  };
  for (const auto& c : cases) {
    transport::ResponseRecorder rec;
    SubmitLogResponseWriter capture(rec);
    c.write(capture);
    auto noted = capture.NotedOutcome();
    ASSERT_EQ(noted.has_value(), c.noted) << c.name;
    if (!noted) continue;
    const core::EvidenceResult read = LoggedOutcomeFromCapturedResponse(capture.Body());
    EXPECT_EQ(noted->decision.Text(), read.decision.Text()) << c.name;
    EXPECT_EQ(noted->reject_stage.Text(), read.reject_stage.Text()) << c.name;
    EXPECT_EQ(noted->request_status.Text(), read.request_status.Text()) << c.name;
    EXPECT_EQ(noted->decision, core::Decision::kConflict) << c.name;
  }
}

TEST(SubmitRequestLogLine, KeyOrderOmissionAndEscaping) {
  SubmitRequestLogLine line;
  line.method = "GET";
  line.path = "/api/v1/submit";
  line.auth_result = "missing";
  EXPECT_EQ(
      EncodeSubmitRequestLogLine(line),
      R"({"event":"submit_request","method":"GET","path":"/api/v1/submit","duration_ms":0,"http_status":0,"auth_result":"missing"})");

  line.method = "POST";
  line.remote_addr = "[::1]:5000";
  line.duration_ms = 12;
  line.http_status = 403;
  line.auth_result = "forbidden";
  line.operation = "write";
  line.target_repo = "a/<b>";
  line.target_branch = "main&x";
  line.decision = "Blocked";
  line.reject_stage = "repo_allowlist";
  line.request_status = "blocked";
  EXPECT_EQ(EncodeSubmitRequestLogLine(line),
            R"({"event":"submit_request","method":"POST","path":"/api/v1/submit","remote_addr":"[::1]:5000",)"
            R"("duration_ms":12,"http_status":403,"auth_result":"forbidden","operation":"write",)"
            R"("target_repo":"a/\u003cb\u003e","target_branch":"main\u0026x","decision":"Blocked",)"
            R"("reject_stage":"repo_allowlist","request_status":"blocked"})");
}

TEST(LogSubmitRequest, TrimsAndMeasures) {
  auto logger = std::make_shared<MemoryLogger>();
  SubmitMiddleware m = NewSubmitMiddleware(nullptr, logger);
  Request r = Submit();
  r.method = " POST ";
  r.remote_addr = "   ";
  core::EvidenceResult evidence;
  evidence.decision = core::DecisionValue::FromText(" Blocked ");
  evidence.reject_stage = core::RejectStageValue::FromText("\tcore_validation\n");
  // The duration comes from the clock at logging time, in whole milliseconds;
  // the clock read after the call bounds it, as a preempted test may run late.
  using Clock = SubmitMiddleware::Clock;
  auto millis_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  const Clock::time_point start = Clock::now() - std::chrono::microseconds(2500);
  m.LogSubmitRequest(&r, start, 400, "invalid", SubmitLogIntentFields{" write ", " a/b ", " "}, evidence);
  const auto most = millis_since(start);
  ASSERT_EQ(logger->Lines().size(), 1u);
  const std::string duration = Text(*json::Parse(logger->Lines()[0]), "duration_ms");
  const long ms = std::stol(duration);
  EXPECT_GE(ms, 2);
  EXPECT_LE(ms, most);
  std::string want = R"({"event":"submit_request","method":" POST ","path":"/api/v1/submit","duration_ms":)";
  want += duration;
  want += R"(,"http_status":400,"auth_result":"invalid","operation":"write","target_repo":"a/b",)";
  want += R"("decision":"Blocked","reject_stage":"core_validation"})";
  EXPECT_EQ(logger->Lines()[0], want);

  // Served in under a millisecond: 0 (unless the test itself ran late).
  auto fast = std::make_shared<MemoryLogger>();
  const Clock::time_point now = Clock::now();
  NewSubmitMiddleware(nullptr, fast).LogSubmitRequest(&r, now, 200, "ok", {}, {});
  const auto fast_most = millis_since(now);
  const long fast_ms = std::stol(Text(fast->Only(), "duration_ms"));
  EXPECT_GE(fast_ms, 0);
  EXPECT_LE(fast_ms, fast_most);

  // No request, or no logger: nothing.
  m.LogSubmitRequest(nullptr, SubmitMiddleware::Clock::now(), 200, "ok", {}, {});
  EXPECT_EQ(logger->Lines().size(), 1u);
  NewSubmitMiddleware(nullptr, nullptr).LogSubmitRequest(&r, SubmitMiddleware::Clock::now(), 200, "ok", {}, {});
}

// Body fields reach the log before any key is checked: each is cut to a bounded
// length at a character boundary and marked, so a flood of huge unauthenticated
// bodies cannot flood the log.
TEST(CapSubmitLogField, CutsAtACharacterBoundaryWithAMarker) {
  const std::string marker(kSubmitLogFieldCutMarker);
  const std::string fits(kSubmitLogFieldMaxBytes, 'a');
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // 85 euros are 255 bytes; the 86th would cross the limit.
  std::string euros;
  for (int i = 0; i < 100; ++i) euros += euro;
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"short", "acme/widgets", "acme/widgets"},
      {"exactly the limit", fits, fits},
      {"one byte over", fits + "b", fits + marker},
      {"multi-byte character across the limit", euros, euros.substr(0, 255) + marker},
      {"character ending at the limit", std::string(253, 'a') + euro + "z", std::string(253, 'a') + euro + marker},
      {"invalid bytes count one each", std::string(300, '\xff'), std::string(256, '\xff') + marker},
  };
  for (const auto& c : cases) EXPECT_EQ(CapSubmitLogField(c.in), c.want) << c.name;
}

TEST(SubmitMiddleware, HugeBodyFieldsAreCutInTheLogLine) {
  Fixture f;
  f.authorizer->answer = Refused(401, "Blocked", "", "invalid runner key");
  const std::string huge(5 * 1024 * 1024 - 8 * 1024, 'r');
  const std::string body = R"({"operation":")" + huge.substr(0, 1000) + R"(","target_repo":")" + huge +
                           R"(","target_branch":")" + huge.substr(0, 4096) + R"("})";
  ResponseRecorder w = f.Serve(Submit(body));
  EXPECT_EQ(w.Status(), 401);
  auto lines = f.logger->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), 2048u);
  json::Value line = f.logger->Only();
  const std::string cut = std::string(kSubmitLogFieldMaxBytes, 'r') + std::string(kSubmitLogFieldCutMarker);
  EXPECT_EQ(Text(line, "operation"), cut);
  EXPECT_EQ(Text(line, "target_repo"), cut);
  EXPECT_EQ(Text(line, "target_branch"), cut);
}

TEST(StreamLogger, WritesWholeLines) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  core::StreamLogger logger(f);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 200; ++i) logger.Print(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  logger.Print("ends with newline\n");
  std::fseek(f, 0, SEEK_SET);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  size_t lines = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(start, nl - start);
    if (line != "ends with newline") {
      ASSERT_EQ(line.size(), 100u);
      EXPECT_EQ(line, std::string(100, line[0]));
    }
    ++lines;
    start = nl + 1;
  }
  EXPECT_EQ(lines, 8u * 200u + 1u);
}

}  // namespace
}  // namespace gw::api
