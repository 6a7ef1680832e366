// One submission over real HTTP through the whole gateway, wired as start-up
// wires it, against the fake GitHub: the key check, the policy file read from
// the repository, drift, materialization, the stored record and the check run.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/outcome_enums.hpp"
#include "end_to_end_fixture.hpp"
#include "evidence/render.hpp"

namespace gw::gateway::end_to_end_test {
namespace {

using e2e::Answer;
using e2e::EndToEndTest;
using e2e::kPolicyText;
using e2e::kRepo;
using Json = nlohmann::json;

// Sends submissions through the running gateway and compares the HTTP answer with what the fake
// GitHub holds afterwards and, where it matters, with the stored record. The fixture gives each
// test its own fake, database and gateway, and head_ is the snapshot a submission names unless the
// test passes another. Repeats are judged by taking Writes() before the second submission and
// expecting the same number after it. Refusals are judged by the stage they name and by the
// absence of writes, or of any GitHub call where the key check should have stopped them. The
// restart test relies on fake and temporary directory outlasting the gateway.
TEST_F(EndToEndTest, AdmittedWriteReachesGitHubAndRepeatsFromItsRecord) {
  const std::string payload = "# New page\n\nwritten by an agent\n";
  Answer first = Submit(Intent("docs/new.md", payload));
  ASSERT_EQ(first.status, 200) << first.raw;
  const Json& ev = first.body;
  EXPECT_EQ(ev.value("decision", ""), "Admitted");
  EXPECT_EQ(ev.value("request_status", ""), "admitted");
  EXPECT_EQ(ev.value("required_next_action", ""), "review_pull_request");
  EXPECT_EQ(ev.value("base_sha", ""), head_);
  EXPECT_EQ(ev.value("target_branch", ""), "main");
  // The hash is taken over the policy text exactly as committed, so a change of whitespace alone
  // would alter it.
  EXPECT_EQ(ev.value("policy_hash", ""), core::SHA256Hex(kPolicyText));
  EXPECT_TRUE(ev.value("fresh_drift_check_performed", false));
  // Lengths are enough here: 64 characters are a 256-bit hash in hex. The 32-character intent_id
  // is what a submission without a caller's key gets; with a key, the next test shows the key
  // itself in that field.
  EXPECT_EQ(ev.value("integrity_hash", "").size(), 64u);
  EXPECT_EQ(ev.value("requested_effect_hash", "").size(), 64u);
  EXPECT_EQ(ev.value("intent_id", "").size(), 32u);
  EXPECT_FALSE(ev.contains("reject_stage"));

  // The branch, its one commit with the payload on top of the snapshot.
  const std::string branch = ev.value("created_branch", "");
  // rfind with position 0 matches only at the start, so this is a prefix test.
  ASSERT_EQ(branch.rfind("velmora/", 0), 0u) << branch;
  auto branches = fake_.Branches(kRepo);
  // The seeded main and the branch just created.
  EXPECT_EQ(branches.size(), 2u);
  auto branch_head = fake_.BranchHead(kRepo, branch);
  ASSERT_TRUE(branch_head);
  EXPECT_EQ(ev.value("head_sha", ""), *branch_head);
  auto commit = fake_.Commit(kRepo, *branch_head);
  ASSERT_TRUE(commit);
  // A single parent equal to the snapshot means the branch adds exactly one commit to what the
  // agent read.
  EXPECT_EQ(commit->parents, std::vector<std::string>{head_});
  EXPECT_EQ(fake_.FileAt(kRepo, *branch_head, "docs/new.md"), payload);
  // A file the submission did not name is still there, so the new tree extends the old one and
  // does not replace it.
  EXPECT_EQ(fake_.FileAt(kRepo, *branch_head, "docs/guide.md"), "guide\n");
  EXPECT_EQ(fake_.BranchHead(kRepo, "main"), head_);  // never merged

  // The pull request, whose body carries the guard-result block.
  auto pulls = fake_.Pulls(kRepo);
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(ev.value("pull_request_number", int64_t{0}), pulls[0].number);
  EXPECT_EQ(ev.value("pr_url", ""), pulls[0].html_url);
  EXPECT_EQ(pulls[0].head_ref, branch);
  EXPECT_EQ(pulls[0].base_ref, "main");
  EXPECT_EQ(pulls[0].state, "open");
  const std::string& body = pulls[0].body;
  auto start = body.find(evidence::kPRBodyStartMarker);
  auto end = body.find(evidence::kPRBodyEndMarker);
  ASSERT_NE(start, std::string::npos) << body;
  ASSERT_NE(end, std::string::npos) << body;
  EXPECT_LT(start, end);
  auto guard = body.find(evidence::kGuardResultHeading);
  // A missing heading gives npos, the largest value, which fails the comparison with end. One
  // condition therefore covers both presence and position.
  EXPECT_TRUE(guard > start && guard < end) << body;

  // The verdict as a completed check run on the new commit.
  auto runs = fake_.CheckRuns(kRepo);
  // Read without waiting, so the check run has to be on GitHub by the time the answer reaches the
  // client.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].name, "Velmora Admission");
  EXPECT_EQ(runs[0].head_sha, *branch_head);
  EXPECT_EQ(runs[0].status, "completed");
  EXPECT_NE(runs[0].output_summary.find(evidence::kGuardResultHeading), std::string::npos);

  // The same submission again: answered from its record, nothing new written.
  size_t writes = Writes();
  Answer again = Submit(Intent("docs/new.md", payload));
  ASSERT_EQ(again.status, 200) << again.raw;
  // decision describes this answer, while request_status keeps the outcome of the original
  // submission; hence Reused beside admitted.
  EXPECT_EQ(again.body.value("decision", ""), "Reused");
  EXPECT_EQ(again.body.value("replay_status", ""), "reused");
  EXPECT_EQ(again.body.value("request_status", ""), "admitted");
  EXPECT_TRUE(again.body.value("reused_existing_pr", false));
  EXPECT_EQ(again.body.value("intent_id", ""), ev.value("intent_id", ""));
  EXPECT_EQ(again.body.value("created_branch", ""), branch);
  EXPECT_EQ(again.body.value("head_sha", ""), *branch_head);
  EXPECT_EQ(again.body.value("pull_request_number", int64_t{0}), pulls[0].number);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(fake_.Branches(kRepo), branches);
  // The branch list alone might not show a commit added to the existing branch, so its head is
  // compared as well.
  EXPECT_EQ(fake_.BranchHead(kRepo, branch), branch_head);
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
}

TEST_F(EndToEndTest, CallerIdempotencyKeyIsEchoedAndReplayed) {
  Answer first = Submit(Intent("docs/keyed.md", "keyed\n"), "<token>", "run-7.step_1");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body.value("decision", ""), "Admitted");
  // The caller's key serves as both request_id and intent_id.
  EXPECT_EQ(first.body.value("request_id", ""), "run-7.step_1");
  EXPECT_EQ(first.body.value("intent_id", ""), "run-7.step_1");
  size_t writes = Writes();
  Answer again = Submit(Intent("docs/keyed.md", "keyed\n"), "<token>", "run-7.step_1");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.value("decision", ""), "Reused");
  EXPECT_EQ(Writes(), writes);
  // The key bound to another change is refused, not replayed.
  Answer other = Submit(Intent("docs/other.md", "other\n"), "<token>", "run-7.step_1");
  // A replay here would hand the caller the pull request for docs/keyed.md as the answer to a
  // change of docs/other.md.
  EXPECT_EQ(other.status, 409) << other.raw;
  EXPECT_EQ(other.body.value("reject_stage", ""), "idempotency");
  EXPECT_EQ(Writes(), writes);
}

