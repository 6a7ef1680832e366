// The snapshot authorizer: building it from a loader, and each decision of Authorize.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "auth/apikey.hpp"
#include "core/errors_shared.hpp"
#include "core/validator.hpp"
#include "support/builders.hpp"

namespace gw::auth {
namespace {

// Record computes the stored digests with this pepper, so an authorizer built with another one
// refuses the fixture keys.
constexpr std::string_view kPepper = "pepper-1";

// Serves the three snapshot loads from public vectors that a test fills or damages before
// building. Each load returns a copy, notes its name in calls, and fails if its error field is
// set, so tests can check both the order of the loads and where they stop.
class MemoryLoader : public SnapshotLoader {
 public:
  std::vector<APIKeyRecord> keys;
  std::vector<RepositoryRecord> repos;
  std::vector<RepositoryGrant> grants;
  // A default Error tests as false, so a loader succeeds unless a test sets one of these.
  Error keys_err, repos_err, grants_err;
  std::vector<std::string> calls;

  gw::Result<std::vector<RepositoryGrant>> LoadAPIKeyRepositoryGrants(const Context&) override {
    // Noted before the error check, so a failing load still appears in calls.
    calls.emplace_back("grants");
    if (grants_err) return Fail(grants_err);
    return grants;
  }
  gw::Result<std::vector<APIKeyRecord>> LoadAPIKeys(const Context&) override {
    calls.emplace_back("keys");
    if (keys_err) return Fail(keys_err);
    return keys;
  }
  gw::Result<std::vector<RepositoryRecord>> LoadRepositories(const Context&) override {
    calls.emplace_back("repos");
    if (repos_err) return Fail(repos_err);
    return repos;
  }
};

// The system clock may tick in another unit than nanoseconds, so the value is cast to the
// precision used for Instant.
Instant Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// The plain side of a key, as a runner would hold it; Record turns it into the stored side. key_id
// must not contain an underscore, because the token parser ends the id at the first one. The
// secret may contain them, and the one of kMain does.
struct Key {
  int64_t row;
  std::string key_id;
  std::string secret;
  std::string Header() const { return "Bearer cvn_live_" + key_id + "_" + secret; }
};

// Keys of the fixture snapshot.
const Key kMain{1, "0123456789abcdef", "s3cr3t_with_under_scores"};
const Key kNoGrants{2, "feedfacefeedface", "nogrants"};
const Key kNoSubmit{3, "abababababababab", "nosubmit"};
const Key kRevoked{4, "revokedrevoked00", "revoked"};
const Key kExpired{5, "expiredexpired00", "expired"};
const Key kExpiresSoon{6, "expiressoon00000", "soon"};
const Key kPepper2{7, "pepperversion200", "pepper2"};
const Key kUpperDigest{8, "upperdigest00000", "upper"};
const Key kBadDigest{9, "baddigest0000000", "bad"};
const Key kEmptyList{10, "emptylist0000000", "empty"};

// Builds a record that passes every key check: the digest matches the secret under kPepper and no
// revocation or expiry is set. FixtureLoader then alters one aspect at a time, so a refusal can be
// traced to that aspect.
APIKeyRecord Record(const Key& k) {
  APIKeyRecord r;
  r.id = k.row;
  r.key_id = k.key_id;
  r.display_name = "runner " + k.key_id;
  r.secret_digest = ComputeSecretDigest(k.secret, kPepper);
  r.pepper_version = 1;
  return r;
}

// The arguments are pasted in without JSON escaping, so a quote or backslash in them would change
// the structure of the body.
std::string Body(std::string_view op, std::string_view repo, std::string_view branch) {
  return "{\"operation\":\"" + std::string(op) + "\",\"target_repo\":\"" + std::string(repo) +
         "\",\"target_branch\":\"" + std::string(branch) + "\"}";
}

std::string WriteBody(std::string_view repo = "octo/repo", std::string_view branch = "main") {
  return Body("write", repo, branch);
}

// The order of the entries is part of the fixture: the NewAuthorizer failure cases change keys[1],
// repos[1], grants[0] and grants[2] by index and expect the matching row or key id in the message.
// Add new entries at the end, or adjust those cases.
MemoryLoader FixtureLoader() {
  MemoryLoader l;
  const Instant now = Now();
  l.keys.push_back(Record(kMain));
  l.keys.push_back(Record(kNoGrants));
  l.keys.push_back(Record(kNoSubmit));
  auto revoked = Record(kRevoked);
  revoked.revoked_at = now - std::chrono::seconds(1);
  l.keys.push_back(revoked);
  auto expired = Record(kExpired);
  expired.expires_at = now - std::chrono::seconds(1);
  l.keys.push_back(expired);
  auto soon = Record(kExpiresSoon);
  // Ten minutes leave enough room for the key to stay valid while a test runs.
  soon.expires_at = now + std::chrono::minutes(10);
  l.keys.push_back(soon);
  auto pepper2 = Record(kPepper2);
  // The digest is still the right one for kPepper, so the version alone makes this key fail.
  pepper2.pepper_version = 2;
  l.keys.push_back(pepper2);
  auto upper = Record(kUpperDigest);
  // Together with the blanks and the version 0 set below, this makes a record that looks unusual
  // but must still be accepted, since digests are compared without regard to letter case or
  // surrounding white space.
  for (auto& ch : upper.secret_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.secret_digest = "  " + upper.secret_digest + " ";
  upper.pepper_version = 0;
  l.keys.push_back(upper);
  auto bad = Record(kBadDigest);
  bad.secret_digest = "not-a-hex-digest";
  l.keys.push_back(bad);
  l.keys.push_back(Record(kEmptyList));

  // Repository 10 is stored with blanks and capitals to show that names are normalised on loading.
  // Repository 11 has no grant at all, which separates "known but not granted" from "unknown".
  l.repos = {{10, " Octo/Repo "}, {11, "octo/other"}};
  // The revoked, expired and otherwise unusable keys get the same full grant as kMain, so their
  // refusals can only come from the key check. kNoGrants is left out on purpose.
  for (const Key* k : {&kMain, &kRevoked, &kExpired, &kExpiresSoon, &kPepper2, &kUpperDigest, &kBadDigest}) {
    l.grants.push_back({k->row, 10, {" main ", "release/*"}, true});
  }
  // The branch itself is granted here, so a refusal for this key comes from the submit flag being
  // false.
  l.grants.push_back({kNoSubmit.row, 10, {"main"}, false});
  // An empty branch list with submitting allowed: a plain write finds no matching branch, while a
  // follow-up operation, which needs no branch, goes through.
  l.grants.push_back({kEmptyList.row, 10, {}, true});
  return l;
}

// Uses EXPECT because a fatal ASSERT cannot return from a function with a return value. On failure
// it hands back null, so callers have to ASSERT on the pointer before using it.
std::shared_ptr<const Authorizer> Build(MemoryLoader& loader, std::string_view pepper = kPepper) {
  auto a = NewAuthorizer(Context::Background(), &loader, pepper);
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  return a ? *a : nullptr;
}

// Checks the whole refusal, including that key_id and submit_scope stay empty. A caller that
// overlooks the authorized flag then finds no identity or scope to act on, even when the key
// itself had passed.
void ExpectRefusal(const AuthorizationResult& r, int status, std::string_view decision, std::string_view stage,
                   std::string_view reason, const std::string& label) {
  EXPECT_FALSE(r.authorized) << label;
  EXPECT_EQ(r.http_status, status) << label;
  // The expected texts are turned into the same value types that the result holds, so the refusal
  // is compared as a whole.
  const Refusal want{core::DecisionValue::FromText(std::string(decision)),
                     core::RejectStageValue::FromText(std::string(stage)), std::string(reason)};
  EXPECT_EQ(r.refusal, want) << label << ": " << r.refusal.decision << "/" << r.refusal.reject_stage << "/"
                             << r.refusal.reason;
  EXPECT_EQ(r.key_id, "") << label;
  EXPECT_EQ(r.submit_scope, core::AuthenticatedSubmitScope{}) << label;
}

// This text is shared by the repository and branch refusals, so the answer does not tell which of
// the two was missing. The Refusals test also holds it against the message of
// core::ErrRepoNotAllowed.
const std::string kNotAllowed = "target repo is not in the configured allowlist";
const std::string kUnreadable = "authorization scope could not be checked";

TEST(Authorizer, AllowedResultCarriesScope) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  auto r = a->Authorize(Context::Background(), kMain.Header(), WriteBody("OCTO/Repo", "release/2"));
  EXPECT_TRUE(r.authorized);
  EXPECT_EQ(r.http_status, 0);
  EXPECT_EQ(r.refusal, Refusal{});
  EXPECT_EQ(r.key_id, kMain.key_id);
  // Branch entries are handed on as stored.
  EXPECT_EQ(r.submit_scope, (core::AuthenticatedSubmitScope{kMain.key_id, "octo/repo", {" main ", "release/*"}}));
  // Building loads each table once in this order, and the Authorize call above added no further
  // load: decisions come from the snapshot.
  EXPECT_EQ(loader.calls, (std::vector<std::string>{"keys", "repos", "grants"}));
}

TEST(Authorizer, AcceptedVariants) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  struct Case {
    std::string label, header, body;
  };
  // Each case bends one thing that must not matter. For the follow-up operation the branch is not
  // judged at all: it may be missing, even with an empty branch list, and "elsewhere" passes
  // although no grant names it.
  const std::vector<Case> cases = {
      {"lower-case scheme", "bearer cvn_live_" + kMain.key_id + "_" + kMain.secret, WriteBody()},
      {"blanks around header", "  " + kMain.Header() + "  ", WriteBody()},
      {"key expiring later", kExpiresSoon.Header(), WriteBody()},
      {"upper-case stored digest with blanks, pepper version 0", kUpperDigest.Header(), WriteBody()},
      {"write_set", kMain.Header(), Body("write_set", "octo/repo", "release/x")},
      {"branch with blanks", kMain.Header(), WriteBody("octo/repo", " main ")},
      {"follow-up without branch, empty branch list", kEmptyList.Header(),
       R"({"operation":"update_gateway_pr_write_set","target_repo":"octo/repo"})"},
      {"follow-up with blanks around the operation", kMain.Header(),
       R"({"operation":"  update_gateway_pr_write_set ","target_repo":"octo/repo","target_branch":"elsewhere"})"},
      {"undeclared and null keys ignored", kMain.Header(),
       R"({"operation":"write","target_repo":"octo/repo","target_branch":"main","agent_message":null,"x":[1,{}]})"},
      {"trailing white space", kMain.Header(), WriteBody() + " \n\t\r "},
  };
  for (const auto& c : cases) {
    auto r = a->Authorize(Context::Background(), c.header, c.body);
    EXPECT_TRUE(r.authorized) << c.label << ": " << r.http_status << " " << r.refusal.reason;
    // RefusesKey sees only the header, so for an accepted call it has to agree that the key is
    // good.
    EXPECT_FALSE(a->RefusesKey(c.header)) << c.label;
  }
}

// The cases follow the order of the decision: the key (401), then reading the scope from the body
// (400), then the grant (403). An earlier step hides the later ones, so a bad key with a bad body
// is still a 401.
TEST(Authorizer, Refusals) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  const std::string main_header = kMain.Header();
  struct Case {
    std::string label, header, body;
    int status;
    std::string stage, reason;
  };
  const std::vector<Case> cases = {
      {"no header", "", WriteBody(), 401, "", "unauthorized"},
      {"only the scheme", "Bearer   ", WriteBody(), 401, "", "unauthorized"},
      {"tab after scheme", "Bearer\tcvn_live_" + kMain.key_id + "_" + kMain.secret, WriteBody(), 401, "",
       "unauthorized"},
      {"other scheme", "Basic abc", WriteBody(), 401, "", "unauthorized"},
      {"not a runner key", "Bearer ghp_abc", WriteBody(), 401, "", "unauthorized"},
      {"empty key id", "Bearer cvn_live__" + kMain.secret, WriteBody(), 401, "", "unauthorized"},
      {"upper-case token", "Bearer CVN_LIVE_0123456789ABCDEF_S3CR3T", WriteBody(), 401, "", "unauthorized"},
      {"unknown key id", "Bearer cvn_live_ffffffffffffffff_" + kMain.secret, WriteBody(), 401, "", "unauthorized"},
      {"wrong secret", "Bearer cvn_live_" + kMain.key_id + "_wrong", WriteBody(), 401, "", "unauthorized"},
      {"secret with extra character", "Bearer cvn_live_" + kMain.key_id + "_" + kMain.secret + "x", WriteBody(), 401,
       "", "unauthorized"},
      {"revoked", kRevoked.Header(), WriteBody(), 401, "", "unauthorized"},
      {"expired", kExpired.Header(), WriteBody(), 401, "", "unauthorized"},
      {"pepper version 2", kPepper2.Header(), WriteBody(), 401, "", "unauthorized"},
      {"stored digest not hex", kBadDigest.Header(), WriteBody(), 401, "", "unauthorized"},
      // The scope is only read once the key has passed.
      {"unauthenticated bad body", "", "not json", 401, "", "unauthorized"},
      {"not json", main_header, "not json", 400, "core_validation", kUnreadable},
      {"empty body", main_header, "", 400, "core_validation", kUnreadable},
      {"array", main_header, "[]", 400, "core_validation", kUnreadable},
      {"repo twice", main_header,
       R"({"operation":"write","target_repo":"octo/repo","target_repo":"octo/repo","target_branch":"main"})", 400,
       "core_validation", kUnreadable},
      {"second object", main_header, WriteBody() + "{}", 400, "core_validation", kUnreadable},
      {"trailing null", main_header, WriteBody() + " null", 400, "core_validation", kUnreadable},
      {"trailing garbage", main_header, WriteBody() + " x", 400, "core_validation", kUnreadable},
      {"unterminated", main_header, R"({"operation":"write","target_repo":"octo/repo")", 400, "core_validation",
       kUnreadable},
      {"empty branch for write", main_header, WriteBody("octo/repo", ""), 400, "core_validation", kUnreadable},
      {"blank branch for write", main_header, WriteBody("octo/repo", "  "), 400, "core_validation", kUnreadable},
      {"missing branch for write", main_header, R"({"operation":"write","target_repo":"octo/repo"})", 400,
       "core_validation", kUnreadable},
      {"missing repo", main_header, R"({"operation":"write","target_branch":"main"})", 400, "core_validation",
       kUnreadable},
      {"follow-up without repo", main_header, R"({"operation":"update_gateway_pr_write_set"})", 400, "core_validation",
       kUnreadable},
      {"follow-up operation in other case needs a branch", main_header,
       R"({"operation":"Update_Gateway_PR_Write_Set","target_repo":"octo/repo"})", 400, "core_validation", kUnreadable},
      {"repo not a string", main_header, R"({"operation":"write","target_repo":5,"target_branch":"main"})", 400,
       "core_validation", kUnreadable},
      {"branch not a string", main_header, R"({"operation":"write","target_repo":"octo/repo","target_branch":1})", 400,
       "core_validation", kUnreadable},
      {"operation not a string", main_header,
       R"({"operation":["write"],"target_repo":"octo/repo","target_branch":"main"})", 400, "core_validation",
       kUnreadable},
      {"wrong type under an earlier case variant", main_header,
       R"({"operation":"write","TARGET_REPO":5,"target_repo":"octo/repo","target_branch":"main"})", 400,
       "core_validation", kUnreadable},
      {"repo not owner/repo", main_header, WriteBody("octo", "main"), 400, "core_validation", kUnreadable},
      {"repo with three parts", main_header, WriteBody("a/b/c", "main"), 400, "core_validation", kUnreadable},
      {"invalid branch", main_header, WriteBody("octo/repo", "a..b"), 400, "core_validation", kUnreadable},
      {"branch with a pattern character", main_header, WriteBody("octo/repo", "release/*"), 400, "core_validation",
       kUnreadable},
      {"repo not in snapshot", main_header, WriteBody("octo/unknown", "main"), 403, "repo_allowlist", kNotAllowed},
      {"key without grants", kNoGrants.Header(), WriteBody(), 403, "repo_allowlist", kNotAllowed},
      {"no grant for repo", main_header, WriteBody("octo/other", "main"), 403, "repo_allowlist", kNotAllowed},
      {"grant may not submit", kNoSubmit.Header(), WriteBody(), 403, "repo_allowlist", kNotAllowed},
      {"follow-up, grant may not submit", kNoSubmit.Header(),
       R"({"operation":"update_gateway_pr_write_set","target_repo":"octo/repo"})", 403, "repo_allowlist", kNotAllowed},
      {"branch not granted", main_header, WriteBody("octo/repo", "feature/x"), 403, "repo_allowlist", kNotAllowed},
      {"branch in other case", main_header, WriteBody("octo/repo", "Main"), 403, "repo_allowlist", kNotAllowed},
      {"pattern does not cross /", main_header, WriteBody("octo/repo", "release/2/x"), 403, "repo_allowlist",
       kNotAllowed},
      {"empty branch list", kEmptyList.Header(), WriteBody(), 403, "repo_allowlist", kNotAllowed},
  };
  for (const auto& c : cases) {
    auto r = a->Authorize(Context::Background(), c.header, c.body);
    // Every refusal here is "Blocked"; the "Error" decision appears where no authorizer is
    // configured.
    ExpectRefusal(r, c.status, "Blocked", c.stage, c.reason, c.label);
    // The key alone decides exactly the 401s; a scope refusal needs the body.
    EXPECT_EQ(a->RefusesKey(c.header), c.status == 401) << c.label;
  }
  EXPECT_EQ(core::ErrRepoNotAllowed().Message(), kNotAllowed);
}

