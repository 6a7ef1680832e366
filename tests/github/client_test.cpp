/*
 * Drives the GitHub client against an in-process fake server and checks what goes over the wire:
 * signed app tokens, installation tokens, headers, encoded URLs and bodies, connection reuse, time
 * and size limits, and error texts. An AppClient signs a JWT for app-level calls; an installation
 * client made from it trades such a JWT for a token on its first repository call and keeps that
 * token for later ones. Tests inject faults or move the client's clock, then compare the result
 * with the calls the fake recorded. Connections are cached per thread and shared between clients,
 * so the connection tests depend on which thread makes a call.
 */
#include "github/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "core/gocompat.hpp"
#include "github/internal/app_core.hpp"
#include "github_status.hpp"
#include "support/fake_github.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"

namespace gw::github::client_test {
namespace {

using fakes::FakeGitHub;
using fakes::Route;
using namespace std::chrono_literals;

constexpr std::string_view kRepo = "acme/widgets";

// Turns one unpadded base64url part of a JWT back into bytes: it restores the standard alphabet
// and pads to a multiple of four, so "e30" becomes "e30=" and decodes to "{}". Text that does not
// decode gives an empty string.
std::string DecodeSegment(std::string_view b64url) {
  std::string s(b64url);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  auto r = gocompat::DecodeBase64Strict(s);
  return r ? *r : "";
}

// Each test gets its own fake, so call counts, tokens and faults do not leak from one test to the
// next.
class ClientTest : public ::testing::Test {
 protected:
  ClientOptions Options() const {
    ClientOptions o;
    o.api_base = fake.BaseURL();
    return o;
  }
  // Signs with the shared test key, whose signatures the fake accepts; the options decide the
  // clock, limits and address.
  std::shared_ptr<const AppClient> App(ClientOptions o) {
    auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, std::move(o));
    EXPECT_TRUE(app.has_value()) << app.error().Message();
    return *app;
  }
  std::shared_ptr<const AppClient> App() { return App(Options()); }

  FakeGitHub fake;
  Context ctx = Context::Background();
};

// ---- App JWT ---------------------------------------------------------------------

TEST_F(ClientTest, BothPEMFormsSignJWTsThatGitHubAccepts) {
  const auto& keys = fakes::SharedTestKeys();
  // The same key is offered as PKCS#1 and as PKCS#8. The fake checks each signature, so a form
  // that was parsed wrongly would show up as a refused call, not just as a failed construction.
  for (const std::string* pem : {&keys.private_pkcs1_pem, &keys.private_pkcs8_pem}) {
    auto app = AppClient::New(fake.AppID(), *pem, Options());
    ASSERT_TRUE(app.has_value()) << app.error().Message();
    auto st = (*app)->GetApp(ctx);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
  }
  auto calls = fake.CallsTo(Route::GetApp);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.status, 200);
    EXPECT_EQ(c.auth, fakes::AuthKind::AppJWT) << c.auth_problem;
  }
}

TEST_F(ClientTest, JWTHeaderAndClaims) {
  auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  ClientOptions o = Options();
  // With the clock fixed at 1,800,000,000, iat must be 1,799,999,970 and exp 1,800,000,090. The
  // token is thus dated 30 seconds back and runs out 90 seconds after signing.
  o.now = [fixed] { return fixed; };
  std::string jwt = App(o)->SignJWT();
  // A JWT is header, claims and signature joined by two dots; the claims lie between the first and
  // the second.
  auto first = jwt.find('.');
  auto second = jwt.find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(jwt.find('='), std::string::npos) << "base64url must be unpadded";
  EXPECT_EQ(DecodeSegment(jwt.substr(0, first)), R"({"alg":"RS256","typ":"JWT"})");
  auto claims = nlohmann::json::parse(DecodeSegment(jwt.substr(first + 1, second - first - 1)));
  EXPECT_EQ(claims["iat"], 1'800'000'000 - 30);
  EXPECT_EQ(claims["exp"], 1'800'000'000 - 30 + 120);
  EXPECT_EQ(claims["iss"], std::to_string(fake.AppID()));
}

// Reads the expiry from an Authorization header. Parsing runs with exceptions off, and a missing
// or unreadable claim gives 0, so the caller's comparison fails as an ordinary expectation instead
// of throwing.
int64_t ExpClaim(std::string_view authorization) {
  std::string_view jwt = authorization.substr(std::string_view("Bearer ").size());
  auto first = jwt.find('.');
  auto second = jwt.find('.', first + 1);
  auto claims = nlohmann::json::parse(DecodeSegment(jwt.substr(first + 1, second - first - 1)), nullptr, false);
  return claims.is_object() && claims["exp"].is_number_integer() ? claims["exp"].get<int64_t>() : 0;
}

TEST_F(ClientTest, AppTokenIsReusedWhileMoreThanAMinuteRemains) {
  // The fake judges expiry by the real clock, so the test clock starts at now.
  int64_t start =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The client keeps its own copy of the clock function, so the time lives in a shared atomic that
  // the test can move while the client is in use.
  auto t = std::make_shared<std::atomic<int64_t>>(start);
  ClientOptions o = Options();
  o.now = [t] { return std::chrono::system_clock::time_point(std::chrono::seconds(t->load())); };
  auto app = App(o);
  // A token signed at s expires at s+90: reusable up to s+29, re-signed at s+30.
  struct Step {
    // The token signed at +0 expires at +90. At +29 it has 61 seconds left and is reused; at +30
    // exactly 60 remain, which is not more than a minute, so a new one expiring at +120 is signed.
    // That one serves +31 and +59 and is replaced at +60. The step back to +50 lies before the
    // last signing time and forces another signature.
    int64_t at;  // seconds after start
    bool same_as_previous;
  } steps[] = {{0, false}, {1, true},  {29, true},  {30, false},
               {31, true}, {59, true}, {60, false}, {50, false}};  // a clock that stepped back re-signs
  for (const auto& s : steps) {
    t->store(start + s.at);
    ASSERT_TRUE(app->GetApp(ctx).has_value()) << "at +" << s.at;
  }
  auto calls = fake.CallsTo(Route::GetApp);
  ASSERT_EQ(calls.size(), std::size(steps));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(fmt::format("call at +{}", steps[i].at));
    EXPECT_EQ(calls[i].auth, fakes::AuthKind::AppJWT) << calls[i].auth_problem;
    std::string auth = calls[i].Header("authorization");
    // The first call has no predecessor, so its same_as_previous is not read.
    if (i > 0) {
      EXPECT_EQ(auth == calls[i - 1].Header("authorization"), steps[i].same_as_previous);
    }
    // Subtracts the test clock's time at the call, not the real time: at +29 this is 90 - 29 = 61,
    // the smallest value the steps produce.
    EXPECT_GT(ExpClaim(auth) - (start + steps[i].at), 60) << "sent with a minute or less left";
  }
}

TEST_F(ClientTest, ConcurrentAppCallsShareOneToken) {
  auto app = App();
  std::vector<std::thread> threads;
  // Eight threads making four calls each give the 32 expected below, all through one client and
  // its one cached token.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 4; ++j) EXPECT_TRUE(app->GetApp(ctx).has_value());
    });
  }
  for (auto& th : threads) th.join();
  auto calls = fake.CallsTo(Route::GetApp);
  ASSERT_EQ(calls.size(), 32u);
  // Unless the real clock crossed a reuse window mid-test, one token served all.
  std::set<std::string> tokens;
  for (const auto& c : calls) tokens.insert(c.Header("authorization"));
  EXPECT_LE(tokens.size(), 2u);
}

