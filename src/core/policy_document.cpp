// The policy file decoded into the policy record with the rules of Go's
// gopkg.in/yaml.v3 (non-strict Unmarshal into a struct): the same type errors,
// duplicate-key errors, null handling, aliases and merge keys, with the same
// texts, so a repository's policy file is read the same way wherever it is read.

#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/policy.hpp"
#include "core/yaml.hpp"

namespace gw::core {
namespace {

using yaml::Document;
using yaml::Node;
using yaml::NodeID;
using yaml::NodeKind;

// What a node is decoded into, named as Go names the types.
enum class Target { kPolicy, kMode, kString, kStringList };

std::string_view TypeName(Target t) {
  switch (t) {
    case Target::kPolicy:
      return "core.Policy";
    case Target::kMode:
      return "core.ExecutionMode";
    case Target::kString:
      return "string";
    case Target::kStringList:
      return "[]string";
  }
  return "";
}

// A decoding failure that ends the whole decode (yaml.v3's failf).
struct Abort {
  std::string message;
};

// Run holds the only catch and returns at once, so the counters, alias set and merged_ pointer
// left half-updated by the throw are not used again.
[[noreturn]] void Fatal(std::string message) { throw Abort{"yaml: " + std::move(message)}; }

constexpr std::string_view kMergeNeedsMap = "map merge requires map or sequence of maps as the value";

bool IsResolvable(std::string_view tag) {
  return tag.empty() || tag == yaml::kStrTag || tag == yaml::kBoolTag || tag == yaml::kIntTag ||
         tag == yaml::kFloatTag || tag == yaml::kTimestampTag || tag == yaml::kNullTag;
}

// yaml.v3's resolve(tag, text): the type of the text, failing when an explicit
// tag names a type the text is not.
std::string Resolve(std::string_view tag, std::string_view in) {
  // A tag outside the resolvable set, "!!binary" included, is handed back without looking at the
  // text.
  if (!IsResolvable(tag)) return std::string(tag);
  // Timestamps are only tried for untagged texts and explicit timestamps.
  std::string rtag(tag == yaml::kStrTag ? yaml::kStrTag
                                        : yaml::ResolvePlainTag(in, tag.empty() || tag == yaml::kTimestampTag));
  if (tag.empty() || tag == rtag || tag == yaml::kStrTag || tag == yaml::kBinaryTag) return rtag;
  // `!!float 3` resolves to an integer and is accepted as a float; `!!int abc` resolves to a
  // string and falls through to the fatal error.
  if (tag == yaml::kFloatTag && rtag == yaml::kIntTag) return std::string(yaml::kFloatTag);
  Fatal(fmt::format("cannot decode {} `{}` as a {}", yaml::ShortTag(rtag), in, yaml::ShortTag(tag)));
}

// Quoted and block texts skip type resolution, so a quoted "null" is stored as text while a plain
// null counts as no value.
bool IndicatedString(const Node& n) {
  return n.kind == NodeKind::kScalar &&
         (n.tag == yaml::kStrTag || ((n.tag.empty() || n.tag == "!") && n.style != yaml::ScalarStyle::kPlain));
}

bool IsMerge(const Node& n) {
  return n.kind == NodeKind::kScalar && n.value == "<<" && (n.tag.empty() || n.tag == "!" || n.tag == yaml::kMergeTag);
}

// yaml.v3 refuses documents in which most decoded values come from aliases.
double AllowedAliasRatio(int64_t decode_count) {
  constexpr double kLow = 400000, kHigh = 4000000;
  if (decode_count <= kLow) return 0.99;
  if (decode_count >= kHigh) return 0.10;
  // Falls in a straight line between the two bounds: at 2,200,000 decoded nodes, halfway, the
  // limit is 0.99 - 0.89 * 0.5 = 0.545.
  return 0.99 - 0.89 * ((static_cast<double>(decode_count) - kLow) / (kHigh - kLow));
}

// Walks the node tree recursively, with Unmarshal choosing the handler by node kind and the Target
// saying what the caller expects. Type and duplicate errors are collected in errors_ and decoding
// goes on, while Fatal ends it. Nothing resets the counters, errors or policy, so an instance
// serves one Run.
class PolicyDecoder {
 public:
  explicit PolicyDecoder(const Document& doc) : doc_(doc) {}

  Result<Policy> Run() {
    try {
      if (doc_.root != yaml::kNoNode) Unmarshal(doc_.root, Target::kPolicy, nullptr, nullptr);
    } catch (const Abort& a) {
      return Fail(Error::New(a.message));
    }
    // One collected error is enough to discard the whole policy, including the fields that decoded
    // well; the message lists all of them in the order found.
    if (!errors_.empty()) {
      std::string msg = "yaml: unmarshal errors:";
      for (const auto& e : errors_) msg += "\n  " + e;
      return Fail(Error::New(msg));
    }
    return policy_;
  }