// A lone surrogate escape decodes to U+FFFD: the intent parser refuses such a
// body, and the scope reader must refuse the same bodies rather than judge names
// the agent did not send. A proper pair is a real character for both.
TEST(Authorizer, LoneSurrogateEscapesAreRefusedLikeTheIntentParser) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  // Fills in every member the intent parser requires, so the two readers can be given the same
  // body. The escapes arrive in raw string literals and reach the JSON decoder as written.
  auto body = [](std::string_view branch, std::string_view path, std::string_view message) {
    return R"({"target_repo":"octo/repo","operation":"write","target_branch":")" + std::string(branch) +
           R"(","snapshot_hash":"0123456789abcdef0123456789abcdef01234567","source_state":"absent",)"
           R"("payload":"","file_path":")" +
           std::string(path) + R"(","agent_message":")" + std::string(message) + R"("})";
  };
  struct Case {
    std::string label, body;
    bool ok;
  };
  // The scope reader does not use the path, the message or unknown members, but a lone surrogate
  // there still makes the whole body unreadable. The last case drops the opening brace with
  // substr(1) to splice an extra member in front of an otherwise valid body.
  const std::vector<Case> cases = {
      {"plain", body("main", "docs/a.md", "hi"), true},
      {"pair in the message", body("main", "docs/a.md", R"(hi \ud83d\ude00)"), true},
      {"lone high in the path", body("main", R"(docs/a\ud800.md)", "hi"), false},
      {"lone low in the message", body("main", "docs/a.md", R"(hi \udc00)"), false},
      {"high then a letter", body("main", "docs/a.md", R"(\ud800\u0041)"), false},
      {"lone in the branch", body(R"(main\ud800)", "docs/a.md", "hi"), false},
      {"lone in an unknown key", R"({"x\ud800":1,)" + body("main", "docs/a.md", "hi").substr(1), false},
  };
  for (const auto& c : cases) {
    auto parsed = core::ParseAndValidate(c.body);
    auto r = a->Authorize(Context::Background(), kMain.Header(), c.body);
    if (c.ok) {
      EXPECT_TRUE(parsed.has_value()) << c.label << ": " << parsed.error().Message();
      EXPECT_TRUE(r.authorized) << c.label << ": " << r.refusal.reason;
      // Accepted bodies end here; the checks below expect both readers to refuse.
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.label;
    EXPECT_EQ(parsed.error().Message(), "invalid intent: invalid JSON intent body") << c.label;
    ExpectRefusal(r, 400, "Blocked", "core_validation", kUnreadable, c.label);
  }
}

