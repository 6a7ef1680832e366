// The submit, health and liveness handlers, driven through a recorder.

#include "api/handler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/outcome_enums.hpp"
#include "support/builders.hpp"

namespace gw::api {
namespace {

using transport::HandlerFunc;
using transport::Request;
using transport::ResponseRecorder;

// The handler tests never need this parsed: a body of blanks also gets 200, since the fake does
// not look inside it. Its exact text matters only where a test compares it with LastBody().
constexpr std::string_view kValidBody = R"({"operation":"write","target_repo":"acme/widgets"})";

// Counts calls and answers with a configured evidence result.
class FakeSubmitter : public IntentSubmitter {
 public:
  // The handler reads these through the shared service, so a test sets them before it serves the
  // request; mu_ does not guard the test's own writes.
  core::EvidenceResult answer;
  std::optional<std::chrono::seconds> wait;

  // Forwards to the other entry point, so a submission is counted and recorded once whichever of
  // the two the handler calls. Only this path carries the configured wait.
  core::SubmitAnswer SubmitOwnedIntentForAnswer(const Context& ctx, std::string body,
                                                std::string_view key) const override {
    return {SubmitIntentWithKey(ctx, body, key), wait};
  }

  // Body and key arrive as views into memory the caller owns, so both are copied; the Last...
  // getters still work after the request is gone.
  core::EvidenceResult SubmitIntentWithKey(const Context& ctx, std::string_view body,
                                           std::string_view key) const override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    last_body_ = std::string(body);
    last_key_ = std::string(key);
    // A context without an int yields null, recorded as 0. A test must therefore pass a non-zero
    // marker, such as 42, to prove that the context came through.
    const int* marker = ctx.Value<int>();
    last_marker_ = marker ? *marker : 0;
    return answer;
  }
  int Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::string LastBody() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_body_;
  }
  std::string LastKey() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_key_;
  }
  int LastMarker() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_marker_;
  }

 private:
  // The submit methods are const in the interface, so whatever they record, and the lock around
  // it, has to be mutable.
  mutable std::mutex mu_;
  mutable int calls_ = 0;
  mutable std::string last_body_, last_key_;
  mutable int last_marker_ = 0;
};

// Stands in for one health dependency. A default Error tests false and means healthy; any other is
// returned as the failure. The call is counted before the outcome is chosen, so failing checks
// count too.
class FakeChecker {
 public:
  explicit FakeChecker(Error err = Error()) : err_(std::move(err)) {}
  Status CheckHealth(const Context&) {
    ++calls;
    if (err_) return Fail(err_);
    return {};
  }
  std::atomic<int> calls{0};

 private:
  Error err_;
};

// The probe's dependency bound to a fake, as the command binds the store's check;
// no fake, no function.
ComponentHealthCheck Bound(std::shared_ptr<FakeChecker> checker) {
  // An empty function is how a test expresses a dependency that is not configured, as opposed to
  // one that is there and fails.
  if (!checker) return {};
  // The closure captures the shared_ptr by value, so the test and the handler look at the same
  // checker and the test can read its count afterwards.
  return [checker](const Context& ctx) { return checker->CheckHealth(ctx); };
}

// The defaults pass the handler's checks, so a test changes just the argument whose refusal it
// wants to see.
Request SubmitRequest(std::string_view body = kValidBody, std::string method = "POST",
                      const std::string& content_type = "application/json") {
  Request r;
  r.method = std::move(method);
  r.path = "/api/v1/submit";
  r.target = "/api/v1/submit";
  // An empty content_type leaves the header out altogether, which is the "no content type" case,
  // rather than sending an empty value.
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  r.SetBody(std::string(body));
  return r;
}

// Takes plain text instead of enum values so that tables can also feed decisions and stages the
// code does not recognise, such as "Maybe" or "Policy_Scope".
core::EvidenceResult Decision(const std::string& decision, const std::string& stage = "") {
  core::EvidenceResult e =
      gw::testing::Evidence(core::DecisionValue::FromText(decision), core::RejectStageValue::FromText(stage));
  // A non-empty id sets a service's answer apart from the evidence the handler builds itself,
  // whose intent_id is "".
  e.intent_id = "0123456789abcdef0123456789abcdef";
  return e;
}

