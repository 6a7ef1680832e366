// Parsing a single write whose payload fills most of the 5 MiB body limit, next to
// a plain JSON parse of the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "core/validator.hpp"

namespace {

const std::string& LargeWriteBody() {
  static const std::string body = [] {
    std::mt19937_64 rng(42);
    std::string bytes(3'900'000, '\0');  // about 3.72 MiB, 5.2 MB as Base64
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    std::string b;
    b += "{\"target_repo\":\"acme/widgets\",\"operation\":\"write\",\"target_branch\":\"main\",";
    b += "\"snapshot_hash\":\"0123456789abcdef0123456789abcdef01234567\",\"file_path\":\"assets/blob.bin\",";
    b += "\"source_state\":\"absent\",\"agent_message\":\"regenerate the asset\",\"payload\":\"";
    b += gw::gocompat::EncodeBase64Std(bytes);
    b += "\"}";
    return b;
  }();
  return body;
}

void BM_ParseAndValidateLargeWrite(benchmark::State& state) {
  const std::string& body = LargeWriteBody();
  for (auto _ : state) {
    auto intent = gw::core::ParseAndValidate(body);
    if (!intent) state.SkipWithError(intent.error().Message().c_str());
    benchmark::DoNotOptimize(intent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_ParseAndValidateLargeWrite)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseLargeWrite(benchmark::State& state) {
  const std::string& body = LargeWriteBody();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_NlohmannParseLargeWrite)->Unit(benchmark::kMillisecond);

// The gateway's own reader alone, to show where the time of the full parse goes.
void BM_JsonReaderLargeWrite(benchmark::State& state) {
  const std::string& body = LargeWriteBody();
  for (auto _ : state) {
    auto doc = gw::json::ParseFirst(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_JsonReaderLargeWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