// What the authorizer read of the scope comes back with its answer (the
// submit log line takes it from there instead of reading the body again):
// the resolved members as the body holds them, allowed or refused after the
// reading, and nothing when the key failed before any reading.
TEST(Authorizer, ReportsTheScopeItReadWithItsAnswer) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  struct Case {
    std::string label, header, body;
    bool authorized;
    // nullopt means that no scope was read, either because the key failed first or because the
    // body could not be read.
    std::optional<ScopeFieldsRead> read;
  };
  // The operation comes back trimmed, so " write " is reported as "write", while the repository
  // keeps the letter case of the body: "OCTO/Repo" stays as sent. The normalised name is found in
  // submit_scope instead. Where a member appears twice in different case, the later value is the
  // one reported.
  const std::vector<Case> cases = {
      {"allowed", kMain.Header(), Body(" write ", "OCTO/Repo", "main"), true,
       ScopeFieldsRead{"write", "OCTO/Repo", "main"}},
      {"later member in other case wins", kMain.Header(),
       R"({"operation":"write","target_repo":"octo/x","TARGET_REPO":"octo/repo","target_branch":"main"})", true,
       ScopeFieldsRead{"write", "octo/repo", "main"}},
      {"repository not granted", kMain.Header(), Body("write", "octo/nowhere", "main"), false,
       ScopeFieldsRead{"write", "octo/nowhere", "main"}},
      {"branch not granted", kMain.Header(), Body("write", "octo/repo", "dev"), false,
       ScopeFieldsRead{"write", "octo/repo", "dev"}},
      {"unknown key", "Bearer cvn_live_ffffffffffffffff_nope", Body("write", "octo/repo", "main"), false, std::nullopt},
      {"scope unreadable", kMain.Header(), R"({"operation":"write","target_repo":7})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = a->Authorize(Context::Background(), c.header, c.body);
    EXPECT_EQ(r.authorized, c.authorized) << c.label << ": " << r.refusal.reason;
    // Presence is compared first and fatally, because the field checks below dereference both
    // optionals.
    ASSERT_EQ(r.scope_read.has_value(), c.read.has_value()) << c.label;
    if (!c.read) continue;
    EXPECT_EQ(r.scope_read->operation, c.read->operation) << c.label;
    EXPECT_EQ(r.scope_read->target_repo, c.read->target_repo) << c.label;
    EXPECT_EQ(r.scope_read->target_branch, c.read->target_branch) << c.label;
  }
}

