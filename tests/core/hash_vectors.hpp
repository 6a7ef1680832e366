/*
 * Turns the JSON fixture into HashVector records, each pairing a fully built StructuredIntent with
 * the results expected for it. LoadHashVectors walks the "vectors" array and sends text fields
 * through FixtureText and payloads through FixturePayload. A missing file, a missing key or a bad
 * encoding throws, so a damaged fixture stops the calling test instead of thinning out its checks.
 */
#pragma once
// Loads tests/core/fixtures/hash_vectors.json (written by make_hash_vectors.py).

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/gocompat.hpp"
#include "core/types.hpp"

namespace gw::core::testing {

struct HashVector {
  std::string name;
  StructuredIntent intent;
  std::string policy_hash;
  std::string key_id;
  // Holds the complete JSON object of the vector, inputs included; tests look up the expected
  // hashes in it by key.
  nlohmann::json expected;
};

// Text is either a plain JSON string or an object such as {"hex": "ff"}. The second form carries
// bytes that are not valid UTF-8, which a JSON string cannot hold.
inline std::string FixtureText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  auto bytes = gocompat::HexDecode(v.at("hex").get<std::string>());
  if (!bytes) throw std::runtime_error("bad hex in fixture");
  return *bytes;
}

inline Payload FixturePayload(const nlohmann::json& v) {
  // null gives an empty-initialised Payload without decoding, while "" goes through the decoder
  // and is passed on as zero bytes.
  if (v.is_null()) return {};
  auto bytes = gocompat::DecodeBase64Strict(v.get<std::string>());
  if (!bytes) throw std::runtime_error("bad base64 in fixture");
  return {*bytes};
}

inline std::vector<HashVector> LoadHashVectors() {
  std::ifstream in(std::string(GATEWAY_SOURCE_DIR) + "/tests/core/fixtures/hash_vectors.json");
  if (!in) throw std::runtime_error("hash_vectors.json not found");
  nlohmann::json doc = nlohmann::json::parse(in);
  std::vector<HashVector> out;
  for (const auto& v : doc.at("vectors")) {
    const auto& i = v.at("intent");
    HashVector h;
    h.name = v.at("name").get<std::string>();
    h.intent.target_repo = FixtureText(i.at("target_repo"));
    h.intent.target_branch = FixtureText(i.at("target_branch"));
    h.intent.snapshot_hash = FixtureText(i.at("snapshot_hash"));
    h.intent.file_path = FixtureText(i.at("file_path"));
    h.intent.operation = IntentOperation(FixtureText(i.at("operation")));
    h.intent.agent_message = FixtureText(i.at("agent_message"));
    h.intent.parent_pr_number = i.at("parent_pr_number").get<int64_t>();
    h.intent.expected_parent_head_commit = FixtureText(i.at("expected_parent_head_commit"));
    h.intent.source_state = FixtureText(i.at("source_state"));
    h.intent.read_blob_sha = FixtureText(i.at("read_blob_sha"));
    h.intent.payload = FixturePayload(i.at("payload"));
    // Taken from the fixture and not computed here, because PayloadHash prefers a held value over
    // the bytes.
    h.intent.payload_hash = FixtureText(i.at("payload_hash"));
    for (const auto& c : i.at("changes")) {
      StructuredIntentChange ch;
      ch.file_path = FixtureText(c.at("file_path"));
      ch.source_state = FixtureText(c.at("source_state"));
      ch.read_blob_sha = FixtureText(c.at("read_blob_sha"));
      ch.payload = FixturePayload(c.at("payload"));
      h.intent.changes.push_back(std::move(ch));
    }
    h.policy_hash = v.at("policy_hash").get<std::string>();
    h.key_id = v.at("key_id").get<std::string>();
    h.expected = v;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace gw::core::testing