// A handler wired to a fake that admits by default, with no health checks. Handler and fixture
// share the service, so a test may replace service->answer after construction and the next Serve
// uses it.
struct SubmitFixture {
  std::shared_ptr<FakeSubmitter> service = std::make_shared<FakeSubmitter>();
  std::shared_ptr<Handler> handler;
  SubmitFixture() {
    service->answer = Decision("Admitted");
    handler = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(service), {});
  }
  // Starts from an empty recorder. Tests that need response headers set beforehand build their own
  // and call HandleSubmit directly.
  ResponseRecorder Serve(const Request& r) const {
    ResponseRecorder w;
    handler->HandleSubmit(w, r);
    return w;
  }
};

// The decision is weighed first, and the stage matters only for Blocked: policy_scope gives 403,
// core_validation 400, snapshot_drift 409. Matching is case-sensitive, and what is not recognised
// falls to 500, so "Blocked" with "Policy_Scope" is 500, not 403.
TEST(StatusForEvidence, MapsDecisionAndStage) {
  struct Case {
    std::string decision, stage;
    int status;
  };
  const std::vector<Case> cases = {
      {"Admitted", "", 200},
      {"Admitted", "policy_scope", 200},
      {"Reused", "", 200},
      {"Conflict", "", 409},
      {"Conflict", "idempotency", 409},
      {"Blocked", "policy_scope", 403},
      {"Blocked", "repo_allowlist", 403},
      {"Blocked", "parent_pr_ownership_validation", 403},
      {"Blocked", "core_validation", 400},
      {"Blocked", "content_sanity", 400},
      {"Blocked", "snapshot_drift", 409},
      {"Blocked", "drift_revalidation", 409},
      {"Blocked", "parent_pr_validation", 409},
      {"Blocked", "rejected_attempt_rate_limit", 429},
      {"Blocked", "read_state_validation", 500},
      {"Blocked", "artifact_binding", 500},
      {"Blocked", "parent_head_revalidation", 500},
      {"Blocked", "base_policy_revalidation", 500},
      {"Blocked", "idempotency", 500},
      {"Blocked", "", 500},
      {"Blocked", "Policy_Scope", 500},
      {"Error", "", 500},
      {"Error", "core_validation", 500},
      {"admitted", "", 500},
      {"blocked", "policy_scope", 500},
      {"", "", 500},
      {"Maybe", "", 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusForEvidence(Decision(c.decision, c.stage)), c.status) << c.decision << " / " << c.stage;
  }
}

// Type and parameters compare without regard to case, and outer blanks are ignored. The subtype
// must be json or end in "+json", so "application/json-seq" and "application/x-json" fail. A bare
// trailing ";" passes, but a parameter lacking its name or its "=value" spoils the whole header.
TEST(AcceptsJSONContentType, Table) {
  struct Case {
    std::string value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON; CHARSET=UTF-8", true},
      {"  application/json  ", true},
      {"application/json;", true},
      {"application/vnd.api+json", true},
      {"Application/Problem+JSON", true},
      {"application/json; charset", false},
      {"application/json; =utf-8", false},
      {"application/json-seq", false},
      {"application/x-json", false},
      {"text/json", false},
      {"text/plain", false},
      {"application", false},
      {"", false},
      {"   ", false},
  };
  // The quotes in the message keep the empty and the all-blank value distinguishable when a case
  // fails.
  for (const auto& c : cases) EXPECT_EQ(AcceptsJSONContentType(c.value), c.want) << "'" << c.value << "'";
}