 private:
  // Decodes node id into the target: a text (kMode, kString), a list
  // (kStringList) or the policy itself. False when nothing was stored.
  bool Unmarshal(NodeID id, Target target, std::string* text, std::vector<std::string>* list) {
    // Content reached through an alias counts again on each use: an alias to a list of 10 texts
    // adds 12 to decode_count_ (alias, list, items) and 11 to alias_count_, as the alias node
    // itself is counted before alias_depth_ rises.
    ++decode_count_;
    if (alias_depth_ > 0) ++alias_count_;
    if (alias_count_ > 100 && decode_count_ > 1000 &&
        static_cast<double>(alias_count_) / static_cast<double>(decode_count_) > AllowedAliasRatio(decode_count_)) {
      Fatal("document contains excessive aliasing");
    }
    const Node& n = doc_.At(id);
    switch (n.kind) {
      case NodeKind::kDocument:
        if (n.content.size() == 1) {
          Unmarshal(n.content[0], target, text, list);
          return true;
        }
        return false;
      case NodeKind::kAlias: {
        // Only aliases still being followed are in the set. In `&a [*a]` the same alias node comes
        // up again inside itself and decoding stops instead of recursing forever; erasing it
        // afterwards lets a repeated but finite use pass.
        if (active_aliases_.count(id) != 0) Fatal(fmt::format("anchor '{}' value contains itself", n.value));
        active_aliases_.insert(id);
        ++alias_depth_;
        const bool good = Unmarshal(n.alias, target, text, list);
        --alias_depth_;
        active_aliases_.erase(id);
        return good;
      }
      case NodeKind::kScalar:
        return Scalar(n, target, text, list);
      case NodeKind::kMapping:
        return Mapping(n, target);
      case NodeKind::kSequence:
        return Sequence(n, target, list);
    }
    return false;
  }

  void TypeError(const Node& n, std::string_view tag, Target target) {
    std::string t = n.tag.empty() ? std::string(tag) : n.tag;
    std::string value;
    if (t != yaml::kSeqTag && t != yaml::kMapTag) {
      // Values over 10 bytes are cut to their first 7, so "production-mode" is shown as
      // `product...`.
      value = n.value.size() > 10 ? " `" + n.value.substr(0, 7) + "...`" : " `" + n.value + "`";
    }
    errors_.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, yaml::ShortTag(t), value, TypeName(target)));
  }

  bool Scalar(const Node& n, Target target, std::string* text, std::vector<std::string>* list) {
    std::string tag;
    std::string value = n.value;
    if (IndicatedString(n)) {
      tag = yaml::kStrTag;
    } else {
      tag = Resolve(n.tag, n.value);
      if (tag == yaml::kBinaryTag) {
        auto decoded = DecodeBase64(n.value);
        if (!decoded) Fatal("!!binary value contains invalid base64 data");
        value = std::move(*decoded);
      }
      if (tag == yaml::kNullTag) {
        // A null clears a list and leaves a text or the record as it was.
        if (target == Target::kStringList) {
          list->clear();
          return true;
        }
        return false;
      }
    }
    // Any non-null scalar is accepted as text whatever its resolved type, so `mode: 12` stores
    // "12".
    if (target == Target::kMode || target == Target::kString) {
      *text = std::move(value);
      return true;
    }
    TypeError(n, tag, target);
    return false;
  }

  // Go's base64.StdEncoding: padded, line breaks skipped.
  static std::optional<std::string> DecodeBase64(std::string_view s) {
    auto decoded = gocompat::DecodeBase64Strict(s);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
  }

  bool Sequence(const Node& n, Target target, std::vector<std::string>* list) {
    if (target != Target::kStringList) {
      TypeError(n, yaml::kSeqTag, target);
      return false;
    }
    list->clear();
    for (NodeID item : n.content) {
      std::string s;
      // An item that stores nothing is dropped rather than kept as an empty text: [a, ~, b] gives
      // {"a", "b"}.
      if (Unmarshal(item, Target::kString, &s, nullptr)) list->push_back(std::move(s));
    }
    return true;
  }

  bool Mapping(const Node& n, Target target) {
    // Every key once: same kind and text is the same key.
    const size_t before = errors_.size();
    // Content alternates key and value, hence the steps of 2. Each pair of equal keys is reported,
    // so a key written three times yields three errors.
    for (size_t i = 0; i < n.content.size(); i += 2) {
      const Node& ni = doc_.At(n.content[i]);
      for (size_t j = i + 2; j < n.content.size(); j += 2) {
        const Node& nj = doc_.At(n.content[j]);
        if (ni.kind == nj.kind && ni.value == nj.value) {
          errors_.push_back(fmt::format("line {}: mapping key {} already defined at line {}", nj.line,
                                        gocompat::Quote(nj.value), ni.line));
        }
      }
    }
    // Compares with the count on entry, so errors from elsewhere in the document don't stop this
    // mapping from being decoded.
    if (errors_.size() > before) return false;
    if (target != Target::kPolicy) {
      TypeError(n, yaml::kMapTag, target);
      return false;
    }
    return PolicyFields(n);
  }