// The client goes away right after GitHub made the pull request (its answer stalls
// beyond the client's patience). The request's context ends, but what was started
// on GitHub is finished, stored and published; the same submission again is
// answered from that record without a second GitHub write.
TEST_F(EndToEndTest, AClientGoneAfterThePullRequestStillLeavesItsRecord) {
  // With after_effect the fake creates the pull request first and then holds its answer back for
  // 1000 ms. That is the window in which the client hangs up: the effect exists on GitHub, but the
  // gateway has not heard of it yet.
  fake_.InjectFaultNext(fakes::Route::CreatePull,
                        fakes::Fault{.delay = std::chrono::milliseconds(1000), .after_effect = true});
  {
    // Hangs up once the gateway has asked for the pull request, however long
    // a loaded machine takes to get there.
    httplib::Client impatient("127.0.0.1", port_);
    // As long as the longest wait below, so that it is stop(), not a timeout of its own, that
    // normally ends the call.
    impatient.set_read_timeout(60, 0);
    httplib::Headers headers{{"Authorization", "Bearer " + token_}, {"X-Idempotency-Key", "gone"}};
    // Post blocks until it is answered or cut off, so it runs on its own thread while the test
    // watches the fake.
    std::thread client([&] {
      auto res = impatient.Post("/api/v1/submit", headers, Intent("docs/gone.md", "gone\n").dump(), "application/json");
      EXPECT_FALSE(res);  // hung up while GitHub was still answering
    });
    // At most 2400 waits of 25 ms, 60 seconds in all; it ends as soon as the fake has seen the
    // call.
    for (int i = 0; i < 2400 && fake_.CallCount(fakes::Route::CreatePull) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_EQ(fake_.CallCount(fakes::Route::CreatePull), 1u);
    // Closing the socket from here makes the blocked Post return with an error. The join has to
    // follow before the block ends, because the thread uses impatient and headers by reference.
    impatient.stop();
    client.join();
  }
  std::optional<core::IdempotencyRecord> stored;
  // Nobody is left to receive an answer, so the store is polled, for up to 800 waits of 25 ms, or
  // 20 seconds. A lookup that fails ends the test at once; a lookup that finds nothing yet just
  // goes round again.
  for (int i = 0; i < 800 && !stored; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    auto found = server_->store->FindExisting(ctx_, "gone");
    ASSERT_TRUE(found) << found.error().Message();
    stored = *found;
  }
  ASSERT_TRUE(stored) << "the abandoned submission left no record";
  EXPECT_EQ(stored->status.Text(), "admitted");
  EXPECT_EQ(stored->evidence.decision, core::Decision::kAdmitted);
  // The record can be there before the check run is, so publication gets a wait of its own.
  // Running out of time is reported by the count below.
  for (int i = 0; i < 800 && fake_.CheckRuns(kRepo).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(fake_.CheckRuns(kRepo).size(), 1u);

  // Taken once record and check run are there, so that late work of the abandoned request is not
  // counted against the repeat.
  const size_t writes = Writes();
  Answer again = Submit(Intent("docs/gone.md", "gone\n"), "<token>", "gone");
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.value("decision", ""), "Reused");
  // The number comes from the stored record because the first client never received one.
  EXPECT_EQ(again.body.value("pull_request_number", int64_t{0}), stored->evidence.pull_request_number);
  EXPECT_EQ(Writes(), writes);
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
}

TEST_F(EndToEndTest, RecordsAndKeysOutliveARestart) {
  Answer first = Submit(Intent("docs/kept.md", "kept\n"));
  ASSERT_EQ(first.status, 200) << first.raw;
  size_t writes = Writes();
  // StopGateway clears server_, without which StartGateway would skip its loop. The new gateway
  // opens the same database and pepper under tmp_, usually on another port, and client_ is rebuilt
  // to match.
  ASSERT_NO_FATAL_FAILURE(StopGateway());
  ASSERT_NO_FATAL_FAILURE(StartGateway());
  // The key is in the first snapshot the new process loads; the record too.
  Answer again = Submit(Intent("docs/kept.md", "kept\n"));
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body.value("decision", ""), "Reused");
  EXPECT_EQ(again.body.value("pull_request_number", int64_t{0}), first.body.value("pull_request_number", int64_t{0}));
  EXPECT_EQ(Writes(), writes);
}

