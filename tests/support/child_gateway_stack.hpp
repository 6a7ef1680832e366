#pragma once
// The gateway as a child process against a fake GitHub in this process, set up
// as the crash tests need it: the stacks' repository, its main branch carrying
// the policy file, a data directory with the App's key, and one runner key
// issued into the store before the first start. Start() starts the gateway, and
// starts it again on the same data directory after a kill.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_gateway.hpp"
#include "support/fake_github.hpp"
#include "support/stack_repo.hpp"
#include "support/temp_dir.hpp"

struct sqlite3;

namespace gw::fakes {

class ChildGatewayStack {
 public:
  struct Options {
    FakeGitHub::Options fake;
    std::string pepper;
    std::vector<std::string> extra_env;  // "NAME=value"
    bool discard_stderr = false;
  };

  // build_dir holds gateway_test_child.
  ChildGatewayStack(const std::string& build_dir, Options options);
  ChildGatewayStack(const ChildGatewayStack&) = delete;
  ChildGatewayStack& operator=(const ChildGatewayStack&) = delete;

  // Empty once every piece is built; otherwise what failed (a test asserts on it).
  const std::string& SetUpError() const { return error_; }

  // The gateway on the data directory; its Port() is 0 when it did not start.
  ChildGateway Start() const { return ChildGateway(child, fake); }

  struct Answer {
    int status = 0;  // 0: no answer came
    nlohmann::json body;
    std::string raw;
  };
  // One submission under the runner key, with an idempotency key unless empty.
  Answer Submit(uint16_t port, const std::string& body, const std::string& key = "",
                std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  std::string DatabasePath() const { return tmp / "data/state.db"; }

  FakeGitHub fake;
  testing::TempDir tmp;
  std::string head;  // main's seeded head
  ChildGateway::Options child;
  std::string token;  // the runner key

 private:
  std::string error_;
};

// The gateway's state file opened straight, as a crash test reads it.
class StateFile {
 public:
  StateFile(const std::string& path, bool writable);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  bool Opened() const { return db_ != nullptr; }
  sqlite3* Handle() const { return db_; }
  // The first column of the first row as text ("" for NULL), "?" when the query fails.
  std::string Scalar(const char* sql) const;
  // Every row, each column as text ("" for NULL); a query that fails fails the test.
  std::vector<std::vector<std::string>> Rows(const char* sql) const;
  bool Exec(const char* sql) const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace gw::fakes