// The client's options for the fake; over HTTPS it trusts the fake's CA, kept in dir.
ClientOptions OptionsFor(const FakeGitHub& fake, const gw::testing::TempDir& dir) {
  ClientOptions o;
  o.api_base = fake.BaseURL();
  if (fake.BaseURL().starts_with("https://")) {
    o.ca_file = dir / "ca.pem";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a client can read it.
    std::ofstream(o.ca_file) << fake.CACertificatePEM();
  }
  return o;
}

// More calls at once than a small cache would keep: the connection each
// thread opened waits for that thread's next call, none is closed and opened
// again, so two rounds never need more connections than calls at once.
TEST(ConnectionTest, ManyConcurrentCallsKeepTheirConnectionsForTheNext) {
  constexpr int kCalls = 40;
  FakeGitHub::Options fo;
  fo.keep_alive = true;
  fo.threads = kCalls + 8;  // a kept connection holds a thread of the fake
  FakeGitHub fake(fo);
  fake.SetLatency(0ms, 300ms);  // the calls of a round overlap, even on a busy machine
  gw::testing::TempDir dir;
  auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, OptionsFor(fake, dir));
  ASSERT_TRUE(app.has_value());
  Context ctx = Context::Background();
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  // Holds all threads until each has arrived. The second round therefore starts only once every
  // first call has returned and its connection is idle, and then needs all forty at the same
  // moment.
  std::barrier round(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < 2; ++r) {
        round.arrive_and_wait();
        // Failures are counted rather than asserted here: a fatal assertion would return from this
        // thread's function, and the others would wait at the barrier forever.
        if (!(*app)->GetApp(ctx).has_value()) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failed.load(), 0);
  // Had the first round's connections been dropped, the second would have opened new ones and
  // pushed the count above 40.
  EXPECT_LE(fake.AcceptedConnections(), size_t(kCalls)) << "connections of the first round were closed, not kept";
}

TEST(ConnectionTest, SequentialCallsReuseOneConnection) {
  // Plain and TLS connections are both tried, because a TLS connection may be reused only when its
  // verification settings match as well.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeGitHub::Options fo;
    fo.keep_alive = true;
    fo.tls = tls;
    FakeGitHub fake(fo);
    gw::testing::TempDir dir;
    const ClientOptions o = OptionsFor(fake, dir);
    Context ctx = Context::Background();
    // A second App client (as after a reload) still shares the process's connections.
    for (int i = 0; i < 4; ++i) {
      auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
      ASSERT_TRUE(app.has_value());
      ASSERT_TRUE((*app)->GetApp(ctx).has_value());
      // The first client calls twice, which tests reuse within one client; the three later clients
      // test reuse across clients. That makes five calls in all.
      if (i == 0) {
        ASSERT_TRUE((*app)->GetApp(ctx).has_value());
      }
    }
    auto calls = fake.CallsTo(Route::GetApp);
    ASSERT_EQ(calls.size(), 5u);
    // The same client port means the same TCP connection. The accepted count below also rules out
    // a connection that was opened but carried no recorded call.
    for (const auto& c : calls) EXPECT_EQ(c.client_port, calls[0].client_port);
    EXPECT_EQ(fake.AcceptedConnections(), 1u);
  }
}