TEST_F(EndToEndTest, ConcurrentWritesEachGetTheirOwnPullRequest) {
  constexpr int kWriters = 8;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // moves its storage.
  std::vector<Answer> answers(kWriters);
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is copied because the loop goes on changing it. What is captured by reference outlives the
    // threads, which are joined below.
    writers.emplace_back([&, i] {
      // One client per thread: a client is not shared between threads.
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(60, 0);
      Json intent = Intent("docs/page-" + std::to_string(i) + ".md", "page " + std::to_string(i) + "\n");
      auto res = c.Post("/api/v1/submit", {{"Authorization", "Bearer " + token_}}, intent.dump(), "application/json");
      // A call without a response leaves its element at status 0, which the assertion after the
      // join reports under its index.
      if (res) answers[i] = Answer{res->status, Json::parse(res->body, nullptr, false), res->body};
    });
  }
  for (auto& t : writers) t.join();
  std::set<int64_t> numbers;
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(answers[i].status, 200) << answers[i].raw;
    EXPECT_EQ(answers[i].body.value("decision", ""), "Admitted");
    std::string sha = answers[i].body.value("head_sha", "");
    // The file is read at the commit named in the same answer, so an answer mixed up between two
    // writers would show as wrong content.
    EXPECT_EQ(fake_.FileAt(kRepo, sha, "docs/page-" + std::to_string(i) + ".md"), "page " + std::to_string(i) + "\n");
    numbers.insert(answers[i].body.value("pull_request_number", int64_t{0}));
  }
  // The set drops duplicates, so eight entries mean eight different pull requests.
  EXPECT_EQ(numbers.size(), size_t{kWriters});
  EXPECT_EQ(fake_.Pulls(kRepo).size(), size_t{kWriters});
  EXPECT_EQ(fake_.CheckRuns(kRepo).size(), size_t{kWriters});
}