TEST(Authorizer, DoneContextAndMissingAuthorizer) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  // The context is already done before the call, so even the fully granted kMain gets the plain
  // 401 that a bad key would get.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  ExpectRefusal(a->Authorize(ctx, kMain.Header(), WriteBody()), 401, "Blocked", "", "unauthorized", "cancelled");
  // A deadline that has already passed gives the same answer as an explicit cancel.
  auto expired = Context::Background().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  ExpectRefusal(a->Authorize(expired, kMain.Header(), WriteBody()), 401, "Blocked", "", "unauthorized",
                "past deadline");

  // The free function accepts a null authorizer and reports it as a 503 with the decision "Error",
  // so a missing configuration is not mistaken for a bad key.
  ExpectRefusal(Authorize(nullptr, Context::Background(), kMain.Header(), WriteBody()), 503, "Error",
                "artifact_binding", "api key authorizer is not configured", "no authorizer");
  // The context is looked at first.
  ExpectRefusal(Authorize(nullptr, ctx, kMain.Header(), WriteBody()), 401, "Blocked", "", "unauthorized",
                "no authorizer, cancelled");
  EXPECT_TRUE(Authorize(a.get(), Context::Background(), kMain.Header(), WriteBody()).authorized);
}

// A repository named twice in different letter case: the later member wins, as it
// does for the intent parser, so the key is judged on the repository that is admitted.
TEST(Authorizer, RepositoryNamedTwiceInDifferentCase) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  const std::string snapshot(40, 'a');
  // Builds a complete intent, so that core::ParseAndValidate accepts it as well. The second
  // repository sits at the very end under "Target_Repo", which makes it the later member.
  auto intent = [&](std::string_view first, std::string_view second) {
    return R"({"operation":"write","target_repo":")" + std::string(first) + R"(","target_branch":"main",)" +
           R"("snapshot_hash":")" + snapshot + R"(","file_path":"docs/a.md","payload":"aGk=",)" +
           R"("source_state":"absent","Target_Repo":")" + std::string(second) + R"("})";
  };

  // kMain has no grant for octo/other, so the call is allowed only if the later "Octo/Repo" is the
  // name that gets judged.
  const std::string granted_last = intent("octo/other", "Octo/Repo");
  auto r = a->Authorize(Context::Background(), kMain.Header(), granted_last);
  EXPECT_TRUE(r.authorized) << r.refusal.reason;
  EXPECT_EQ(r.submit_scope.target_repo, "octo/repo");
  auto parsed = core::ParseAndValidate(granted_last);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  // This is the point of the test: the repository that was authorized and the one the parser
  // admits must be the same, or a key could be checked against one repository and write to
  // another.
  EXPECT_EQ(parsed->target_repo, r.submit_scope.target_repo);

  // The same pair reversed: a reader that took the first name would allow this body, while the
  // parser would go on with octo/other.
  const std::string ungranted_last = intent("octo/repo", "octo/other");
  ExpectRefusal(a->Authorize(Context::Background(), kMain.Header(), ungranted_last), 403, "Blocked", "repo_allowlist",
                kNotAllowed, "ungranted repository named last");
  auto parsed_other = core::ParseAndValidate(ungranted_last);
  ASSERT_TRUE(parsed_other.has_value()) << parsed_other.error().Message();
  EXPECT_EQ(parsed_other->target_repo, "octo/other");
}

