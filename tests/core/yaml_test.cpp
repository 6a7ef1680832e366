// YAML as the gateway reads it, in its two uses: the content check of .yaml
// files and the decoding of the policy file. Every expected outcome in
// fixtures/yaml_documents.json was computed with Go's gopkg.in/yaml.v3 (see
// make_yaml_documents.py), except for nesting past the gateway's own limit.

#include "core/yaml.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/content_sanity.hpp"
#include "core/policy.hpp"

namespace gw::core {
namespace {

// One fixture entry. The two errors are independent, since a document may parse as YAML and still
// not decode as a policy. An unset error means success is expected, and policy is compared only
// when decoding should succeed.
struct DocumentCase {
  std::string name;
  std::string doc;
  // Takes precedence over both error fields: when set, the test expects kDepthError from either
  // use, whatever the fixture recorded.
  bool over_depth = false;
  std::optional<std::string> node_error;
  std::optional<std::string> policy_error;
  Policy policy;
};

// Throws when the file is missing, and at() throws on an absent key, so a damaged fixture fails
// the test instead of quietly checking less.
std::vector<DocumentCase> LoadCases() {
  std::ifstream in(std::string(GATEWAY_SOURCE_DIR) + "/tests/core/fixtures/yaml_documents.json");
  if (!in) throw std::runtime_error("yaml_documents.json not found");
  std::vector<DocumentCase> cases;
  for (const auto& e : nlohmann::json::parse(in)) {
    DocumentCase c;
    c.name = e.at("name").get<std::string>();
    c.doc = e.at("doc").get<std::string>();
    c.over_depth = e.value("over_depth", false);
    // Success is written in two ways in the fixture: node_error must be present and is null, while
    // policy_error is left out and a policy object takes its place.
    if (!e.at("node_error").is_null()) c.node_error = e.at("node_error").get<std::string>();
    if (e.contains("policy_error")) {
      c.policy_error = e.at("policy_error").get<std::string>();
    } else {
      const auto& p = e.at("policy");
      c.policy.mode = p.at("mode").get<std::string>();
      c.policy.allowed_paths = p.at("allowed_paths").get<std::vector<std::string>>();
      c.policy.blocked_paths = p.at("blocked_paths").get<std::vector<std::string>>();
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// The complete message from policy decoding and from ParseDocument; the content check puts its own
// prefix with the path in front. The number is part of the text, so a changed limit has to be
// changed here too.
const std::string kDepthError = "exceeded max depth of 1000";

TEST(YAMLDocuments, ContentCheckAndPolicyDecodingAgreeWithTheReference) {
  const auto cases = LoadCases();
  // Without a minimum, an empty or truncated fixture would let the loop below pass having checked
  // little or nothing.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content check.
    const Status content = ValidateContentSanity("cfg/doc.yaml", c.doc, "strict");
    const std::optional<std::string> node_error = c.over_depth ? kDepthError : c.node_error;
    if (node_error) {
      // An ASSERT because error() is read next and needs a failed result. It leaves the whole
      // test, so later cases do not run after a failure here.
      ASSERT_FALSE(content.has_value());
      EXPECT_TRUE(content.error().Is(ErrContentSanityRejectedInvalidYAML()));
      EXPECT_EQ(content.error().Message(),
                "content sanity rejected invalid yaml content: parse cfg/doc.yaml: " + *node_error);
    } else {
      // The streamed message is evaluated only when the expectation fails, which is exactly when
      // there is an error to read.
      EXPECT_TRUE(content.has_value()) << content.error().Message();
    }
    // A fast policy never looks at the YAML.
    EXPECT_TRUE(ValidateContentSanity("cfg/doc.yaml", c.doc, "fast").has_value());

    // The policy file.
    const Result<Policy> policy = DecodePolicyDocument(c.doc);
    const std::optional<std::string> policy_error = c.over_depth ? kDepthError : c.policy_error;
    if (policy_error) {
      ASSERT_FALSE(policy.has_value()) << policy->mode;
      EXPECT_EQ(policy.error().Message(), *policy_error);
    } else {
      ASSERT_TRUE(policy.has_value()) << policy.error().Message();
      EXPECT_EQ(*policy, c.policy);
    }
  }
}

// Far past the limit, a few MiB of nesting is refused at once in either use.
TEST(YAMLDocuments, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // Brackets are balanced, so depth is the only thing to object to: 2,000,000 levels against a
  // limit of 1000, in 4,000,000 bytes.
  const std::string deep = std::string(2'000'000, '[') + std::string(2'000'000, ']');
  EXPECT_EQ(DecodePolicyDocument(deep).error().Message(), kDepthError);
  EXPECT_EQ(yaml::ParseDocument("a: " + deep, yaml::kMaxNestingDepth).error().Message(), kDepthError);
}

TEST(YAMLDocuments, TreeShape) {
  auto doc = yaml::ParseDocument("a: &x [1, 'b']\nc: *x\n", yaml::kMaxNestingDepth);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const yaml::Node& root = doc->At(doc->root);
  ASSERT_EQ(root.kind, yaml::NodeKind::kDocument);
  ASSERT_EQ(root.content.size(), 1u);
  const yaml::Node& map = doc->At(root.content[0]);
  ASSERT_EQ(map.kind, yaml::NodeKind::kMapping);
  // A mapping keeps keys and values alternately in one flat list: 0 is a, 1 the sequence, 2 is c,
  // 3 the alias. Two pairs therefore give four entries.
  ASSERT_EQ(map.content.size(), 4u);
  const yaml::Node& seq = doc->At(map.content[1]);
  EXPECT_EQ(seq.tag, yaml::kSeqTag);
  ASSERT_EQ(seq.content.size(), 2u);
  // Plain 1 resolves to an integer, while the quotes around 'b' make it a string.
  EXPECT_EQ(doc->At(seq.content[0]).tag, yaml::kIntTag);
  EXPECT_EQ(doc->At(seq.content[1]).tag, yaml::kStrTag);
  const yaml::Node& alias = doc->At(map.content[3]);
  EXPECT_EQ(alias.kind, yaml::NodeKind::kAlias);
  // The alias holds the same index as the anchored sequence, so it refers to that node and is not
  // a copy of it.
  EXPECT_EQ(alias.alias, map.content[1]);
  // Lines count from 1; the alias stands after the single newline.
  EXPECT_EQ(alias.line, 2);
}

}  // namespace
}  // namespace gw::core