// A server that ends each kept connection under its second request: a step that
// is safe to repeat goes again on a new connection and succeeds; a check run and
// a forced ref move go once, and their outcome is unknown.
TEST(ConnectionTest, OnlyStepsSafeToRepeatGoAgainOnAClosedKeptConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeGitHub::Options fo;
    fo.keep_alive = true;
    // Makes the fake serve one request per connection and close it when the next arrives, so the
    // client only finds out after it has begun to send.
    fo.close_after_requests = 1;
    fo.tls = tls;
    FakeGitHub fake(fo);
    fake.Install(kRepo);
    const std::string head = fake.SeedBranch(kRepo, "main", {{"README.md", "hello\n"}});
    // The branch already points at head, so moving it there is valid with or without force, and
    // the two ref cases differ only in that flag.
    fake.SetBranch(kRepo, "feature", head);
    gw::testing::TempDir dir;
    const ClientOptions o = OptionsFor(fake, dir);
    Context ctx = Context::Background();
    auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
    ASSERT_TRUE(app.has_value());
    auto id = (*app)->GetRepositoryInstallationID(ctx, "acme", "widgets");
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    auto gh = (*app)->NewInstallationClient(*id);

    struct Case {
      const char* name;
      Route route;
      std::function<Status()> call;
      // Whether the client may send this step again by itself. Writing the same blob twice yields
      // the same object, but a repeated check run creates a second one, and a repeated forced move
      // could overwrite what someone else pushed in between.
      bool repeated;
    } cases[] = {
        {"blob", Route::CreateBlob,
         [&]() -> Status {
           // Drops the blob's SHA so that all the cases share one Status signature.
           auto r = gh->CreateBlob(ctx, "acme", "widgets", "content\n");
           return r ? Status() : Fail(r.error());
         },
         true},
        {"ref moved without force", Route::UpdateRef,
         [&] { return gh->UpdateBranchRef(ctx, "acme", "widgets", "feature", head, false); }, true},
        {"forced ref move", Route::UpdateRef,
         [&] { return gh->UpdateBranchRef(ctx, "acme", "widgets", "feature", head, true); }, false},
        {"check run", Route::CreateCheckRun,
         [&] {
           NewCheckRun run;
           run.name = "verdict";
           run.head_sha = head;
           return gh->CreateCheckRun(ctx, "acme", "widgets", run);
         },
         false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A read first, so that a connection that carried one request waits in the cache.
      auto read = gh->GetBranchRef(ctx, "acme", "widgets", "main");
      ASSERT_TRUE(read.has_value()) << read.error().Message();
      // Taken afresh for each case, because two of them use the same route.
      const size_t before = fake.CallCount(c.route);
      Status st = c.call();
      if (c.repeated) {
        EXPECT_TRUE(st.has_value()) << st.error().Message();
        // One more, not two: the attempt that died with the connection was not recorded, only the
        // resend was.
        EXPECT_EQ(fake.CallCount(c.route), before + 1);
        continue;
      }
      ASSERT_FALSE(st.has_value());
      const auto* failure = core::AsGitHubFailure(st.error());
      ASSERT_NE(failure, nullptr) << st.error().Message();
      // The request went out but no answer came, so the client cannot tell whether GitHub acted on
      // it; the caller has to find out before trying again.
      EXPECT_EQ(failure->Effect(), core::GitHubEffect::kUnknown) << st.error().Message();
      // An unchanged count proves there was no resend, since a second attempt on a new connection
      // would have been recorded.
      EXPECT_EQ(fake.CallCount(c.route), before) << "sent again";
    }
  }
}

TEST(ConnectionTest, HTTPSTrustsOnlyTheGivenCA) {
  FakeGitHub::Options fo;
  fo.tls = true;
  FakeGitHub fake(fo);
  // Exists only to supply a certificate authority that did not sign the first fake's certificate.
  FakeGitHub other(fo);
  gw::testing::TempDir dir;
  std::ofstream(dir / "other.pem") << other.CACertificatePEM();
  struct Case {
    const char* name;
    std::string api_base;
    std::string ca_file;
    // A piece of the message that tells which check refused the call: certificate verification,
    // reading the CA file, or the rule that a custom CA goes only with a loopback address.
    const char* error;
  } cases[] = {
      {"system store", fake.BaseURL(), "", "certificate"},
      {"another CA", fake.BaseURL(), dir / "other.pem", "certificate"},
      {"missing CA file", fake.BaseURL(), dir / "missing.pem", "cannot read the CA file"},
      {"CA file for a remote host", "https://api.github.com", dir / "other.pem", "loopback"},
  };
  // A connection verified against the right CA stays in this thread's cache:
  // no case below may go out on it.
  {
    ClientOptions o;
    o.api_base = fake.BaseURL();
    o.ca_file = dir / "fake.pem";
    std::ofstream(o.ca_file) << fake.CACertificatePEM();
    auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE((*app)->GetApp(Context::Background()).has_value());
    // Forgets the successful call, so the zero at the end speaks only of the cases that must fail.
    fake.ClearCalls();
  }
  for (const auto& c : cases) {
    ClientOptions o;
    o.api_base = c.api_base;
    o.ca_file = c.ca_file;
    auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
    // Construction succeeds even when the CA file is missing; the problem surfaces at the first
    // call.
    ASSERT_TRUE(app.has_value());
    auto r = (*app)->GetApp(Context::Background());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

// A thread that lets its client go closes its kept connection, and its next
// call opens another; a thread's first call verifies against the same CA file.
TEST(ConnectionTest, AReleasedThreadClientKeepsNoConnection) {
  FakeGitHub::Options fo;
  fo.tls = true;
  fo.keep_alive = true;
  FakeGitHub fake(fo);
  gw::testing::TempDir dir;
  auto app = AppClient::New(fake.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, OptionsFor(fake, dir));
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE((*app)->GetApp(Context::Background()).has_value());
  ASSERT_TRUE((*app)->GetApp(Context::Background()).has_value());
  EXPECT_EQ(fake.AcceptedConnections(), 1u) << "the thread's connection was not kept";
  // The cache belongs to the calling thread, so this must run on the thread that made the calls.
  // The accepted count then rises from 1 to 2 at the next call.
  ReleaseThreadClient();
  ASSERT_TRUE((*app)->GetApp(Context::Background()).has_value());
  EXPECT_EQ(fake.AcceptedConnections(), 2u) << "the released thread's connection was reused";
  // Starts out as a failure, so a thread that did nothing cannot pass for a success. It is read
  // only after join, which makes the write visible here.
  Status on_new_thread = Fail(Error::New("not run"));
  std::thread([&] { on_new_thread = (*app)->GetApp(Context::Background()); }).join();
  EXPECT_TRUE(on_new_thread.has_value()) << on_new_thread.error().Message();
}

// A bad key must be reported by New, with one recognizable error, rather than at the first call.
// The EC key is well-formed PEM but cannot make RS256 signatures, and the public key cannot sign
// at all.
TEST_F(ClientTest, UnusableKeysFailConstruction) {
  struct Case {
    const char* name;
    std::string pem;
  } cases[] = {
      {"empty", ""},
      {"garbage", "not a key"},
      {"public key", fakes::SharedTestKeys().public_pem},
      {"truncated", fakes::SharedTestKeys().private_pkcs1_pem.substr(0, 200)},
      {"not RSA", fakes::GenerateECPrivateKeyPEM()},
  };
  for (const auto& c : cases) {
    auto app = AppClient::New(1, c.pem, Options());
    ASSERT_FALSE(app.has_value()) << c.name;
    EXPECT_TRUE(app.error().Is(ErrInvalidPrivateKey())) << c.name << ": " << app.error().Message();
  }
  // Uses the default options, so no fake address is set; only the construction is tried and no
  // call is made on it.
  auto prod = AppClient::New(1, "garbage");
  EXPECT_FALSE(prod.has_value());
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

TEST_F(ClientTest, GitHubRefusesBadJWTs) {
  struct Case {
    const char* name;
    std::string pem;
    int64_t app_id;
    // Shifts the client's clock against the fake's. At -1h the token expired 3600 - 90 = 3510
    // seconds ago; at +10min its iat lies 600 - 30 = 570 seconds ahead. The other two cases keep
    // the time right and spoil the signature or the issuer.
    std::chrono::seconds skew;
  } cases[] = {
      {"signed with another key", fakes::OtherTestKeys().private_pkcs8_pem, fake.AppID(), 0s},
      {"another app id", fakes::SharedTestKeys().private_pkcs8_pem, fake.AppID() + 1, 0s},
      {"expired", fakes::SharedTestKeys().private_pkcs8_pem, fake.AppID(), -1h},
      {"issued in the future", fakes::SharedTestKeys().private_pkcs8_pem, fake.AppID(), 10min},
  };
  for (const auto& c : cases) {
    ClientOptions o = Options();
    auto skew = c.skew;
    o.now = [skew] { return std::chrono::system_clock::now() + skew; };
    auto app = AppClient::New(c.app_id, c.pem, o);
    ASSERT_TRUE(app.has_value());
    auto st = (*app)->GetApp(ctx);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(IsGitHubStatus(st.error(), 401)) << c.name << ": " << st.error().Message();
  }
}

// ---- installations and tokens ------------------------------------------------------

TEST_F(ClientTest, InstallationLookup) {
  int64_t id = fake.Install(kRepo, 777);
  auto got = App()->GetRepositoryInstallationID(ctx, "acme", "widgets");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, id);

  // The repository exists but has no installation, which must come back as a 404 and not as an id.
  fake.AddRepository("acme/other");
  auto missing = App()->GetRepositoryInstallationID(ctx, "acme", "other");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsGitHubStatus(missing.error(), 404));
  EXPECT_FALSE(IsGitHubStatus(missing.error(), 422));
  EXPECT_EQ(missing.error().Message(), "GET /repos/acme/other/installation: 404 Not Found");
  // The typed error holds GitHub's own words, without the method and path that Message() puts in
  // front.
  const GitHubError* g = AsGitHubError(missing.error());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GitHubMessage(), "Not Found");
}