TEST(Authorizer, BranchNamedTwiceInDifferentCase) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  auto body = [](std::string_view first, std::string_view second) {
    return R"({"operation":"write","target_repo":"octo/repo","target_branch":")" + std::string(first) +
           R"(","TARGET_BRANCH":")" + std::string(second) + R"("})";
  };
  // Only "main" is granted, so the two orders must give opposite answers; taking the first member
  // would turn both results around.
  EXPECT_TRUE(a->Authorize(Context::Background(), kMain.Header(), body("feature/x", "main")).authorized);
  EXPECT_FALSE(a->Authorize(Context::Background(), kMain.Header(), body("main", "feature/x")).authorized);
}

TEST(Authorizer, PepperIsTrimmed) {
  auto loader = FixtureLoader();
  // White space around the pepper, such as the newline at the end of a file, must not change the
  // digests.
  auto a = Build(loader, "  pepper-1\n");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Authorize(Context::Background(), kMain.Header(), WriteBody()).authorized);
  // A wrong pepper does not stop the authorizer from being built, since the stored digests alone
  // cannot reveal it. It shows only when a key is presented and its digest fails to match.
  auto other = Build(loader, "pepper-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Authorize(Context::Background(), kMain.Header(), WriteBody()).authorized);
}

TEST(Authorizer, LaterRecordsReplaceEarlierOnes) {
  MemoryLoader loader;
  auto old_key = Record(kMain);
  old_key.secret_digest = ComputeSecretDigest("old", kPepper);
  auto new_key = Record(kMain);
  // The id is trimmed on loading, so this record has the same id as old_key and, coming later,
  // takes its place.
  new_key.key_id = " " + kMain.key_id + " ";
  loader.keys = {old_key, new_key};
  // Both names normalise to "octo/repo", and the later row 21 stands for that name.
  loader.repos = {{20, "octo/repo"}, {21, "OCTO/REPO"}};
  // Grants belong to a pair of key row and repository row. The second one for row 21 replaces the
  // first instead of being merged with it, so the branches are {"main"} and not {"old", "main"}.
  loader.grants = {{kMain.row, 21, {"old"}, true},
                   {kMain.row, 21, {"main"}, true},
                   {kMain.row, 20, {"main"}, true},
                   // A grant for rows the snapshot does not hold is kept and never reached.
                   {99, 98, {"main"}, true}};
  auto a = Build(loader);
  ASSERT_TRUE(a);
  auto r = a->Authorize(Context::Background(), kMain.Header(), WriteBody());
  EXPECT_TRUE(r.authorized) << r.refusal.reason;
  EXPECT_EQ(r.submit_scope.allowed_branches, std::vector<std::string>{"main"});
  // The replaced record leaves nothing behind: its secret no longer opens the key.
  EXPECT_FALSE(a->Authorize(Context::Background(), "Bearer cvn_live_" + kMain.key_id + "_old", WriteBody()).authorized);
}