// Every request that is not a POST with a JSON body and a valid idempotency key
// is answered by the handler itself; the service never sees it.
TEST(HandleSubmit, RefusalsNeverReachTheService) {
  struct Case {
    std::string name;
    Request request;
    int status;
    std::string body;
  };
  // Works on a copy and uses Add, so the new value stands behind the existing one instead of
  // replacing it.
  auto with_header = [](Request r, const std::string& key, const std::string& value) {
    r.header.Add(key, value);
    return r;
  };
  // Some bytes arrived before the read failed. The partial body must not be passed on as if it
  // were complete.
  Request read_error = SubmitRequest();
  read_error.SetBodyError(Error::New("unexpected EOF"), "{\"op");
  // The body kept here is a single byte, so the 413 has to come from the too-large mark and not
  // from measuring the size.
  Request server_too_large = SubmitRequest();
  server_too_large.SetBodyTooLarge("{");
  // The oversized body is one byte past kMaxSubmitBodyBytes, the smallest size refused;
  // BodyOfExactlyFiveMiBReachesTheService covers the other side of the limit.
  const std::vector<Case> cases = {
      {"GET", SubmitRequest(kValidBody, "GET"), 405, "method not allowed\n"},
      {"HEAD", SubmitRequest(kValidBody, "HEAD"), 405, "method not allowed\n"},
      {"PUT", SubmitRequest(kValidBody, "PUT"), 405, "method not allowed\n"},
      {"lower-case post", SubmitRequest(kValidBody, "post"), 405, "method not allowed\n"},
      {"no content type", SubmitRequest(kValidBody, "POST", ""), 415, "unsupported media type\n"},
      {"text/plain", SubmitRequest(kValidBody, "POST", "text/plain"), 415, "unsupported media type\n"},
      {"parameter without value", SubmitRequest(kValidBody, "POST", "application/json; charset"), 415,
       "unsupported media type\n"},
      {"form", SubmitRequest(kValidBody, "POST", "application/x-www-form-urlencoded"), 415, "unsupported media type\n"},
      // Only the first Content-Type value counts.
      {"second content type JSON",
       with_header(SubmitRequest(kValidBody, "POST", "text/plain"), "Content-Type", "application/json"), 415,
       "unsupported media type\n"},
      {"body over 5 MiB", SubmitRequest(std::string(kMaxSubmitBodyBytes + 1, ' ')), 413, "request body too large\n"},
      {"body over the server cap", server_too_large, 413, "request body too large\n"},
      {"body read error", read_error, 400, "failed to read body\n"},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps the call count at the end from including earlier cases.
    SubmitFixture f;
    ResponseRecorder w = f.Serve(c.request);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.Body(), c.body) << c.name;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff") << c.name;
    // The 405 answers go out without an Allow header, and this pins that down.
    EXPECT_FALSE(w.SentHeader().Has("Allow")) << c.name;
    EXPECT_EQ(f.service->Calls(), 0) << c.name;
  }
}

TEST(HandleSubmit, PlainTextRefusalDropsContentLength) {
  SubmitFixture f;
  ResponseRecorder w;
  // A length set earlier for another body would be wrong for the refusal: "method not allowed" and
  // its newline are 19 bytes, not 99.
  w.Header().Set("Content-Length", "99");
  f.handler->HandleSubmit(w, SubmitRequest(kValidBody, "GET"));
  EXPECT_EQ(w.Status(), 405);
  EXPECT_FALSE(w.SentHeader().Has("Content-Length"));
}

TEST(HandleSubmit, BodyOfExactlyFiveMiBReachesTheService) {
  SubmitFixture f;
  // Blanks are enough, because only the size is tested; the limit itself is still accepted.
  std::string body(kMaxSubmitBodyBytes, ' ');
  ResponseRecorder w = f.Serve(SubmitRequest(body));
  EXPECT_EQ(w.Status(), 200);
  // Stops here if the service was not reached, since LastBody() would then be empty and its size
  // would only mislead.
  ASSERT_EQ(f.service->Calls(), 1);
  EXPECT_EQ(f.service->LastBody().size(), kMaxSubmitBodyBytes);
}