// An installation client exchanges its token lazily and keeps it to itself: two reads by the first
// client cost one exchange, and a second client for the same installation costs another.
TEST_F(ClientTest, RepositoryCallsCarryAnInstallationTokenExchangedOncePerClient) {
  fake.Install(kRepo);
  std::string head = fake.SeedBranch(kRepo, "main", {{"README.md", "hi\n"}});
  auto app = App();

  auto client = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));
  EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 0u) << "no exchange before the first call";
  for (int i = 0; i < 2; ++i) {
    auto ref = client->GetBranchRef(ctx, "acme", "widgets", "main");
    ASSERT_TRUE(ref.has_value()) << ref.error().Message();
    EXPECT_EQ(ref->object_sha, head);
  }
  EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 1u);

  auto second = app->NewInstallationClient(client->InstallationID());
  ASSERT_TRUE(second->GetBranchRef(ctx, "acme", "widgets", "main").has_value());
  EXPECT_EQ(fake.CallCount(Route::CreateInstallationToken), 2u) << "nothing shared between clients";

  auto tokens = fake.IssuedTokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  auto refs = fake.CallsTo(Route::GetRef);
  ASSERT_EQ(refs.size(), 3u);
  // Reads 0 and 1 came from the first client and read 2 from the second, so the tokens are matched
  // in that order.
  EXPECT_EQ(refs[0].Header("authorization"), "Bearer " + tokens[0]);
  EXPECT_EQ(refs[2].Header("authorization"), "Bearer " + tokens[1]);
  for (const auto& c : refs) EXPECT_EQ(c.auth, fakes::AuthKind::InstallationToken);
}

TEST_F(ClientTest, RepositoryRoutesRefuseMissingAndAppCredentials) {
  fake.Install(kRepo);
  fake.SeedBranch(kRepo, "main", {{"a", "b"}});
  std::string url = fake.BaseURL() + "/repos/acme/widgets/git/ref/heads/main";
  // Goes below the client classes to send a request they would not make themselves. At this level
  // a 401 is an ordinary response with a status, not an error, hence the has_value checks.
  auto anon = Send(ctx, HttpRequest{"GET", url, {}, std::nullopt}, CallLimits{}, "anon");
  ASSERT_TRUE(anon.has_value());
  EXPECT_EQ(anon->status, 401);
  auto jwt = Send(ctx, HttpRequest{"GET", url, {{"Authorization", "Bearer " + App()->SignJWT()}}, std::nullopt},
                  CallLimits{}, "jwt");
  ASSERT_TRUE(jwt.has_value());
  EXPECT_EQ(jwt->status, 401);

  // A token of another installation does not open this repository.
  fake.Install("acme/other");
  fake.SeedBranch("acme/other", "main", {{"a", "b"}});
  auto app = App();
  auto other = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "other"));
  ASSERT_TRUE(other->GetBranchRef(ctx, "acme", "other", "main").has_value());
  auto cross = other->GetBranchRef(ctx, "acme", "widgets", "main");
  ASSERT_FALSE(cross.has_value());
  // GitHub hides repositories a token cannot see, so the answer is 404 rather than 403 although
  // the branch exists.
  EXPECT_TRUE(IsGitHubStatus(cross.error(), 404));

  fake.RevokeTokens();
  // The client still holds the token it exchanged earlier, and the refusal of that token must
  // reach the caller.
  auto revoked = other->GetBranchRef(ctx, "acme", "other", "main");
  ASSERT_FALSE(revoked.has_value());
  EXPECT_TRUE(IsGitHubStatus(revoked.error(), 401));
}

