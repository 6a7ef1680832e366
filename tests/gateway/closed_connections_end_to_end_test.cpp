// Every road of a submission through the whole gateway against a GitHub that
// ends its kept-alive connections under the client's requests, as servers do at
// their idle and request limits: a request that went out on a connection that
// died before any byte of its answer goes again on a new one when a repeat is
// harmless, and no submission fails for it.

#include <gtest/gtest.h>

#include <string>

#include "core/gocompat.hpp"
#include "end_to_end_fixture.hpp"

namespace gw::gateway::closed_connections_end_to_end_test {
namespace {

using e2e::Answer;
using e2e::kRepo;
using fakes::Route;
using Json = nlohmann::json;

fakes::FakeGitHub::Options KeptConnections(size_t close_after_requests) {
  fakes::FakeGitHub::Options o;
  o.keep_alive = true;
  o.close_after_requests = close_after_requests;
  return o;
}

class ClosedConnectionsFixture : public e2e::EndToEndTest {
 protected:
  explicit ClosedConnectionsFixture(size_t close_after_requests) : EndToEndTest(KeptConnections(close_after_requests)) {
    extra_env_["ENABLE_WRITE_SET_MATERIALIZATION"] = "true";
  }

  Json WriteSet(const std::string& path) const {
    return Json{
        {"operation", "write_set"},
        {"target_repo", std::string(kRepo)},
        {"target_branch", "main"},
        {"snapshot_hash", head_},
        {"changes",
         Json::array(
             {{{"file_path", path}, {"source_state", "absent"}, {"payload", gocompat::EncodeBase64Std("# Set\n")}}})},
        {"agent_message", "first pass"}};
  }

  Json FollowUp(int64_t pr, const std::string& expected_head, const std::string& path) const {
    return Json{{"operation", "update_gateway_pr_write_set"},
                {"target_repo", std::string(kRepo)},
                {"parent_pr_number", pr},
                {"expected_parent_head_commit", expected_head},
                {"changes", Json::array({{{"file_path", path},
                                          {"source_state", "absent"},
                                          {"payload", gocompat::EncodeBase64Std("# Follow-up\n")}}})},
                {"agent_message", "second pass"}};
  }

  // A single write, a write set and a follow-up on its pull request, each
  // admitted with one pull request per requested effect.
  void SubmitEveryRoad() {
    Answer single = Submit(Intent("docs/single.md", "# Single\n"));
    ASSERT_EQ(single.status, 200) << single.raw;
    EXPECT_EQ(single.body.value("decision", ""), "Admitted") << single.raw;
    EXPECT_EQ(single.body.value("request_status", ""), "admitted") << single.raw;

    Answer set = Submit(WriteSet("docs/set.md"));
    ASSERT_EQ(set.status, 200) << set.raw;
    EXPECT_EQ(set.body.value("decision", ""), "Admitted") << set.raw;
    const int64_t pr = set.body.value("pull_request_number", int64_t{0});
    ASSERT_GT(pr, 0) << set.raw;

    Answer follow = Submit(FollowUp(pr, set.body.value("head_sha", ""), "docs/follow.md"));
    ASSERT_EQ(follow.status, 200) << follow.raw;
    EXPECT_EQ(follow.body.value("request_status", ""), "followup_completed") << follow.raw;

    EXPECT_EQ(fake_.Pulls(kRepo).size(), 2u);
    auto pull = fake_.Pull(kRepo, pr);
    ASSERT_TRUE(pull.has_value());
    EXPECT_EQ(fake_.FileAt(kRepo, pull->head_sha, "docs/follow.md"), "# Follow-up\n");
  }
};

// Every connection is ended under the request after its first few.
class ClosedAfterRequestsTest : public ClosedConnectionsFixture, public ::testing::WithParamInterface<size_t> {
 protected:
  ClosedAfterRequestsTest() : ClosedConnectionsFixture(GetParam()) {}
};

TEST_P(ClosedAfterRequestsTest, NoSubmissionFailsOnAnyRoad) {
  const size_t before = fake_.AcceptedConnections();
  ASSERT_NO_FATAL_FAILURE(SubmitEveryRoad());
  // The roads' calls needed new connections: the fake did end the kept ones.
  EXPECT_GT(fake_.AcceptedConnections() - before, fake_.TotalCalls() / (GetParam() + 1));
}

INSTANTIATE_TEST_SUITE_P(Requests, ClosedAfterRequestsTest, ::testing::Values(size_t{1}, size_t{2}, size_t{5}));

// A creation GitHub made whose connection then closed with no byte of an answer:
// its repeat finds the name taken and looks it up, as after a lost answer, and
// a ref moved or a body set again changes nothing.
class AnswerLostOnAKeptConnectionTest : public ClosedConnectionsFixture {
 protected:
  AnswerLostOnAKeptConnectionTest() : ClosedConnectionsFixture(0) {}
};

TEST_F(AnswerLostOnAKeptConnectionTest, RepeatedCreationsAreLookedUp) {
  fakes::Fault lost;
  lost.after_effect = true;
  lost.close = true;
  // Each road's first call of those routes is cut, the repeat answered.
  for (Route route : {Route::CreateRef, Route::CreatePull}) {
    fake_.InjectFault(route, 1, lost);  // the single write
    fake_.InjectFault(route, 3, lost);  // the write set (its repeats are the second calls)
  }
  for (Route route : {Route::UpdateRef, Route::UpdatePull}) fake_.InjectFault(route, 1, lost);

  ASSERT_NO_FATAL_FAILURE(SubmitEveryRoad());
  EXPECT_EQ(fake_.CallCount(Route::CreateRef), 4u);
  EXPECT_EQ(fake_.CallCount(Route::CreatePull), 4u);
  EXPECT_EQ(fake_.Branches(kRepo).size(), 3u);  // main and one per write
}

}  // namespace
}  // namespace gw::gateway::closed_connections_end_to_end_test