TEST_F(EndToEndTest, StaleSnapshotIsAConflict) {
  std::string moved = fake_.CommitFiles(kRepo, "main", {{"README.md", "moved on\n"}});
  // head_ still names the seed commit while main has moved past it. README.md is not the file
  // being written: the move of the branch alone makes the conflict.
  Answer a = Submit(Intent("docs/late.md", "late\n", head_));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Conflict");
  EXPECT_EQ(a.body.value("reject_stage", ""), "drift_revalidation");
  EXPECT_EQ(a.body.value("required_next_action", ""), "re_read_target_branch");
  EXPECT_EQ(a.body.value("request_status", ""), "conflict");
  EXPECT_TRUE(a.body.value("fresh_drift_check_performed", false));
  // The reason carries the new head, so the caller learns which commit to read again.
  EXPECT_NE(a.body.value("reason", "").find(moved), std::string::npos) << a.raw;
  EXPECT_EQ(Writes(), 0u);
  EXPECT_TRUE(fake_.Pulls(kRepo).empty());
  EXPECT_EQ(fake_.Branches(kRepo).size(), 1u);
  // The refusal is still published, on the snapshot it names.
  auto runs = fake_.CheckRuns(kRepo);
  ASSERT_EQ(runs.size(), 1u);
  // The check run goes on the snapshot the caller named, not on the commit main has moved to.
  EXPECT_EQ(runs[0].head_sha, head_);

  // Re-read at the new head, the same change goes through.
  Answer fresh = Submit(Intent("docs/late.md", "late\n", moved));
  EXPECT_EQ(fresh.status, 200) << fresh.raw;
  EXPECT_EQ(fresh.body.value("decision", ""), "Admitted");
}

TEST_F(EndToEndTest, PathOutsideTheRepositoryPolicyIsForbidden) {
  Answer a = Submit(Intent("src/main.c", "int main(void) { return 0; }\n"));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Blocked");
  EXPECT_EQ(a.body.value("reject_stage", ""), "policy_scope");
  EXPECT_EQ(a.body.value("reason", ""), "path not in allowlist: \"src/main.c\"");
  // The hash is given for a refusal too, showing which policy text decided it.
  EXPECT_EQ(a.body.value("policy_hash", ""), core::SHA256Hex(kPolicyText));
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(fake_.Branches(kRepo).size(), 1u);
  EXPECT_TRUE(fake_.Pulls(kRepo).empty());
}

