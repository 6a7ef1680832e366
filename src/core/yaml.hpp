#pragma once
// YAML documents as Go's gopkg.in/yaml.v3 reads them, on libyaml (the C parser
// whose rules that library follows): the first document of a stream as a node
// tree, with that library's error texts ("yaml: line 3: found unexpected end of
// stream"). The tree is flat and built without recursion, so no input can
// exhaust the stack; nesting deeper than the caller's limit is refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace gw::core::yaml {

enum class NodeKind { kDocument, kSequence, kMapping, kScalar, kAlias };

// How a scalar was written; quoted and block scalars are always text.
enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

inline constexpr std::string_view kNullTag = "!!null";
inline constexpr std::string_view kBoolTag = "!!bool";
inline constexpr std::string_view kStrTag = "!!str";
inline constexpr std::string_view kIntTag = "!!int";
inline constexpr std::string_view kFloatTag = "!!float";
inline constexpr std::string_view kTimestampTag = "!!timestamp";
inline constexpr std::string_view kSeqTag = "!!seq";
inline constexpr std::string_view kMapTag = "!!map";
inline constexpr std::string_view kBinaryTag = "!!binary";
inline constexpr std::string_view kMergeTag = "!!merge";

// The deepest nesting of collections read; deeper documents are refused.
inline constexpr int kMaxNestingDepth = 1000;

using NodeID = int32_t;
inline constexpr NodeID kNoNode = -1;

struct Node {
  NodeKind kind = NodeKind::kScalar;
  // Short form ("!!str", "!local"): the explicit tag, else the default of the kind
  // (a plain scalar's tag is the type its text resolves to).
  std::string tag;
  bool explicit_tag = false;
  std::string value;  // scalar text; the anchor name for an alias
  ScalarStyle style = ScalarStyle::kPlain;
  int line = 0;                 // 1-based
  NodeID alias = kNoNode;       // what an alias refers to
  std::vector<NodeID> content;  // sequence items; mapping keys and values in turn
};

struct Document {
  std::vector<Node> nodes;
  NodeID root = kNoNode;  // the document node; kNoNode for a stream without one
  const Node& At(NodeID id) const { return nodes[static_cast<size_t>(id)]; }
};

// The first document of text, parsed like yaml.v3's Unmarshal into a yaml.Node:
// parser errors and unknown anchors fail with that library's texts ("yaml: ...");
// more than max_depth nested collections fail with "exceeded max depth of N".
Result<Document> ParseDocument(std::string_view text, int max_depth);
// The same reading without keeping the tree: no error means the document parses.
Status CheckDocument(std::string_view text, int max_depth);

// The type a plain scalar's text resolves to ("!!null", "!!bool", "!!int",
// "!!float", "!!timestamp", "!!merge" or "!!str"); timestamps only when asked.
std::string_view ResolvePlainTag(std::string_view text, bool try_timestamp = true);
// "tag:yaml.org,2002:x" as "!!x"; anything else unchanged.
std::string ShortTag(std::string_view tag);

}  // namespace gw::core::yaml
