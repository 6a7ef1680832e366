// The end-to-end fixtures' bodies, compiled once: every end-to-end test file
// instantiated the gateway's start-up, the HTTP client's calls and the JSON
// they build on its own, for seconds of each file's compile. The ordered-JSON
// and regex helpers are here for the same reason.

#include "end_to_end_fixture.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "template_repo_fixture.hpp"

namespace gw::gateway::e2e {

// Starts the gateway inside the test process against a fake GitHub, issues a runner key and sends
// submissions to it over loopback HTTP. SetUp seeds the fake and keeps the branch head in head_,
// StartGateway then fills port_, server_ and client_, and Intent and Submit build on those. The
// key can be issued only once the store is open, so it comes after the start. The fake and the
// temporary directory belong to the fixture, so repository, database and pepper outlast
// StopGateway and serve a second StartGateway. TemplateRepoTest takes the same road with files
// from the source tree and the App read from disk.
std::string InKeyOrder(const std::string& json_text) { return nlohmann::ordered_json::parse(json_text).dump(2); }

// The match may lie anywhere in text. Entry 0 of the match is the whole match, so a pattern
// without a group has size 1 and gives nullopt. A group that took no part, as in "a(b)?" on "ac",
// gives an empty string instead.
std::optional<std::string> FirstGroup(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern)) || m.size() < 2) return std::nullopt;
  return std::string(m[1]);
}

EndToEndTest::EndToEndTest() = default;
EndToEndTest::EndToEndTest(fakes::FakeGitHub::Options fake_options) : fake_(std::move(fake_options)) {}
EndToEndTest::~EndToEndTest() = default;

void EndToEndTest::SetUp() {
  fake_.Install(kRepo);
  head_ = fake_.SeedBranch(
      kRepo, "main",
      {{".github/corvane.yaml", std::string(kPolicyText)}, {"README.md", "hello\n"}, {"docs/guide.md", "guide\n"}});

  // A fatal assertion leaves only the function it stands in, so without this wrapper SetUp would
  // go on and dereference a null server_.
  ASSERT_NO_FATAL_FAILURE(StartGateway());

  // A runner key issued into the store, as the admin subcommand does, then
  // picked up by reloading the authorizer.
  auto token = CreateScopedSubmitAPIKey(ctx_, ApiKeyStateStoreFor(server_->store).get(), server_->authorizer->Pepper(),
                                        kRepo, {"main"}, "e2e");
  ASSERT_TRUE(token) << token.error().Message();
  token_ = *token;
  ASSERT_TRUE(server_->authorizer->Reload(ctx_));
}

void EndToEndTest::StartGateway() {
  // The port is only known to be free when it is picked, so a failed Start tries again with
  // another one. With server_ already set the loop does not run at all: a restart needs
  // StopGateway first.
  for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
    std::map<std::string, std::string> vars = {{"CORVANE_PREVIEW_MODE", "1"},
                                               {"CORVANE_STATE_DB_PATH", tmp_ / "data/state.db"},
                                               {"CORVANECTL_SECRET_PEPPER_FILE", tmp_ / "data/pepper"},
                                               {"CORVANE_HTTP_ADDR", "127.0.0.1:" + std::to_string(port_)},
                                               {"CORVANE_ALLOWED_REPOS", std::string(kRepo)}};
    for (const auto& [name, value] : extra_env_) vars[name] = value;  // extra_env_ wins
    // Every App adapter built from configuration talks to the fake.
    PrepareServerOptions options;
    options.github.api_base = fake_.BaseURL();
    options.dashboard_now = dashboard_now_;
    auto p = PrepareServer(ctx_, Env::FromMap(std::move(vars)), options);
    ASSERT_TRUE(p) << p.error().Message();
    if (auto st = p->server->Start(); !st) {  // the port was taken meanwhile
      // The next attempt opens the same database file under tmp_, so this store is closed before
      // it.
      p->store->Close();
      continue;
    }
    server_ = std::make_unique<PreparedServer>(std::move(*p));
  }
  ASSERT_TRUE(server_) << "no free port";
  ASSERT_EQ(server_->server->Port(), port_);
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_read_timeout(30, 0);
  // With an App from the configuration the step from 503 to 200 below does not apply.
  if (!preset_app_) return;

  // Still unconfigured: health says so over HTTP.
  auto health = client_->Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);

  github::ClientOptions o;
  o.api_base = fake_.BaseURL();
  // app_limits_ reaches only this adapter, so it has no effect when preset_app_ is false.
  o.limits = app_limits_;
  auto app = github::NewGitHubAppAdapter(fake_.AppID(), fakes::SharedTestKeys().private_pkcs1_pem, o);
  ASSERT_TRUE(app) << app.error().Message();
  server_->github->Set(*app);
  health = client_->Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