TEST_F(EndToEndTest, AnAppNotInstalledIsTheOperatorsAndANewKeyGoesThroughOnceItIs) {
  fake_.Uninstall(kRepo);
  const Json intent = Intent("docs/new.md", "new\n");
  Answer a = Submit(intent, "<token>", "first-key");
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Blocked");
  EXPECT_EQ(a.body.value("reject_stage", ""), "policy_scope");
  EXPECT_EQ(a.body.value("reason", ""), "failed to load policy: github app is not installed on acme/widgets");
  EXPECT_EQ(a.body.value("required_next_action", ""), "stop_and_surface_to_operator");
  // The defaults in these two lines are the wrong answers, true here and false below, so a missing
  // field fails the test as well.
  EXPECT_FALSE(a.body.value("retryable", true));
  EXPECT_TRUE(a.body.value("human_intervention_required", false));
  EXPECT_EQ(Writes(), 0u);

  // GitHub's verdict is stored under its key; once the App is installed, the same
  // change under a new key goes through.
  fake_.Install(kRepo);
  // The installation is back, yet the first key still gets its stored refusal. That is why the
  // caller needs a new key and cannot simply repeat the old request.
  EXPECT_EQ(Submit(intent, "<token>", "first-key").body.value("reject_stage", ""), "policy_scope");
  Answer fixed = Submit(intent, "<token>", "second-key");
  EXPECT_EQ(fixed.status, 200) << fixed.raw;
  EXPECT_EQ(fixed.body.value("decision", ""), "Admitted");
  EXPECT_EQ(fake_.Pulls(kRepo).size(), 1u);
}

TEST_F(EndToEndTest, SubmissionsWithoutAUsableKeyAreRefusedBeforeGitHub) {
  // Changes just the last character and keeps the length: a final '0' becomes '1', anything else
  // becomes '0', so the result always differs from the issued token. The rest still matches, which
  // leaves the secret as the reason for the refusal.
  const std::string wrong_secret = token_.substr(0, token_.size() - 1) + (token_.back() == '0' ? "1" : "0");
  struct Case {
    std::string name;
    std::string authorization;
  } cases[] = {
      {"no header", ""},
      {"not bearer", "Basic " + gocompat::EncodeBase64Std("a:b")},
      {"unknown key", "Bearer cvn_live_0123456789abcdef_" + std::string(64, 'a')},
      {"wrong secret", "Bearer " + wrong_secret},
  };
  // Drops the calls made before the cases, so that the total at the end belongs to them.
  fake_.ClearCalls();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Submit(Intent("docs/new.md", "x\n"), c.authorization);
    EXPECT_EQ(a.status, 401) << a.raw;
    EXPECT_EQ(a.body.value("decision", ""), "Blocked");
  }
  // The total covers token exchanges and reads too: a bad key must not cost a single GitHub call.
  EXPECT_EQ(fake_.TotalCalls(), 0u);
}

TEST_F(EndToEndTest, KeyScopeIsEnforcedOverHTTP) {
  // The release branch gets the same policy, which would allow docs/new.md. The refusal below can
  // therefore come only from the key, issued for main alone.
  fake_.SeedBranch(kRepo, "release", {{".github/corvane.yaml", std::string(kPolicyText)}});
  Json intent = Intent("docs/new.md", "x\n");
  intent["target_branch"] = "release";
  fake_.ClearCalls();
  Answer a = Submit(intent);
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.value("decision", ""), "Blocked");
  // Scope is decided before the policy is fetched, so GitHub is not asked anything.
  EXPECT_EQ(fake_.TotalCalls(), 0u);
}

}  // namespace
}  // namespace gw::gateway::end_to_end_test