TEST_F(ClientTest, FailedTokenExchangeNeverReadsAsTheRepositoryAnswer) {
  fake.Install(kRepo);
  fake.InjectFaultNext(Route::CreateInstallationToken, {.status = 404, .body = R"({"message":"Not Found"})"});
  // Install is called again for the id it returns, which leaves the token exchange as the first
  // request and so the one that meets the fault.
  auto client = App()->NewInstallationClient(fake.Install(kRepo));
  auto ref = client->GetBranchRef(ctx, "acme", "widgets", "main");
  ASSERT_FALSE(ref.has_value());
  // A caller may take a 404 on a ref to mean that the branch is absent and go on to create it. A
  // failure to get a token must therefore not match, even when its status is also 404.
  EXPECT_FALSE(IsGitHubStatus(ref.error(), 404)) << "a missing installation is not a missing branch";
  const auto* tok = ref.error().As<InstallationTokenError>();
  ASSERT_NE(tok, nullptr);
  // The exchange's status is still available, but only to code that asks for this error type.
  EXPECT_EQ(tok->GitHubStatus(), 404);
  EXPECT_EQ(ref.error().Message(),
            fmt::format("create installation access token for installation {}: POST /app/installations/{}/"
                        "access_tokens: 404 Not Found",
                        client->InstallationID(), client->InstallationID()));
  EXPECT_EQ(fake.CallCount(Route::GetRef), 0u);
}

TEST_F(ClientTest, HeadersGitHubExpects) {
  fake.Install(kRepo);
  fake.SeedBranch(kRepo, "main", {{"a", "b"}});
  auto app = App();
  ASSERT_TRUE(app->GetApp(ctx).has_value());
  auto client = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));
  ASSERT_TRUE(client->CreateBlob(ctx, "acme", "widgets", "hi").has_value());

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 4u);  // app, installation, token exchange, blob
  for (const auto& c : calls) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(c.Header("accept"), "application/vnd.github+json");
    EXPECT_EQ(c.Header("x-github-api-version"), "2022-11-28");
    EXPECT_EQ(c.Header("user-agent"), "corvane-gateway");
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(c.Header("authorization").rfind("Bearer ", 0), 0u);
    // libcurl can add "Expect: 100-continue" to a request with a body by itself, so its absence
    // has to be checked.
    EXPECT_EQ(c.headers.count("expect"), 0u);
  }
  EXPECT_EQ(calls[2].route, Route::CreateInstallationToken);
  EXPECT_EQ(calls[2].body, "");
  // For a POST, curl fills in a form content type unless told otherwise; a request without a body
  // must not claim one.
  EXPECT_EQ(calls[2].headers.count("content-type"), 0u) << "no body, no form Content-Type";
  EXPECT_EQ(calls[3].Header("content-type"), "application/json");
  // "hi" is "aGk=" in Base64. Comparing parsed JSON leaves the order of the keys open.
  EXPECT_EQ(nlohmann::json::parse(calls[3].body), (nlohmann::json{{"content", "aGk="}, {"encoding", "base64"}}));
}

// Read in pieces of any size, from any offset (a resend seeks back), the
// produced blob body is the text it stands for.
TEST(Base64BlobBodyTest, AnyPiecesMakeTheWholeText) {
  // Sizes 0 to 7 cover each remainder modulo 3, so the encoded text ends with none, one or two
  // padding signs; 1000 spans many groups.
  for (size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 1000}) {
    std::string content;
    // 31 is odd, so 256 steps in a row visit each byte value once; the longest content holds them
    // all, zero included.
    for (size_t i = 0; i < size; ++i) content += char(i * 31 % 256);
    const std::string want = R"({"content":")" + gocompat::EncodeBase64Std(content) + R"(","encoding":"base64"})";
    BodyProducer body = detail::Base64BlobBody(content);
    ASSERT_EQ(body.size, want.size());
    for (size_t piece : {1, 2, 3, 5, 7, 64, 4096}) {
      // The text before the Base64 is 12 characters long. Offset 11 is thus its closing quote, 13
      // falls inside the first group of four when there is content, and the last offset is the
      // final brace.
      for (size_t start : {size_t(0), size_t(11), size_t(13), want.size() - 1}) {
        SCOPED_TRACE(fmt::format("size {} piece {} from {}", size, piece, start));
        std::string got;
        char buf[4096];
        // Advances by what was delivered, since a read may return less than was asked for. The
        // assertion on n keeps a producer that returns nothing from looping here forever.
        for (uint64_t at = start; at < body.size;) {
          size_t n = body.read(at, std::span<char>(buf, std::min<size_t>(piece, body.size - at)));
          ASSERT_GT(n, 0u);
          got.append(buf, n);
          at += n;
        }
        EXPECT_EQ(got, want.substr(start));
      }
    }
  }
}

// The blob body is made while it is sent: it must be the very text it stands for,
// whatever the length of the Base64 tail and wherever curl's reads cut it.
TEST_F(ClientTest, BlobBodyIsTheBase64JSONText) {
  fake.Install(kRepo);
  auto app = App();
  auto client = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));
  std::string every_byte;
  // 1,048,578 bytes divide evenly by 3, so the full string needs no padding, the one short by a
  // byte needs one "=", and the one short by two needs two.
  for (int i = 0; i < (1 << 20) + 2; ++i) every_byte += char(i * 7 % 256);
  for (std::string content : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                              std::string("abcd"), every_byte, every_byte.substr(1), every_byte.substr(2)}) {
    SCOPED_TRACE(content.size());
    auto sha = client->CreateBlob(ctx, "acme", "widgets", content);
    ASSERT_TRUE(sha.has_value()) << sha.error().Message();
    EXPECT_EQ(*sha, FakeGitHub::BlobSHA(content));
    auto calls = fake.CallsTo(Route::CreateBlob);
    ASSERT_FALSE(calls.empty());
    // The length is announced before the body has been produced, so it has to agree with what is
    // then sent.
    EXPECT_EQ(calls.back().Header("content-length"), std::to_string(calls.back().body.size()));
    // Compares inside EXPECT_TRUE so that a mismatch prints the first 200 characters instead of
    // two bodies of over a megabyte.
    EXPECT_TRUE(calls.back().body ==
                R"({"content":")" + gocompat::EncodeBase64Std(content) + R"(","encoding":"base64"})")
        << calls.back().body.substr(0, 200);
  }
}

// ---- bounds ----------------------------------------------------------------------

TEST_F(ClientTest, StalledServerIsAbandonedWithinTheBound) {
  fake.InjectFault(Route::GetApp, 0, {.delay = 10s});
  ClientOptions o = Options();
  o.limits.stall_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto st = App(o)->GetApp(ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "GET /app: no progress for 300ms");
  EXPECT_LT(took, 3s);
  // The lower bound shows that the call really waited for its limit instead of failing at once;
  // the 50 ms below the limit allow for coarse timers.
  EXPECT_GE(took, 250ms);
}