  bool PolicyFields(const Node& n) {
    NodeID merge = yaml::kNoNode;
    bool done[3] = {false, false, false};
    for (size_t i = 0; i + 1 < n.content.size(); i += 2) {
      const Node& key = doc_.At(n.content[i]);
      if (IsMerge(key)) {
        // One id is enough, because Mapping has already refused a second "<<" as a duplicate key.
        merge = n.content[i + 1];
        continue;
      }
      std::string name;
      if (!Unmarshal(n.content[i], Target::kString, &name, nullptr)) continue;
      if (merged_ != nullptr) {
        // While merging, a name already settled is skipped and a new one is recorded, which is how
        // the first mapping to supply a key wins.
        if (merged_->count(name) != 0) continue;
        merged_->insert(name);
      }
      int field = name == "mode" ? 0 : name == "allowed_paths" ? 1 : name == "blocked_paths" ? 2 : -1;
      if (field < 0) continue;  // not ours to read
      // Mapping compares keys as written, so `&k mode` and a later `*k` pass its check; both
      // decode to "mode" here and the second is reported.
      if (done[field]) {
        errors_.push_back(fmt::format("line {}: field {} already set in type core.Policy", key.line, name));
        continue;
      }
      done[field] = true;
      const NodeID value = n.content[i + 1];
      if (field == 0) {
        Unmarshal(value, Target::kMode, &policy_.mode, nullptr);
      } else {
        Unmarshal(value, Target::kStringList, nullptr, field == 1 ? &policy_.allowed_paths : &policy_.blocked_paths);
      }
    }
    // Has to wait for the loop to end: in a nested merge, Merge doesn't collect this mapping's own
    // keys, and they reach merged_ only through the insertions above.
    if (merge != yaml::kNoNode) Merge(n, merge);
    return true;
  }

  // Keys the mapping sets itself win over merged ones, and earlier merged
  // mappings over later ones.
  void Merge(const Node& parent, NodeID merge_id) {
    std::set<std::string>* outer = merged_;
    std::set<std::string> keys;
    // The outermost merge owns the set and seeds it with the parent's keys, following aliased
    // ones; nested merges add to the same set.
    if (merged_ == nullptr) {
      for (size_t i = 0; i < parent.content.size(); i += 2) {
        const Node& key = Resolved(parent.content[i]);
        if (key.kind == NodeKind::kScalar && !IsMerge(key)) keys.insert(key.value);
      }
      merged_ = &keys;
    }
    const Node& m = doc_.At(merge_id);
    // Checked before decoding because Unmarshal would merely collect a type error for a wrong
    // kind, or ignore a null, whereas a bad merge value must end the decode.
    auto need_map = [&](const Node& item) {
      if (item.kind == NodeKind::kAlias) {
        if (doc_.At(item.alias).kind != NodeKind::kMapping) Fatal(std::string(kMergeNeedsMap));
      } else if (item.kind != NodeKind::kMapping) {
        Fatal(std::string(kMergeNeedsMap));
      }
    };
    switch (m.kind) {
      case NodeKind::kMapping:
      case NodeKind::kAlias:
        need_map(m);
        Unmarshal(merge_id, Target::kPolicy, nullptr, nullptr);
        break;
      case NodeKind::kSequence:
        for (NodeID item : m.content) {
          need_map(doc_.At(item));
          Unmarshal(item, Target::kPolicy, nullptr, nullptr);
        }
        break;
      case NodeKind::kDocument:
      case NodeKind::kScalar:
        Fatal(std::string(kMergeNeedsMap));
    }
    // Puts back null after the outermost merge, before the local set that merged_ points to goes
    // out of scope.
    merged_ = outer;
  }

  const Node& Resolved(NodeID id) const {
    const Node& n = doc_.At(id);
    return n.kind == NodeKind::kAlias ? doc_.At(n.alias) : n;
  }

  const Document& doc_;
  Policy policy_;
  std::vector<std::string> errors_;
  int64_t decode_count_ = 0;
  int64_t alias_count_ = 0;
  int alias_depth_ = 0;
  std::unordered_set<NodeID> active_aliases_;
  // Null outside a merge; otherwise the names that merged mappings may no longer set.
  std::set<std::string>* merged_ = nullptr;
};

}  // namespace

Result<Policy> DecodePolicyDocument(std::string_view text) {
  auto doc = yaml::ParseDocument(text, yaml::kMaxNestingDepth);
  if (!doc) return Fail(doc.error());
  // The decoder keeps a reference to *doc, which outlives this call to Run.
  return PolicyDecoder(*doc).Run();
}

}  // namespace gw::core