TEST(NewAuthorizer, Failures) {
  // One shared cause lets the cases check that a load error is wrapped, so Is still finds it, and
  // not merely copied into the message text.
  const Error cause = Error::New("disk on fire");
  struct Case {
    std::string label;
    std::function<void(MemoryLoader&)> mutate;
    std::string message;
    bool wraps_cause = false;
    bool wraps_invalid_intent = false;
  };
  // The messages name the record at fault. The repository is quoted as stored, blanks included,
  // while the key id is reported for a missing digest. A bad exact branch name wraps the invalid
  // intent sentinel, but a bad pattern does not.
  const std::vector<Case> cases = {
      {"keys fail", [&](MemoryLoader& l) { l.keys_err = cause; }, "load api keys: disk on fire", true},
      {"repos fail", [&](MemoryLoader& l) { l.repos_err = cause; }, "load repositories: disk on fire", true},
      {"grants fail", [&](MemoryLoader& l) { l.grants_err = cause; }, "load api key repository grants: disk on fire",
       true},
      {"key without id", [](MemoryLoader& l) { l.keys[1].key_id = "  "; }, "api key record is missing key_id"},
      {"key without digest", [](MemoryLoader& l) { l.keys[1].secret_digest = " \t"; },
       "api key \"feedfacefeedface\" is missing secret_digest"},
      {"bad repository", [](MemoryLoader& l) { l.repos[1].full_name = " just-a-name "; },
       "repository \" just-a-name \" is invalid: invalid intent: target repo must use owner/repo format", false, true},
      {"bad grant pattern",
       [](MemoryLoader& l) {
         // grants[2] is the third key in the fixture's grant loop, kExpired with row 5, hence
         // api_key_id=5 in the message. Grants of a key that can no longer be used are therefore
         // compiled too, and a bad pattern in one fails the whole build.
         l.grants[2].allowed_branches = {"main", "feature/["};
       },
       "compile grant matcher for api_key_id=5 repository_id=10: branch pattern \"feature/[\" is invalid: syntax "
       "error in pattern"},
      {"bad grant name", [](MemoryLoader& l) { l.grants[0].allowed_branches = {"a..b"}; },
       "compile grant matcher for api_key_id=1 repository_id=10: invalid intent: target_branch must not contain '..'",
       false, true},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh fixture, so changes do not carry over.
    auto loader = FixtureLoader();
    c.mutate(loader);
    auto a = NewAuthorizer(Context::Background(), &loader, kPepper);
    ASSERT_FALSE(a.has_value()) << c.label;
    EXPECT_EQ(a.error().Message(), c.message) << c.label;
    EXPECT_EQ(a.error().Is(cause), c.wraps_cause) << c.label;
    EXPECT_EQ(a.error().Is(core::ErrInvalidIntent()), c.wraps_invalid_intent) << c.label;
  }
  // Loads stop at the first failure.
  auto loader = FixtureLoader();
  loader.keys_err = cause;
  ASSERT_FALSE(NewAuthorizer(Context::Background(), &loader, kPepper).has_value());
  EXPECT_EQ(loader.calls, std::vector<std::string>{"keys"});
}