// An answer that always moves (one byte per half the no-progress limit) is cut
// at the bound of the whole call: its answer is lost, with no verdict (a write
// whose 2xx status line came is one GitHub made).
TEST_F(ClientTest, ADrippingAnswerIsCutAtTheWholeCallBound) {
  ClientOptions o = Options();
  o.limits.stall_timeout = 400ms;
  o.limits.call_timeout = 1s;
  // At 200 ms a byte, the 302 bytes take about 60 seconds. No pause reaches the 400 ms stall
  // limit, so only the one-second limit on the whole call can end it. The leading spaces are legal
  // JSON whitespace, so the body would be valid if it ever arrived whole.
  const fakes::Fault drip{.status = 200, .body = std::string(300, ' ') + "{}", .drip = 200ms};
  auto app = App(o);
  auto client = app->NewInstallationClient(fake.Install(kRepo), "widgets");
  struct Case {
    Route route;
    // An empty Error stands for success here, which the ASSERT_TRUE on err below turns into a
    // failure.
    std::function<Error()> call;
    std::string label;
    // A GET changes nothing whether or not its answer arrives. For the POST, the 200 status line
    // already shows that the blob was made, although its SHA was lost.
    core::GitHubEffect effect;
  } cases[] = {
      {Route::GetApp,
       [&] {
         auto r = app->GetApp(ctx);
         return r ? Error() : r.error();
       },
       "GET /app", core::GitHubEffect::kNone},
      {Route::CreateBlob,
       [&] {
         auto r = client->CreateBlob(ctx, "acme", "widgets", "bytes");
         return r ? Error() : r.error();
       },
       "POST /repos/acme/widgets/git/blobs", core::GitHubEffect::kApplied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Lifts the previous case's fault, so the drip acts only on the route under test and not on
    // the token exchange the blob needs first.
    fake.ClearFaults();
    fake.InjectFault(c.route, 0, drip);
    const auto start = std::chrono::steady_clock::now();
    Error err = c.call();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.label + ": no whole answer within 1s");
    const auto* t = err.As<TransportError>();
    ASSERT_NE(t, nullptr) << err.Message();
    EXPECT_EQ(t->How(), core::GitHubTransport::kAnswerLost);
    const core::GitHubFailure* f = core::AsGitHubFailure(err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Effect(), c.effect);
    EXPECT_FALSE(core::ReadGitHubImpact(err).verdict);
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 4s) << "the drip lasts a minute";
  }
}

TEST_F(ClientTest, AnswersOutside2xxHaveTheirOwnBodyLimit) {
  ClientOptions o = Options();
  o.limits.max_response_bytes = 1 << 20;
  o.limits.max_error_response_bytes = 64 << 10;
  const std::string body(200 << 10, 'x');
  // The body is 204,800 bytes. Statuses 500 and 404 keep the first 65,536 and set the truncated
  // flag; 201 falls under the 1,048,576 limit and arrives whole. A cut error body is thus still a
  // response, not a failed call.
  struct Case {
    int status;
    size_t want_size;
    bool want_truncated;
  } cases[] = {{500, 64 << 10, true}, {404, 64 << 10, true}, {201, 200 << 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fakes::Fault f;
    f.status = c.status;
    f.body = body;
    fake.InjectFaultNext(Route::ManifestConversion, f);
    auto res = SendManifestConversion(ctx, "code", o);
    ASSERT_TRUE(res.has_value()) << res.error().Message();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body.size(), c.want_size);
    EXPECT_EQ(res->truncated, c.want_truncated);
  }
}

TEST_F(ClientTest, CallsNeverOutliveTheContext) {
  fake.InjectFault(Route::GetApp, 0, {.delay = 10s});
  auto app = App();  // default 30 s stall limit

  auto start = std::chrono::steady_clock::now();
  // The deadline falls long before the stall limit, so the error must name the context and not a
  // lack of progress.
  auto st = app->GetApp(ctx.WithTimeout(200ms));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrContextDeadlineExceeded())) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "GET /app: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto [cctx, cancel] = ctx.WithCancel();
  // Cancels while the request is waiting for its delayed answer, to show that a call in flight is
  // interrupted. The thread holds its own copy of cancel.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  st = app->GetApp(cctx);
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrContextCanceled())) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Already done: nothing is sent.
  size_t before = fake.TotalCalls();
  st = app->GetApp(cctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrContextCanceled()));
  EXPECT_EQ(fake.TotalCalls(), before);
}

TEST_F(ClientTest, ConnectLimitApplies) {
  gw::testing::UnacceptedListener listener;  // the connection is never completed
  ClientOptions o = Options();
  o.api_base = fmt::format("http://127.0.0.1:{}", listener.Port());
  o.limits.connect_timeout = 300ms;
  auto app = App(o);
  // The context ends well before the default connect limit (10 s): a call that
  // ends on its deadline would mean the configured limit never reached curl.
  auto st = app->GetApp(ctx.WithTimeout(8s));
  ASSERT_FALSE(st.has_value());
  // A deadline error here would mean that the 8 s context, not the 300 ms limit, ended the call.
  EXPECT_FALSE(st.error().Is(ErrContextDeadlineExceeded())) << st.error().Message();
  EXPECT_EQ(st.error().Message().rfind("GET /app: ", 0), 0u) << st.error().Message();
  // curl words its time-out by its error buffer when it filled one, else by the code.
  const std::string& msg = st.error().Message();
  EXPECT_TRUE(msg.find("Timeout was reached") != std::string::npos ||
              msg.find("Connection timeout after") != std::string::npos ||
              msg.find("Connection timed out after") != std::string::npos)
      << msg;
}

TEST_F(ClientTest, PlainHTTPIsRefusedOutsideLoopback) {
  ClientOptions o = Options();
  // The .invalid domain is reserved and does not resolve, so the test cannot reach a real host.
  o.api_base = "http://example.invalid";
  auto st = App(o)->GetApp(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message().rfind("GET /app: ", 0), 0u);
}

// ---- URLs --------------------------------------------------------------------------

