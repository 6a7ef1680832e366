// Hashes of a write set of five files: the per-submission hashing cost of the
// write-set and follow-up pipelines.

#include <benchmark/benchmark.h>

#include <string>

#include "core/idempotency.hpp"
#include "core/policy.hpp"
#include "core/rejected_attempt.hpp"
#include "core/types.hpp"

namespace {

using namespace gw::core;

// Builds the shared input: five changes whose payloads each repeat one letter, 'a' to 'e',
// payload_bytes long. Files 0, 2 and 4 are "present" with a source hash; 1 and 3 are "absent" with
// an empty one.
StructuredIntent FiveFileWriteSet(size_t payload_bytes) {
  StructuredIntent i;
  i.target_repo = "octo/demo";
  i.target_branch = "feature/bench";
  i.snapshot_hash = "0123456789abcdef0123456789abcdef01234567";
  i.operation = IntentOperation(Operation::kWriteSet);
  i.agent_message = "benchmark write set <with> & escapes";
  // Deliberately unsorted paths, so a hash that orders the changes has real sorting to do.
  const char* paths[] = {"src/e.cc", "docs/a.md", "src/c.cc", "README.md", "src/b.cc"};
  for (int k = 0; k < 5; ++k) {
    std::string payload(payload_bytes, static_cast<char>('a' + k));
    i.changes.push_back(
        {paths[k], k % 2 ? "absent" : "present", k % 2 ? "" : "89abcdef0123456789abcdef0123456789abcdef", {payload}});
  }
  return i;
}

// Sets only the policy hash; every other field keeps its default.
Policy BenchPolicy() {
  Policy p;
  p.policy_hash = "5d41402abc4b2a76b9719d911017c592aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  return p;
}

// The intent is built before the loop, so only hashing is timed, and DoNotOptimize keeps the
// unused result from being optimized away.
void BM_WriteSetRequestedEffectHash(benchmark::State& state) {
  const auto intent = FiveFileWriteSet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(RequestedEffectHash(intent));
  // Throughput counts payload bytes alone, not paths or metadata: with Arg(1 << 10), 5 * 1024 =
  // 5120 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * 5 * state.range(0));
}

// Same input as the other write-set benchmarks, plus a policy, also built outside the timed loop.
void BM_WriteSetArtifactBindingHash(benchmark::State& state) {
  const auto intent = FiveFileWriteSet(static_cast<size_t>(state.range(0)));
  const auto policy = BenchPolicy();
  for (auto _ : state) benchmark::DoNotOptimize(ArtifactBindingHash(intent, policy));
  state.SetBytesProcessed(state.iterations() * 5 * state.range(0));
}

void BM_WriteSetIntentHash(benchmark::State& state) {
  const auto intent = FiveFileWriteSet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(IntentHash(intent));
  state.SetBytesProcessed(state.iterations() * 5 * state.range(0));
}

// Reshapes the write set into a follow-up before timing starts: the operation changes, the target
// branch is emptied, and a parent pull request number and expected head commit are filled in. The
// payloads stay the same, so its throughput can be compared with the other benchmarks at equal
// sizes.
void BM_FollowUpFingerprint(benchmark::State& state) {
  auto intent = FiveFileWriteSet(static_cast<size_t>(state.range(0)));
  intent.operation = IntentOperation(Operation::kUpdateGatewayPRWriteSet);
  intent.target_branch.clear();
  intent.parent_pr_number = 42;
  intent.expected_parent_head_commit = "fedcba9876543210fedcba9876543210fedcba98";
  for (auto _ : state) benchmark::DoNotOptimize(BuildFollowUpRejectedAttemptFingerprint("0123456789abcdef", intent));
  state.SetBytesProcessed(state.iterations() * 5 * state.range(0));
}

// 1 KiB and 64 KiB files; the 5 MiB body limit caps a real write set well above this.
BENCHMARK(BM_WriteSetRequestedEffectHash)->Arg(1 << 10)->Arg(64 << 10);
// The sizes are per file, so the larger run hashes 5 * 65536 = 327680 payload bytes per iteration.
BENCHMARK(BM_WriteSetArtifactBindingHash)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_WriteSetIntentHash)->Arg(1 << 10)->Arg(64 << 10);
BENCHMARK(BM_FollowUpFingerprint)->Arg(1 << 10)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