TEST(NewAuthorizer, PreconditionsComeFirst) {
  auto loader = FixtureLoader();
  // Would surface as a load error if a precondition let the build reach the loader.
  loader.keys_err = Error::New("not reached");
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  // Context, loader and pepper are all unusable here, so the error returned shows that the context
  // is checked first.
  auto cancelled = NewAuthorizer(ctx, nullptr, "");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error() == ErrContextCanceled());

  // With the pepper missing as well, the loader is the one reported, which places its check before
  // the pepper's.
  auto no_loader = NewAuthorizer(Context::Background(), nullptr, "");
  ASSERT_FALSE(no_loader.has_value());
  EXPECT_EQ(no_loader.error().Message(), "api key authorizer loader is not configured");

  // A pepper of nothing but white space is empty once trimmed and is refused before any load, as
  // the untouched calls list confirms.
  auto no_pepper = NewAuthorizer(Context::Background(), &loader, " \n ");
  ASSERT_FALSE(no_pepper.has_value());
  EXPECT_EQ(no_pepper.error().Message(), "api key secret pepper is required");
  EXPECT_TRUE(loader.calls.empty());
}

// A snapshot without records is not a build error. With no keys to find, even a well-formed header
// is an unknown key and gets a 401.
TEST(NewAuthorizer, EmptySnapshotRefusesEveryone) {
  MemoryLoader loader;
  auto a = Build(loader);
  ASSERT_TRUE(a);
  ExpectRefusal(a->Authorize(Context::Background(), kMain.Header(), WriteBody()), 401, "Blocked", "", "unauthorized",
                "empty snapshot");
}