TEST_F(ClientTest, EveryURLValueIsEncodedPerSegment) {
  fake.Install(kRepo);
  // Mixes the separator "/" with characters that would end or split a URL if left bare, and adds a
  // two-byte UTF-8 letter. In a path each segment is encoded and its slashes stay; in a query
  // value the slash becomes %2F as well.
  const std::string branch = "velmora/a#b%c&d+e\xC3\xBC";
  const std::string path = "docs/we ird?x#y.md";
  std::string head = fake.SeedBranch(kRepo, branch, {{path, "content\n"}});
  auto app = App();
  auto client = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));

  auto ref = client->GetBranchRef(ctx, "acme", "widgets", branch);
  ASSERT_TRUE(ref.has_value()) << ref.error().Message();
  EXPECT_EQ(ref->object_sha, head);
  auto file = client->GetContents(ctx, "acme", "widgets", path, branch);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_EQ(*DecodeContent(*file), "content\n");
  ASSERT_TRUE(client->UpdateBranchRef(ctx, "acme", "widgets", branch, head, false).has_value());
  ASSERT_TRUE(client->ListPullRequests(ctx, "acme", "widgets", "open", "acme:" + branch, "main").has_value());

  EXPECT_EQ(fake.CallsTo(Route::GetRef)[0].target, "/repos/acme/widgets/git/ref/heads/velmora/a%23b%25c%26d%2Be%C3%BC");
  EXPECT_EQ(fake.CallsTo(Route::GetContents)[0].target,
            "/repos/acme/widgets/contents/docs/we%20ird%3Fx%23y.md?ref=velmora%2Fa%23b%25c%26d%2Be%C3%BC");
  EXPECT_EQ(fake.CallsTo(Route::UpdateRef)[0].target,
            "/repos/acme/widgets/git/refs/heads/velmora/a%23b%25c%26d%2Be%C3%BC");
  auto list = fake.CallsTo(Route::ListPulls)[0];
  EXPECT_EQ(list.query, "state=open&head=acme%3Avelmora%2Fa%23b%25c%26d%2Be%C3%BC&base=main");
  // The fake decodes the query, so this checks the round trip. An unencoded "+" would come back as
  // a space, and a bare "&" would cut the value short.
  EXPECT_EQ(list.Param("head"), "acme:" + branch);
}

TEST_F(ClientTest, UnsafeURLValuesAreRefusedBeforeAnyCall) {
  fake.Install(kRepo);
  auto app = App();
  // The id need not exist, because each case must be refused before a token is requested.
  auto client = app->NewInstallationClient(1);
  const std::string sha(40, 'a');
  struct Case {
    const char* name;
    std::function<Status()> call;
  } cases[] = {
      {"owner ..",
       [&]() -> Status {
         // Dot segments are resolved when a URL is normalized, so ".." in a value could turn a
         // repository call into one on another endpoint. The branch and commit cases below try the
         // same thing from deeper in the path.
         auto r = app->GetRepositoryInstallationID(ctx, "..", "x");
         if (!r) return Fail(r.error());
         return {};
       }},
      {"repo with slash",
       [&]() -> Status {
         auto r = app->GetRepositoryInstallationID(ctx, "acme", "a/b");
         if (!r) return Fail(r.error());
         return {};
       }},
      {"empty repo",
       [&]() -> Status {
         auto r = client->GetBranchRef(ctx, "acme", "", "main");
         if (!r) return Fail(r.error());
         return {};
       }},
      {"branch with ..",
       [&]() -> Status {
         auto r = client->GetBranchRef(ctx, "acme", "widgets", "a/../../x");
         if (!r) return Fail(r.error());
         return {};
       }},
      {"branch with empty segment",
       [&]() -> Status { return client->UpdateBranchRef(ctx, "acme", "widgets", "a//b", sha, false); }},
      {"empty branch", [&]() -> Status { return client->UpdateBranchRef(ctx, "acme", "widgets", "", sha, false); }},
      {"path with .",
       [&]() -> Status {
         auto r = client->GetContents(ctx, "acme", "widgets", "./x", sha);
         if (!r) return Fail(r.error());
         return {};
       }},
      {"path with trailing slash",
       [&]() -> Status {
         auto r = client->GetContents(ctx, "acme", "widgets", "docs/", sha);
         if (!r) return Fail(r.error());
         return {};
       }},
      {"commit not a SHA",
       [&]() -> Status {
         auto r = client->GetCommit(ctx, "acme", "widgets", "../../app");
         if (!r) return Fail(r.error());
         return {};
       }},
      {"tree SHA too short",
       [&]() -> Status {
         // 39 characters, one short of a full SHA.
         auto r = client->GetTree(ctx, "acme", "widgets", sha.substr(1));
         if (!r) return Fail(r.error());
         return {};
       }},
      {"pull number",
       [&]() -> Status {
         auto r = client->GetPullRequest(ctx, "acme", "widgets", 0);
         if (!r) return Fail(r.error());
         return {};
       }},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st.has_value()) << c.name;
    // One error type for all the refusals lets callers tell a bad argument from an answer by
    // GitHub.
    EXPECT_TRUE(st.error().Is(ErrInvalidURLValue())) << c.name << ": " << st.error().Message();
  }
  EXPECT_EQ(fake.TotalCalls(), 0u);
}

TEST(EscapeTest, Segments) {
  EXPECT_EQ(EscapeSegment("aZ09-._~"), "aZ09-._~");
  // Even "/" is encoded, since a segment must not be able to start another one; SafePath splits at
  // slashes first and so keeps them.
  EXPECT_EQ(EscapeSegment("a b/c?d#e%f&g=h+i:j@k"), "a%20b%2Fc%3Fd%23e%25f%26g%3Dh%2Bi%3Aj%40k");
  EXPECT_EQ(*SafePath("p", "a b/c"), "a%20b/c");
  // Upper-case hex digits are accepted; "g" has the right length but is not a hex digit.
  EXPECT_TRUE(SafeSHA("s", std::string(40, 'F')).has_value());
  EXPECT_FALSE(SafeSHA("s", std::string(40, 'g')).has_value());
}

// ---- what error texts may carry ------------------------------------------------------

