// The gateway as start-up wires it, with its GitHub adapter pointed at a fake
// GitHub's address: a separate process that the crash-safety test and the soak
// benchmark can kill and start again on the same data directory.
//
// The configuration is the executable's own environment, plus
//   GW_TEST_GITHUB_URL       the fake GitHub's API base
//   GW_TEST_GITHUB_APP_ID    the App id the fake expects
//   GW_TEST_GITHUB_KEY_FILE  the App's private key (PEM)
// Once it serves it prints "ready <port>" on standard output, then serves until
// killed (or until standard input ends, so it never outlives its parent).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "gateway/github_adapters.hpp"
#include "gateway/server.hpp"
#include "github/adapter.hpp"
#include "store/store.hpp"

int main() {
  using namespace gw;
  auto env = gateway::Env::System();
  auto fail = [](const std::string& what) {
    std::fprintf(stderr, "gateway_test_child: %s\n", what.c_str());
    return 1;
  };
  std::ifstream key_file(env.Trimmed("GW_TEST_GITHUB_KEY_FILE"));
  std::stringstream key;
  key << key_file.rdbuf();
  if (!key_file) return fail("cannot read GW_TEST_GITHUB_KEY_FILE");

  auto p = gateway::PrepareServer(Context::Background(), env);
  if (!p) return fail("prepare: " + p.error().Message());
  github::ClientOptions o;
  o.api_base = env.Trimmed("GW_TEST_GITHUB_URL");
  auto app = github::NewGitHubAppAdapter(std::strtoll(env.Trimmed("GW_TEST_GITHUB_APP_ID").c_str(), nullptr, 10),
                                         key.str(), o);
  if (!app) return fail("adapter: " + app.error().Message());
  p->github->Set(*app);
  if (auto st = p->server->Start(); !st) return fail("start: " + st.error().Message());
  std::printf("ready %u\n", static_cast<unsigned>(p->server->Port()));
  std::fflush(stdout);

  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  p->server->Close();
  p->store->Close();
  return 0;
}