// The server goes before the store its requests use. Resetting server_ makes a second call
// harmless, which matters because TearDown calls this again after a test that stopped the gateway
// itself, and also after a start that failed.
void EndToEndTest::StopGateway() {
  client_.reset();
  if (server_) {
    server_->server->Close();
    server_->store->Close();
    server_.reset();
  }
}

Json EndToEndTest::Intent(std::string path, const std::string& payload, const std::string& snapshot) const {
  return Json{{"operation", "write"},
              {"target_repo", std::string(kRepo)},
              {"target_branch", "main"},
              {"snapshot_hash", snapshot.empty() ? head_ : snapshot},
              {"file_path", std::move(path)},
              {"source_state", "absent"},
              {"payload", gocompat::EncodeBase64Std(payload)},
              {"agent_message", "add a page"}};
}

Answer EndToEndTest::Submit(const Json& intent, std::string authorization, const std::string& idempotency_key) {
  httplib::Headers headers;
  // The marker stands for token_, which is not known until SetUp has run. An empty string sends no
  // Authorization header.
  if (authorization == "<token>") authorization = "Bearer " + token_;
  if (!authorization.empty()) headers.emplace("Authorization", authorization);
  if (!idempotency_key.empty()) headers.emplace("X-Idempotency-Key", idempotency_key);
  auto res = client_->Post("/api/v1/submit", headers, intent.dump(), "application/json");
  Answer a;
  // Without a response the status stays 0 and body stays null. Calling value() on a null body
  // throws, so tests assert the status before they read fields.
  if (!res) {
    ADD_FAILURE() << "submit failed: " << httplib::to_string(res.error());
    return a;
  }
  a.status = res->status;
  a.raw = res->body;
  a.retry_after = res->get_header_value("Retry-After");
  // With exceptions off, a body that is not JSON comes back as a discarded value and is reported
  // below with its text.
  a.body = Json::parse(res->body, nullptr, false);
  EXPECT_FALSE(a.body.is_discarded()) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
  return a;
}

// Check runs and token exchanges are left out on purpose, since a refused submission may cause
// both.
size_t EndToEndTest::Writes() const {
  return fake_.CallCount(fakes::Route::CreateBlob) + fake_.CallCount(fakes::Route::CreateTree) +
         fake_.CallCount(fakes::Route::CreateCommit) + fake_.CallCount(fakes::Route::CreateRef) +
         fake_.CallCount(fakes::Route::UpdateRef) + fake_.CallCount(fakes::Route::CreatePull) +
         fake_.CallCount(fakes::Route::UpdatePull);
}

std::filesystem::path SourcePath(const std::string& relative) {
  return std::filesystem::path(GATEWAY_SOURCE_DIR) / relative;
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as an empty string.
std::string ReadSourceFile(const std::string& relative) {
  std::ifstream f(SourcePath(relative), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

fakes::FakeGitHub::Files TemplateFiles() {
  fakes::FakeGitHub::Files files;
  const auto root = SourcePath("docs/public/test-repo-template");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // Keys are relative to the template root with forward slashes, the form of a repository path
    // on any platform.
    files[std::filesystem::relative(entry.path(), root).generic_string()] = s.str();
  }
  return files;
}

void TemplateRepoTest::SetUp() {
  // StartGateway lets extra_env_ override its own defaults, so this replaces kRepo; emplace leaves
  // a value that is already there alone.
  extra_env_.emplace("CORVANE_ALLOWED_REPOS", std::string(kTemplateRepo));  // a test may set its own
  fake_.Install(kTemplateRepo);
  auto files = TemplateFiles();
  ASSERT_TRUE(files.count(".github/corvane.yaml")) << "the template has no policy file";
  seed_ = fake_.SeedBranch(kTemplateRepo, "main", files, "Velmora test repository");
  // The second commit makes head_ differ from seed_, so main has a history of more than one
  // commit.
  head_ = fake_.CommitFiles(kTemplateRepo, "main", {{"CHANGELOG.md", std::string("Started.\n")}}, "Changelog");

  // The App as the dashboard's setup leaves it in the data directory, so that
  // start-up, health and the dashboard's readiness all see it.
  testing::WriteFileText(tmp_ / "data/github-app-config.json",
                         "{\"app_id\": " + std::to_string(fake_.AppID()) + ", \"source\": \"manifest\"}\n", 0600);
  testing::WriteFileText(tmp_ / "data/github-app.pem", fakes::SharedTestKeys().private_pkcs1_pem, 0600);
  preset_app_ = false;
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  auto token = CreateScopedSubmitAPIKey(ctx_, ApiKeyStateStoreFor(server_->store).get(), server_->authorizer->Pepper(),
                                        kTemplateRepo, {"main"}, "docs");
  ASSERT_TRUE(token) << token.error().Message();
  token_ = *token;
  ASSERT_TRUE(server_->authorizer->Reload(ctx_));
}

}  // namespace gw::gateway::e2e