TEST(HandleSubmit, IdempotencyHeader) {
  struct Case {
    std::string name;
    // Tells a missing header from an empty one. Both are accepted and reach the service as an
    // empty key.
    std::optional<std::string> header;
    bool accepted;
    std::string reason;
  };
  // 128 and 129 bytes sit on either side of the length limit. All characters are allowed ones, so
  // only the length can cause the refusal.
  const std::string too_long(129, 'a');
  const std::string longest(128, 'a');
  const std::string bad_chars =
      "invalid X-Idempotency-Key: idempotency key may contain only ASCII letters, digits, dot, underscore, and hyphen";
  const std::vector<Case> cases = {
      {"absent", std::nullopt, true, ""},
      {"empty", "", true, ""},
      {"128 bytes", longest, true, ""},
      {"all allowed characters", "Ab-09._z", true, ""},
      {"129 bytes", too_long, false, "invalid X-Idempotency-Key: idempotency key must be at most 128 bytes"},
      {"blank inside", "a b", false, bad_chars},
      {"only blanks", "  ", false, bad_chars},
      {"slash", "a/b", false, bad_chars},
      {"non-ASCII", "caf\xc3\xa9", false, bad_chars},
  };
  for (const auto& c : cases) {
    SubmitFixture f;
    Request r = SubmitRequest();
    if (c.header) r.header.Set("X-Idempotency-Key", *c.header);
    ResponseRecorder w = f.Serve(r);
    if (c.accepted) {
      EXPECT_EQ(w.Status(), 200) << c.name;
      ASSERT_EQ(f.service->Calls(), 1) << c.name;
      EXPECT_EQ(f.service->LastKey(), c.header.value_or("")) << c.name;
      continue;
    }
    EXPECT_EQ(w.Status(), 400) << c.name;
    EXPECT_EQ(f.service->Calls(), 0) << c.name;
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json") << c.name;
    // Unlike the plain-text refusals for method, media type and size, a bad key is answered with a
    // Blocked evidence in JSON, followed by a newline.
    EXPECT_EQ(w.Body(), core::ToJSON(gw::testing::Evidence(core::Decision::kBlocked, core::RejectStage::kCoreValidation,
                                                           c.reason)) +
                            "\n")
        << c.name;
    // The comparison above builds its expectation with the same ToJSON, so this literal prefix
    // checks the field names, their order and the empty id independently.
    EXPECT_TRUE(w.Body().starts_with(R"({"intent_id":"","decision":"Blocked")")) << c.name;
  }
}

TEST(HandleSubmit, OnlyTheFirstIdempotencyHeaderCounts) {
  SubmitFixture f;
  Request r = SubmitRequest();
  r.header.Add("X-Idempotency-Key", "first");
  // This value would be refused on its own, so the 200 shows that a second header is not even
  // validated.
  r.header.Add("X-Idempotency-Key", "a/b");
  EXPECT_EQ(f.Serve(r).Status(), 200);
  EXPECT_EQ(f.service->LastKey(), "first");
}

TEST(HandleSubmit, PassesContextBodyAndWritesEvidence) {
  SubmitFixture f;
  f.service->answer = Decision("Blocked", "policy_scope");
  f.service->answer.reason = "path <a> & b";
  Request r = SubmitRequest();
  r.context = Context::Background().WithValue<int>(42);
  ResponseRecorder w;
  // Set before the handler runs to show that it replaces the type: the check below wants exactly
  // one value, not text/html beside application/json.
  w.Header().Set("Content-Type", "text/html");
  f.handler->HandleSubmit(w, r);
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(f.service->LastBody(), kValidBody);
  EXPECT_EQ(f.service->LastMarker(), 42);
  EXPECT_EQ(w.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.Body(), core::ToJSON(f.service->answer) + "\n");
  EXPECT_NE(w.Body().find(R"("reason":"path \u003ca\u003e \u0026 b")"), std::string::npos) << w.Body();
  EXPECT_EQ(w.Body().find('<'), std::string::npos);
}

// The service's evidence is written unchanged even when its decision is not recognised: "admitted"
// gives 500 but still appears in the body. Conflict stays 409 with the unknown stage "x".
TEST(HandleSubmit, ServiceDecisionsGetTheirStatus) {
  for (const auto& [decision, stage, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"Reused", "", 200}, {"admitted", "", 500}, {"Blocked", "", 500}, {"Conflict", "x", 409}}) {
    SubmitFixture f;
    f.service->answer = Decision(decision, stage);
    ResponseRecorder w = f.Serve(SubmitRequest());
    EXPECT_EQ(w.Status(), status) << decision;
    EXPECT_EQ(w.Body(), core::ToJSON(f.service->answer) + "\n");
  }
}