// Many threads share one const authorizer without any lock on the caller's side. The mix covers
// allowed calls and all three refusal statuses, so a result leaking from one call into another
// would show as a wrong status.
TEST(Authorizer, ConcurrentCallsOnOneSnapshot) {
  auto loader = FixtureLoader();
  auto a = Build(loader);
  ASSERT_TRUE(a);
  struct Call {
    std::string header, body;
    int status;  // 0 = allowed
  };
  const std::vector<Call> calls = {
      {kMain.Header(), WriteBody(), 0},
      {kMain.Header(), WriteBody("octo/repo", "release/7"), 0},
      {kMain.Header(), WriteBody("octo/other", "main"), 403},
      {kRevoked.Header(), WriteBody(), 401},
      {kMain.Header(), "{", 400},
      {kEmptyList.Header(), R"({"operation":"update_gateway_pr_write_set","target_repo":"octo/repo"})", 0},
  };
  // Workers only count mismatches; the single check runs on the main thread after all of them have
  // finished.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs;
    // everything else is shared by reference and outlives the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // The offset t makes the threads start on different entries: thread 1 begins with the
        // second call, and thread 6 wraps round to the first. In 300 rounds each thread makes each
        // of the six calls 50 times.
        const Call& c = calls[static_cast<size_t>(t + i) % calls.size()];
        auto r = a->Authorize(Context::Background(), c.header, c.body);
        bool ok = c.status == 0 ? (r.authorized && r.http_status == 0 && !r.submit_scope.key_id.empty())
                                : (!r.authorized && r.http_status == c.status);
        if (!ok) mismatches.fetch_add(1);
      }
    });
  }
  // All threads must be joined before the counter is read and before the vector goes away, since
  // destroying a joinable std::thread ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace gw::auth