TEST_F(ClientTest, ErrorTextsCarryStepStatusAndMessageButNoCredentials) {
  fake.Install(kRepo);
  fake.SeedBranch(kRepo, "main", {{"a", "b"}});
  ClientOptions o = Options();
  o.limits.stall_timeout = 200ms;
  auto app = App(o);
  std::vector<Error> errors;
  // Generic, because the calls return different value types; only the error is kept. The order of
  // the calls fixes the indexes used below.
  auto collect = [&](auto r) {
    ASSERT_FALSE(r.has_value());
    errors.push_back(r.error());
  };

  auto client = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));
  collect(client->GetBranchRef(ctx, "acme", "widgets", "missing"));
  fake.InjectFaultNext(Route::GetCommit, {.status = 500, .body = R"({"message":"Server Error"})"});
  collect(client->GetCommit(ctx, "acme", "widgets", std::string(40, 'a')));
  fake.InjectFaultNext(Route::GetTree, {.delay = 5s});
  collect(client->GetTree(ctx, "acme", "widgets", std::string(40, 'a')));
  // A new client has no token yet, so its first read starts the exchange that the fault refuses.
  // The older client would have reused its token and missed the fault.
  auto fresh = app->NewInstallationClient(client->InstallationID());
  fake.InjectFaultNext(Route::CreateInstallationToken, {.status = 401, .body = R"({"message":"Bad credentials"})"});
  collect(fresh->GetBranchRef(ctx, "acme", "widgets", "main"));

  EXPECT_EQ(errors[0].Message(), "GET /repos/acme/widgets/git/ref/heads/missing: 404 Not Found");
  EXPECT_EQ(errors[1].Message(), "GET /repos/acme/widgets/git/commits/" + std::string(40, 'a') + ": 500 Server Error");
  EXPECT_EQ(errors[2].Message(),
            "GET /repos/acme/widgets/git/trees/" + std::string(40, 'a') + ": no progress for 200ms");
  EXPECT_NE(errors[3].Message().find("401 Bad credentials"), std::string::npos);

  std::vector<std::string> secrets = fake.IssuedTokens();
  // The headers add the signed JWTs to the installation tokens, so both kinds of credential are
  // searched for.
  for (const auto& c : fake.Calls()) secrets.push_back(c.Header("authorization"));
  for (const auto& e : errors) {
    for (const auto& s : secrets) {
      // Strips the scheme, so that a token quoted without "Bearer " is found too.
      std::string bare = s.rfind("Bearer ", 0) == 0 ? s.substr(7) : s;
      EXPECT_EQ(e.Message().find(bare), std::string::npos) << e.Message();
    }
    EXPECT_EQ(e.Message().find("Bearer"), std::string::npos);
    EXPECT_EQ(e.Message().find("127.0.0.1"), std::string::npos) << "no base address either";
  }
}

TEST_F(ClientTest, ValidationDetailsReachTheText) {
  fake.Install(kRepo);
  fake.SeedBranch(kRepo, "main", {{"a", "b"}});
  fake.CommitFiles(kRepo, "feature", {{"a", "c"}});
  auto app = App();
  auto client = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));
  NewPullRequest pr{"t", "feature", "main", "", true};
  ASSERT_TRUE(client->CreatePullRequest(ctx, "acme", "widgets", pr).has_value());
  // Sending the same head and base again makes GitHub refuse with 422. The reason is in the errors
  // list of the answer, and the client adds it in brackets after the general message.
  auto again = client->CreatePullRequest(ctx, "acme", "widgets", pr);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsGitHubStatus(again.error(), 422));
  EXPECT_EQ(again.error().Message(),
            "POST /repos/acme/widgets/pulls: 422 Validation Failed [A pull request already exists for acme:feature.]");

  // An entry without a message reads as its resource, field and code.
  auto untitled = client->CreatePullRequest(ctx, "acme", "widgets", {"", "feature", "main", "", true});
  ASSERT_FALSE(untitled.has_value());
  const GitHubError* g = AsGitHubError(untitled.error());
  ASSERT_NE(g, nullptr);
  // The general message and the details are kept apart; only Message() joins them.
  EXPECT_EQ(g->GitHubMessage(), "Validation Failed");
  EXPECT_EQ(g->Details(), std::vector<std::string>{"PullRequest title missing_field"});
  EXPECT_EQ(untitled.error().Message(),
            "POST /repos/acme/widgets/pulls: 422 Validation Failed [PullRequest title missing_field]");
}

// ---- contents -------------------------------------------------------------------------

TEST_F(ClientTest, ContentsArriveInGitHubsWrappedBase64) {
  fake.Install(kRepo);
  std::string big(200, 'x');
  // The explicit length of 8 is needed because the literal contains a zero byte, at which append
  // would otherwise stop. Together with the 0xFF it makes the content unfit for handling as plain
  // text.
  big.append("\xFF\x00 tail\n", 8);
  std::string head = fake.SeedBranch(kRepo, "main", {{".github/corvane.yaml", big}, {".github/other", "o"}});
  auto app = App();
  auto client = app->NewInstallationClient(*app->GetRepositoryInstallationID(ctx, "acme", "widgets"));
  auto file = client->GetContents(ctx, "acme", "widgets", ".github/corvane.yaml", head);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_FALSE(file->is_directory);
  EXPECT_EQ(file->type, "file");
  EXPECT_EQ(file->encoding, "base64");
  EXPECT_EQ(file->sha, FakeGitHub::BlobSHA(big));
  EXPECT_EQ(file->content.back(), '\n');
  // GitHub breaks the Base64 after 60 characters. These 208 bytes encode to 280, giving four full
  // lines and one of 40, each ended by a newline that DecodeContent has to skip.
  EXPECT_EQ(file->content.find('\n'), 60u);
  EXPECT_EQ(*DecodeContent(*file), big);

  auto dir = client->GetContents(ctx, "acme", "widgets", ".github", head);
  ASSERT_TRUE(dir.has_value());
  // A path that names a directory is a success with the flag set, so callers must check
  // is_directory before they decode.
  EXPECT_TRUE(dir->is_directory);

  // Content with the encoding "none" has to fail instead of passing for an empty file.
  RepositoryContent none{false, "file", "none", "", "abc", "", ""};
  EXPECT_FALSE(DecodeContent(none).has_value());
  RepositoryContent bad{false, "file", "base64", "!!!!\n", "abc", "", ""};
  EXPECT_FALSE(DecodeContent(bad).has_value());
}

}  // namespace
}  // namespace gw::github::client_test
