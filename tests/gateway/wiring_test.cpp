// The optional capabilities that the admission service discovers at run time on
// the production store and the production GitHub adapter, built the way start-up
// builds them. A capability that goes missing is otherwise silent: the service
// falls back (no reuse, no activity event, no verification) and the tests on
// the in-memory ports still pass.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/server.hpp"
#include "gateway_fixtures.hpp"
#include "ports/ports.hpp"
#include "store/store.hpp"
#include "support/test_keys.hpp"

namespace gw::gateway::wiring_test {
namespace {

using testing::TempDir;
using testing::WriteFileText;

// One capability the production object must offer.
template <class Port>
struct Expected {
  std::string name;
  bool (*offered)(const std::shared_ptr<Port>&);
};

template <class C, class Port>
bool Offers(const std::shared_ptr<Port>& port) {
  return ports::Capability<C>(port) != nullptr;
}

// Every capability of the store port, in one place.
const std::vector<Expected<ports::IdempotencyStore>>& StoreCapabilities() {
  static const std::vector<Expected<ports::IdempotencyStore>> kList = {
      {"RequestedEffectLookup", Offers<ports::RequestedEffectLookup>},
      {"BegunAttemptLookup", Offers<ports::BegunAttemptLookup>},
      {"SingleWriteRecordsLookup", Offers<ports::SingleWriteRecordsLookup>},
      {"IntentMetadataRecorder", Offers<ports::IntentMetadataRecorder>},
      {"OpenPRContextLookup", Offers<ports::OpenPRContextLookup>},
      {"RejectedAttemptStore", Offers<ports::RejectedAttemptStore>},
      {"WriteSetStateLookup", Offers<ports::WriteSetStateLookup>},
      {"ParentWriteSetRecordLookup", Offers<ports::ParentWriteSetRecordLookup>},
      {"WriteSetMaterializationStore", Offers<ports::WriteSetMaterializationStore>},
      {"GatewayActivityRecorder", Offers<ports::GatewayActivityRecorder>},
  };
  return kList;
}

// Every capability of the writer port.
const std::vector<Expected<ports::TargetWriter>>& WriterCapabilities() {
  static const std::vector<Expected<ports::TargetWriter>> kList = {
      {"MaterializationVerifier", Offers<ports::MaterializationVerifier>},
      {"ParentPullRequestValidator", Offers<ports::ParentPullRequestValidator>},
  };
  return kList;
}

template <class Port>
void ExpectCapabilities(const std::string& what, const std::shared_ptr<Port>& port,
                        const std::vector<Expected<Port>>& list) {
  ASSERT_NE(port, nullptr) << what;
  for (const auto& c : list) {
    EXPECT_TRUE(c.offered(port)) << what << " no longer offers " << c.name;
  }
}

class WiringTest : public ::testing::Test {
 protected:
  // The default mode with a usable App key, so start-up builds the App adapter.
  Result<PreparedServer> Prepare() {
    WriteFileText(tmp_ / "app.pem", fakes::SharedTestKeys().private_pkcs1_pem);
    return PrepareServer(Context::Background(), Env::FromMap({{"GITHUB_APP_ID", "12"},
                                                              {"GITHUB_APP_PRIVATE_KEY_PATH", tmp_ / "app.pem"},
                                                              {"CORVANE_STATE_DB_PATH", tmp_ / "db/state.db"},
                                                              {"CORVANECTL_SECRET_PEPPER", "pepper"},
                                                              {"PORT", "18997"}}));
  }
  TempDir tmp_;
};

TEST_F(WiringTest, ProductionStoreOffersItsCapabilities) {
  auto p = Prepare();
  ASSERT_TRUE(p) << p.error().Message();
  ExpectCapabilities<ports::IdempotencyStore>("the SQLite store", p->store, StoreCapabilities());
  p->store->Close();
}

TEST_F(WiringTest, ProductionGitHubAdapterOffersItsCapabilities) {
  auto p = Prepare();
  ASSERT_TRUE(p) << p.error().Message();
  // The service is handed the holder; the calls land on the adapter behind it.
  ExpectCapabilities<ports::TargetWriter>("the reloadable adapter", p->github, WriterCapabilities());
  std::shared_ptr<ports::TargetWriter> adapter = p->github->Delegate();
  ASSERT_TRUE(p->github->CheckHealth(Context::Background())) << "start-up did not build the App adapter";
  ExpectCapabilities<ports::TargetWriter>("the GitHub App adapter", adapter, WriterCapabilities());
  p->store->Close();
}

}  // namespace
}  // namespace gw::gateway::wiring_test