// The wait goes out as Retry-After beside an unchanged evidence, and only on an
// answer that asks for the submission again.
TEST(HandleSubmit, RetryableAnswerCarriesItsWaitAsRetryAfter) {
  struct Case {
    const char* name;
    // No value means the evidence does not say whether to retry, which is treated like a final
    // answer: no header.
    std::optional<bool> retryable;
    std::optional<std::chrono::seconds> wait;
    // The full list of Retry-After values expected; an empty list means the header is absent. A
    // retryable answer with 7 seconds gives "7", while 0 seconds gives no header rather than "0".
    std::vector<std::string> header;
  };
  const Case cases[] = {
      {"retryable with a wait", true, std::chrono::seconds(7), {"7"}},
      {"retryable without a wait", true, std::nullopt, {}},
      {"final with a wait", false, std::chrono::seconds(7), {}},
      {"no flags", std::nullopt, std::chrono::seconds(7), {}},
      {"no time left", true, std::chrono::seconds(0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SubmitFixture f;
    f.service->answer = Decision("Error", "materialization");
    f.service->answer.next_action = core::NextActionValue::FromStored("", c.retryable, std::nullopt);
    f.service->wait = c.wait;
    ResponseRecorder w = f.Serve(SubmitRequest());
    EXPECT_EQ(w.SentHeader().Values("Retry-After"), c.header);
    EXPECT_EQ(w.Body(), core::ToJSON(f.service->answer) + "\n");
  }
}

TEST(HandleSubmit, MissingServiceAnswers503Evidence) {
  // Written out by hand instead of through ToJSON, so field order and the explicit false flags are
  // fixed byte for byte.
  const std::string want = R"({"intent_id":"","decision":"Error","reject_stage":"artifact_binding",)"
                           R"("reason":"intent service is not configured","reused_existing_pr":false,)"
                           R"("fresh_drift_check_performed":false})"
                           "\n";
  auto no_service = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(), {});
  // Bound to no handler, the function answers as a handler without a service.
  for (const EvidenceHandlerFunc& submit : {SubmitHandlerFunc(nullptr), SubmitHandlerFunc(no_service)}) {
    ResponseRecorder w;
    submit(w, SubmitRequest(), nullptr);
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), want);

    // Method and media type are still checked first.
    ResponseRecorder get;
    submit(get, SubmitRequest(kValidBody, "GET"), nullptr);
    EXPECT_EQ(get.Status(), 405);
  }
}

TEST(HandleSubmit, BoundFunctionsKeepTheHandler) {
  auto service = std::make_shared<FakeSubmitter>();
  service->answer = Decision("Admitted");
  // The handler is passed as a temporary, so after this statement the function alone keeps it
  // alive. Had it kept only a plain pointer, the call below would use a destroyed handler.
  EvidenceHandlerFunc submit =
      SubmitHandlerFunc(NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(service), {}));
  ResponseRecorder w;
  submit(w, SubmitRequest(), nullptr);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(service->Calls(), 1);
}

Request Probe(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(HandleHealthz, AnswersOkOnlyWhenBothDependenciesWork) {
  auto db = std::make_shared<FakeChecker>();
  auto gh = std::make_shared<FakeChecker>();
  // There is no submitter here, and the probe still answers 200: health depends on the two checks
  // alone.
  auto h = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(), HealthDependencies{Bound(db), Bound(gh)});
  ResponseRecorder w;
  h->HandleHealthz(w, Probe("GET", "/healthz"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "ok");
  EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(db->calls, 1);
  EXPECT_EQ(gh->calls, 1);
}

TEST(HandleHealthz, UnhealthyCases) {
  auto ok = [] { return std::make_shared<FakeChecker>(); };
  // The cause must stay out of the response; the exact match on "unhealthy\n" below would fail if
  // it leaked into the body.
  auto failing = [] { return std::make_shared<FakeChecker>(Error::New("secret cause")); };
  struct Case {
    std::string name;
    std::shared_ptr<FakeChecker> db, gh;
    int db_calls, gh_calls;
  };
  // The call counts show the order. With either dependency absent, neither is asked; otherwise the
  // database goes first, and its failure ends the probe before GitHub is called.
  const std::vector<Case> cases = {
      {"no database", nullptr, ok(), 0, 0},
      {"no github", ok(), nullptr, 0, 0},
      {"neither", nullptr, nullptr, 0, 0},
      {"database fails; github not asked", failing(), ok(), 1, 0},
      {"github unconfigured", ok(), failing(), 1, 1},
  };
  for (const auto& c : cases) {
    auto h =
        NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(), HealthDependencies{Bound(c.db), Bound(c.gh)});
    ResponseRecorder w;
    h->HandleHealthz(w, Probe("GET", "/healthz"));
    EXPECT_EQ(w.Status(), 503) << c.name;
    EXPECT_EQ(w.Body(), "unhealthy\n") << c.name;
    EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff") << c.name;
    // A case with a missing dependency has no fake to count on, hence the null checks.
    if (c.db) {
      EXPECT_EQ(c.db->calls, c.db_calls) << c.name;
    }
    if (c.gh) {
      EXPECT_EQ(c.gh->calls, c.gh_calls) << c.name;
    }
  }
  ResponseRecorder w;
  HealthzHandlerFunc(nullptr)(w, Probe("GET", "/healthz"));
  EXPECT_EQ(w.Status(), 503);
  EXPECT_EQ(w.Body(), "unhealthy\n");
}

// A bound check holds its component: the probe works after the binder lets go.
TEST(HandleHealthz, ABoundCheckKeepsItsComponent) {
  auto component = std::make_shared<FakeChecker>();
  // A weak_ptr observes the component without keeping it alive, so it can show who else still owns
  // it.
  std::weak_ptr<FakeChecker> held = component;
  auto h = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(),
                                HealthDependencies{Bound(component), Bound(component)});
  component.reset();
  ResponseRecorder w;
  h->HandleHealthz(w, Probe("GET", "/healthz"));
  EXPECT_EQ(w.Status(), 200);
  // Must stop the test on failure, because lock() on an expired pointer gives null and the next
  // line dereferences it.
  ASSERT_FALSE(held.expired());
  // One component fills both roles, so a single probe calls it twice.
  EXPECT_EQ(held.lock()->calls, 2);
}

TEST(Probes, OnlyGetIsAllowed) {
  auto db = std::make_shared<FakeChecker>();
  auto gh = std::make_shared<FakeChecker>();
  auto h = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(), HealthDependencies{Bound(db), Bound(gh)});
  // Method names are case-sensitive, so "get" is refused like the others, and HEAD is not treated
  // as a GET.
  for (std::string method : {"HEAD", "POST", "get", "PUT"}) {
    ResponseRecorder hz, lz;
    h->HandleHealthz(hz, Probe(method, "/healthz"));
    h->HandleLivez(lz, Probe(method, "/livez"));
    EXPECT_EQ(hz.Status(), 405) << method;
    EXPECT_EQ(hz.Body(), "method not allowed\n") << method;
    EXPECT_EQ(lz.Status(), 405) << method;
    EXPECT_EQ(lz.Body(), "method not allowed\n") << method;
  }
  // Read after the loop, so it covers all four methods: the method check comes before any
  // dependency is asked.
  EXPECT_EQ(db->calls, 0);
}

TEST(HandleLivez, AnswersOkWithoutConsultingAnything) {
  {
    ResponseRecorder w;
    // Liveness needs no handler at all, whereas HealthzHandlerFunc(nullptr) answers 503.
    LivezHandlerFunc(nullptr)(w, Probe("GET", "/livez"));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "ok");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Both dependencies are down, so a probe that consulted either would raise the count and could
  // not pass unnoticed.
  auto failing = std::make_shared<FakeChecker>(Error::New("down"));
  auto h = NewHandlerWithHealth(std::shared_ptr<const IntentSubmitter>(),
                                HealthDependencies{Bound(failing), Bound(failing)});
  ResponseRecorder w;
  LivezHandlerFunc(h)(w, Probe("GET", "/livez"));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(failing->calls, 0);
}

}  // namespace
}  // namespace gw::api
