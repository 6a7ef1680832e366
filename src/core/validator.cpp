/*
 * Turns the JSON body of a submission into a StructuredIntent, or into the first error met.
 * Validate() drives it: ReadTopLevelObject() parses the object, ResolveMembers() points one slot
 * per declared key at its value, trailing data is refused, the fields common to all operations are
 * read, and the operation then picks one of three parsers for the rest. Slots and texts borrow
 * from the parsed document and the body, so both must outlive the reading. The order of the checks
 * is part of the behaviour, since it decides which error a caller sees.
 */
#include "core/validator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/enum_table.hpp"
#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/internal/intent_text.hpp"

namespace gw::core {

namespace {

// Inclusive bound: five changes pass, six are refused. It also keeps the pairwise path comparison
// in ParseWriteSetChanges() down to 4+3+2+1 = 10 pairs.
constexpr size_t kMaxChanges = 5;

using detail::AsciiLower;
using detail::Invalid;
using detail::IsFortyHex;
using detail::LowerTrimmed;

// One text for malformed JSON, undeclared keys and wrongly typed target_repo or operation, so the
// caller is not told which of them it was.
std::unexpected<Error> InvalidBody() { return Invalid("invalid JSON intent body"); }

// The slots of the intent document's keys, in the order of IntentDocumentKeys().
enum IntentKey : size_t {
  kTargetRepo,
  kTargetBranch,
  kSnapshotHash,
  kFilePath,
  kOperation,
  kAgentMessage,
  kParentPRNumber,
  kExpectedParentHeadCommit,
  kSourceState,
  kReadBlobSHA,
  kPayload,
  kPayloadHash,
  kChanges,
  // Not a key but the number of slots, 13. A new key goes before it and needs a row in kIntentKeys
  // at the same position.
  kIntentKeyCount,
};

// The slots of a change item's keys.
enum ChangeKey : size_t { kItemFilePath, kItemSourceState, kItemReadBlobSHA, kItemPayload, kChangeKeyCount };

// Each key named once, next to its slot, in slot order.
constexpr auto kIntentKeys = MakeEnumTable<IntentKey>(
    {
        {kTargetRepo, "target_repo"},
        {kTargetBranch, "target_branch"},
        {kSnapshotHash, "snapshot_hash"},
        {kFilePath, "file_path"},
        {kOperation, "operation"},
        {kAgentMessage, "agent_message"},
        {kParentPRNumber, "parent_pr_number"},
        {kExpectedParentHeadCommit, "expected_parent_head_commit"},
        {kSourceState, "source_state"},
        {kReadBlobSHA, "read_blob_sha"},
        {kPayload, "payload"},
        {kPayloadHash, "payload_hash"},
        {kChanges, "changes"},
    },
    kIntentKeyCount);

// The same text has another slot here than in the document: file_path is slot 0 of an item but
// slot 3 of the document. Index a Resolution only with the enum of the key list it was built from.
constexpr auto kChangeKeys = MakeEnumTable<ChangeKey>(
    {
        {kItemFilePath, "file_path"},
        {kItemSourceState, "source_state"},
        {kItemReadBlobSHA, "read_blob_sha"},
        {kItemPayload, "payload"},
    },
    kChangeKeyCount);

// Keeps the row order, so a name's position in the result is its enum value. ResolveMembers() and
// the messages that print IntentDocumentKeys()[k] both rely on that.
template <typename Table>
std::vector<std::string_view> KeyNames(const Table& table) {
  std::vector<std::string_view> names;
  for (const auto& row : table) names.push_back(row.text);
  return names;
}

// Built on the first call and then shared, so parsing an item does not rebuild the list.
const std::vector<std::string_view>& ChangeItemKeys() {
  static const std::vector<std::string_view> keys = KeyNames(kChangeKeys);
  return keys;
}

// The one resolution rule for every reader of a document: each member's key is
// matched to a declared key (exact match first, else simple case folding) and the
// later member wins. Returns the first undeclared key, if any.
struct Resolution {
  // One entry per declared key, null when the key is absent. A JSON null is a non-null pointer to
  // a value of kind Null. The pointers lead into the members vector that was resolved, which must
  // stay alive and unchanged.
  std::vector<const json::Value*> slots;
  // Borrowed from the same vector. Validate() and ParseWriteSetChange() refuse the input when it
  // is set, while ResolveIntentValue() ignores it.
  const json::Member* undeclared = nullptr;
};

Resolution ResolveMembers(const std::vector<json::Member>& members, const std::vector<std::string_view>& declared) {
  Resolution r;
  r.slots.assign(declared.size(), nullptr);
  for (const auto& m : members) {
    std::string_view d = json::MatchDeclared(m.key, declared);
    if (d.empty()) {
      // The scan goes on after an undeclared key, so the slots are complete even then;
      // ResolveIntentValue() needs that.
      if (r.undeclared == nullptr) r.undeclared = &m;
      continue;
    }
    // Declared keys are distinct, so the matched text names one slot.
    const auto idx = static_cast<size_t>(std::find(declared.begin(), declared.end(), d) - declared.begin());
    // Plain overwriting is what lets the later member win. "payload" followed by "Payload" passes
    // the exact duplicate check, and slot 10 ends up pointing at the second.
    r.slots[idx] = &m.value;
  }
  return r;
}

// The four white space characters of the JSON grammar. std::isspace would also take vertical tab
// and form feed.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the body's first value as an object member by member, so that a repeated
// key is reported even when the document turns malformed after it, the way a token
// stream meets them. `end` is set just past the closing brace; lone_surrogate
// tells whether any key or value in it held a lone surrogate escape.
Result<json::Value> ReadTopLevelObject(std::string_view body, size_t& end, bool& lone_surrogate) {
  // Reset here, whereas `end` is written only on success, so a caller may read `end` only after
  // checking the result.
  lone_surrogate = false;
  size_t pos = 0;
  const auto skip_ws = [&] {
    while (pos < body.size() && IsJSONSpace(body[pos])) ++pos;
  };
  skip_ws();
  if (pos >= body.size() || body[pos] != '{') return InvalidBody();
  const size_t start = pos++;
  json::Value obj;
  obj.kind = json::Kind::Object;
  // Owns its strings, because the parsed key lives for just one pass of the loop.
  std::unordered_set<std::string> seen;
  skip_ws();
  // The empty object is handled apart because the loop demands a key on each pass. That is also
  // why a comma before the closing brace, as in {"a":1,}, is refused.
  if (pos < body.size() && body[pos] == '}') {
    ++pos;
  } else {
    while (true) {
      skip_ws();
      if (pos >= body.size() || body[pos] != '"') return InvalidBody();
      auto key = json::ParseFirst(body.substr(pos), 1);
      if (!key || key->value.kind != json::Kind::String) return InvalidBody();
      // The parser's end counts from the start of the substring, so it is added to pos. For
      // {"a":1} the key starts at 1 and is 3 long, giving 4; past the colon is 5, past the value
      // 6, and past the brace 7, which becomes `end`.
      pos += key->end;
      lone_surrogate = lone_surrogate || key->lone_surrogate_escape;
      // Checked before the value is read, so {"a":1,"a": reports the duplicate and not the missing
      // value. Keys that differ only in case pass here and are settled by ResolveMembers().
      if (!seen.insert(std::string(key->value.Text())).second) {
        return Invalid(fmt::format("duplicate field {}", gocompat::Quote(key->value.Text())));
      }
      skip_ws();
      if (pos >= body.size() || body[pos] != ':') return InvalidBody();
      ++pos;
      // The enclosing object is read by hand and uses up one level of nesting, so its values get
      // one less than the default depth.
      auto value = json::ParseFirst(body.substr(pos), json::kDefaultMaxDepth - 1);
      if (!value) return InvalidBody();
      pos += value->end;
      lone_surrogate = lone_surrogate || value->lone_surrogate_escape;
      obj.members.push_back(json::Member{std::string(key->value.Text()), std::move(value->value)});
      skip_ws();
      if (pos >= body.size()) return InvalidBody();
      if (body[pos] == ',') {
        ++pos;
        continue;
      }
      if (body[pos] != '}') return InvalidBody();
      ++pos;
      break;
    }
  }
  obj.raw = body.substr(start, pos - start);
  end = pos;
  return obj;
}

// Exact (case-sensitive, decoded) duplicate member keys of one object.
std::optional<std::string> FirstDuplicateKey(const std::vector<json::Member>& members) {
  if (members.size() < 2) return std::nullopt;
  // Holds views of the members' own keys, which is fine as long as the vector is not changed while
  // the set is in use.
  std::unordered_set<std::string_view> seen;
  seen.reserve(members.size() * 2);
  for (const auto& m : members) {
    if (!seen.insert(m.key).second) return m.key;
  }
  return std::nullopt;
}

// ReadTopLevelObject() tracks only the outer object's keys, so each change item is checked here.
// An item that is no object gets the general body error, without its index.
Status RejectDuplicateObjectKeys(const json::Value& v) {
  if (v.kind != json::Kind::Object) return InvalidBody();
  if (auto dup = FirstDuplicateKey(v.members)) {
    return Invalid(fmt::format("duplicate field {}", gocompat::Quote(*dup)));
  }
  return {};
}

// Field decoders. A null pointer is an absent key; JSON null is present.
Result<std::string> DecodeStringField(const json::Value* v, std::string_view name) {
  if (v == nullptr) return Invalid(fmt::format("{} is required", name));
  if (v->kind != json::Kind::String) return Invalid(fmt::format("{} must be a string", name));
  return std::string(v->Text());
}

// Absent and "" both come back as an empty string, so callers cannot tell them apart. JSON null is
// still an error, because its pointer is not null and DecodeStringField() wants a string.
Result<std::string> DecodeOptionalStringField(const json::Value* v, std::string_view name) {
  if (v == nullptr) return std::string();
  return DecodeStringField(v, name);
}

// A decoded payload: bytes of its own, or bytes decoded in place in the body
// the document was read from, which then becomes the payload's memory.
class DecodedPayload {
 public:
  explicit DecodedPayload(std::string bytes) : bytes_(std::move(bytes)) {}
  // Keeps an offset and not a pointer, since Take() moves the string and a short string's
  // characters may change address when moved. The body is borrowed and must outlive this object.
  DecodedPayload(std::string* body, size_t at, size_t size) : body_(body), at_(at), size_(size) {}
  // Valid only until Take(), which gives the bytes away; ParseWrite() therefore hashes the view
  // first.
  std::string_view View() const { return body_ ? std::string_view(body_->data() + at_, size_) : bytes_; }
  // Only once the document is read no more: in place, its text is gone.
  Payload Take() {
    if (body_ == nullptr) return Payload(std::move(bytes_));
    // Takes over the caller's buffer instead of allocating a second one. Whatever still views the
    // body is unusable from here on.
    std::string bytes = std::move(*body_);
    // Source and target may overlap, which memmove allows and memcpy does not. With 100 bytes at
    // offset 40, bytes 40 to 139 move to 0 to 99, and the resize cuts off the remainder.
    std::memmove(bytes.data(), bytes.data() + at_, size_);
    bytes.resize(size_);
    return Payload(std::move(bytes));
  }

 private:
  std::string bytes_;
  // Null means the payload owns its bytes in bytes_; otherwise at_ and size_ mark its range in
  // this string.
  std::string* body_ = nullptr;
  size_t at_ = 0;
  size_t size_ = 0;
};

// With body (the text the document was read from, ours to overwrite), a payload
// whose text holds no escape is decoded where that text stood: a payload of
// several MiB then never sits beside its Base64 text.
Result<DecodedPayload> DecodePayloadField(const json::Value* v, std::string_view name, std::string* body = nullptr) {
  if (v == nullptr) return Invalid(fmt::format("{} is required", name));
  if (v->kind != json::Kind::String) return Invalid(fmt::format("{} must be a base64 string", name));
  const std::string_view text = v->Text();
  // Without escapes the text is exactly what stands in the body. The range test makes sure that it
  // really lies in this string, since the offset computed below would otherwise be meaningless.
  if (body != nullptr && !v->has_escape && text.data() >= body->data() &&
      text.data() + text.size() <= body->data() + body->size()) {
    const size_t at = static_cast<size_t>(text.data() - body->data());
    // Four Base64 characters yield at most three bytes, so the output fits where the text stood.
    // The payload's text must not be read again after this call; the other fields lie elsewhere in
    // the body.
    auto n = gocompat::DecodeBase64StrictInto(text, body->data() + at);
    if (!n) return Invalid(fmt::format("{} must be valid base64", name));
    return DecodedPayload(body, at, *n);
  }
  auto bytes = gocompat::DecodeBase64Strict(text);
  if (!bytes) return Invalid(fmt::format("{} must be valid base64", name));
  return DecodedPayload(std::move(*bytes));
}

// Converts the number's raw text and requires all of it to be used. 12 is returned, while 0, -3,
// 1.5, 1e3 and 9223372036854775808, which overflows int64_t, all give the same message.
Result<int64_t> DecodePositiveIntField(const json::Value* v, std::string_view name) {
  if (v == nullptr) return Invalid(fmt::format("{} is required", name));
  if (v->kind == json::Kind::Number && v->is_integer) {
    int64_t n = 0;
    const char* first = v->raw.data();
    const char* last = first + v->raw.size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    if (ec == std::errc() && ptr == last && n > 0) return n;
  }
  return Invalid(fmt::format("{} must be a positive integer", name));
}

// Makes the result independent of the order of submission. The order is by bytes, so "a.txt" comes
// before "a/b", because '.' is smaller than '/'. Equal paths have been refused before this is
// called.
void SortChanges(std::vector<StructuredIntentChange>& changes) {
  std::stable_sort(
      changes.begin(), changes.end(),
      [](const StructuredIntentChange& a, const StructuredIntentChange& b) { return a.file_path < b.file_path; });
}

// Reads one item in a fixed order: path, payload, source_state, read_blob_sha. The index i is the
// zero-based position in the submitted array and appears in nearly every message.
Result<StructuredIntentChange> ParseWriteSetChange(size_t i, const json::Value& item) {
  if (auto st = RejectDuplicateObjectKeys(item); !st) return Fail(st.error());
  Resolution r = ResolveMembers(item.members, ChangeItemKeys());
  if (r.undeclared != nullptr) return Invalid(fmt::format("invalid changes[{}] item", i));

  StructuredIntentChange change;
  auto path = DecodeStringField(r.slots[kItemFilePath], fmt::format("changes[{}].file_path", i));
  if (!path) return Fail(path.error());
  auto clean = ValidateRelativePath(*path);
  if (!clean) {
    // Only the path rule's detail: the item message carries its own sentinel.
    const std::string text = clean.error().Message();
    // A view into `text`, which therefore has to stay a named local while `detail` is in use.
    std::string_view detail = gocompat::TrimSpace(text);
    const std::string sentinel = ErrInvalidFilePath().Message() + ": ";
    // If the message does not start with the sentinel, it is kept whole.
    if (detail.starts_with(sentinel)) detail.remove_prefix(sentinel.size());
    return Invalid(fmt::format("changes[{}].file_path {}", i, detail));
  }
  change.file_path = std::move(*clean);

  auto payload = DecodePayloadField(r.slots[kItemPayload], fmt::format("changes[{}].payload", i));
  if (!payload) return Fail(payload.error());
  // No body was passed, so the bytes are the payload's own. Taking an in-place payload here would
  // move the body away while this item's other fields and the later items still have to be read
  // from it.
  change.payload = payload->Take();

  auto state = DecodeOptionalStringField(r.slots[kItemSourceState], fmt::format("changes[{}].source_state", i));
  if (!state) return Fail(state.error());
  std::string source_state = LowerTrimmed(*state);
  // The optional decoder above lets an absent and an empty source_state end in this same message.
  if (source_state.empty()) return Invalid(fmt::format("changes[{}].source_state is required", i));
  if (source_state != "present" && source_state != "absent") {
    return Invalid(fmt::format("changes[{}].source_state must be {} or {}", i, gocompat::Quote("present"),
                               gocompat::Quote("absent")));
  }
  change.source_state = source_state;

  auto blob = DecodeOptionalStringField(r.slots[kItemReadBlobSHA], fmt::format("changes[{}].read_blob_sha", i));
  if (!blob) return Fail(blob.error());
  std::string_view sha = gocompat::TrimSpace(*blob);
  if (source_state == "absent") {
    // A read_blob_sha of white space alone counts as omitted.
    if (!sha.empty()) {
      return Invalid(fmt::format("changes[{}].read_blob_sha must be omitted when source_state is {}", i,
                                 gocompat::Quote("absent")));
    }
  } else {
    if (sha.empty()) {
      return Invalid(
          fmt::format("changes[{}].read_blob_sha is required when source_state is {}", i, gocompat::Quote("present")));
    }
    if (!IsFortyHex(sha)) return Invalid(fmt::format("changes[{}].read_blob_sha must be a valid Git blob SHA", i));
    // Stored in lower case, so two spellings of one SHA give equal values.
    change.read_blob_sha = AsciiLower(sha);
  }
  return change;
}

// An absent key is "required", JSON null is treated as an empty array and so "must not be empty",
// and other kinds "must be an array". The size limits are tested before any payload is decoded.
Result<std::vector<StructuredIntentChange>> ParseWriteSetChanges(const json::Value* v) {
  if (v == nullptr) return Invalid("changes is required for write_set");
  static const std::vector<json::Value> kNoItems;
  const std::vector<json::Value>* items = &kNoItems;
  if (v->kind == json::Kind::Array) {
    items = &v->items;
  } else if (v->kind != json::Kind::Null) {
    return Invalid("changes must be an array");
  }
  if (items->empty()) return Invalid("changes must not be empty");
  if (items->size() > kMaxChanges) return Invalid(fmt::format("changes must contain at most {} items", kMaxChanges));

  std::vector<StructuredIntentChange> changes;
  changes.reserve(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    auto change = ParseWriteSetChange(i, (*items)[i]);
    if (!change) return Fail(change.error());
    // Until the sort at the end, changes[j] is still item j of the submission, so i and j are the
    // right indices for the messages. Sorting earlier would make them name the wrong items.
    for (size_t j = 0; j < changes.size(); ++j) {
      const std::string& earlier = changes[j].file_path;
      if (earlier == change->file_path) {
        return Invalid(fmt::format("duplicate file_path in changes: {}", change->file_path));
      }
      // One change would hide the other: the file of one is a directory of the other.
      const bool under = PathLiesUnder(change->file_path, earlier);
      // With "a/b" at index 0 and "a" at index 1, `under` is false but the reverse test holds, so
      // inner is 0 and outer is 1: changes[0] lies beneath changes[1].
      if (under || PathLiesUnder(earlier, change->file_path)) {
        const size_t inner = under ? i : j;
        const size_t outer = under ? j : i;
        const std::string& inner_path = under ? change->file_path : earlier;
        const std::string& outer_path = under ? earlier : change->file_path;
        return Invalid(fmt::format("changes[{}].file_path {} lies beneath changes[{}].file_path {}, a file", inner,
                                   gocompat::Quote(inner_path), outer, gocompat::Quote(outer_path)));
      }
    }
    changes.push_back(std::move(*change));
  }
  SortChanges(changes);
  return changes;
}

// The target branch and snapshot of a write or write set, in that order.
Status ParseBranchAndSnapshot(const Resolution& doc, StructuredIntent& intent) {
  const auto& s = doc.slots;
  auto branch = DecodeStringField(s[kTargetBranch], "target_branch");
  if (!branch) return Fail(branch.error());
  auto valid_branch = ValidateTargetBranch(*branch);
  if (!valid_branch) return Fail(valid_branch.error());
  intent.target_branch = std::move(*valid_branch);

  auto snapshot = DecodeStringField(s[kSnapshotHash], "snapshot_hash");
  if (!snapshot) return Fail(snapshot.error());
  auto valid_snapshot = ValidateSnapshotHash(*snapshot);
  if (!valid_snapshot) return Fail(valid_snapshot.error());
  intent.snapshot_hash = std::move(*valid_snapshot);
  return {};
}

// Handles a single file given by top-level keys. `body` is null unless the caller handed its
// string over. Every field has to be copied out before the payload is taken, because that may
// empty the body.
Status ParseWrite(const Resolution& doc, StructuredIntent& intent, std::string* body) {
  const auto& s = doc.slots;
  if (auto st = ParseBranchAndSnapshot(doc, intent); !st) return st;

  if (s[kChanges] != nullptr) return Invalid("write cannot include changes");
  for (IntentKey k : {kParentPRNumber, kExpectedParentHeadCommit}) {
    // Presence alone is refused, so even a JSON null counts. The enum value is the position in the
    // key list, so 6 prints parent_pr_number.
    if (s[k] != nullptr) return Invalid(fmt::format("write cannot include top-level {}", IntentDocumentKeys()[k]));
  }

  auto path = DecodeStringField(s[kFilePath], "file_path");
  if (!path) return Fail(path.error());
  auto valid_path = ValidateRelativePath(*path);
  if (!valid_path) return Fail(valid_path.error());
  intent.file_path = std::move(*valid_path);

  auto payload = DecodePayloadField(s[kPayload], "payload", body);
  if (!payload) return Fail(payload.error());
  auto payload_hash = DecodeOptionalStringField(s[kPayloadHash], "payload_hash");
  if (!payload_hash) return Fail(payload_hash.error());
  auto source_state = DecodeOptionalStringField(s[kSourceState], "source_state");
  if (!source_state) return Fail(source_state.error());
  auto read_blob_sha = DecodeOptionalStringField(s[kReadBlobSHA], "read_blob_sha");
  if (!read_blob_sha) return Fail(read_blob_sha.error());

  // The hash covers the decoded bytes, not the Base64 text. A given payload_hash is optional and
  // only compared, ignoring case; the computed one is what gets stored.
  std::string computed = SHA256Hex(payload->View());
  std::string_view given = gocompat::TrimSpace(*payload_hash);
  if (!given.empty() && !gocompat::EqualFold(given, computed)) return Invalid("payload_hash does not match payload");
  intent.payload = payload->Take();  // the document is read no more
  intent.payload_hash = std::move(computed);

  auto state = NormalizeSourceState(*source_state);
  if (!state) return Fail(state.error());
  intent.source_state = std::move(*state);

  if (intent.source_state == "absent") {
    if (!gocompat::TrimSpace(*read_blob_sha).empty()) {
      return Invalid(fmt::format("read_blob_sha must be omitted when source_state is {}", gocompat::Quote("absent")));
    }
  } else {
    auto sha = ValidateReadBlobSHA(*read_blob_sha);
    if (!sha) return Fail(sha.error());
    intent.read_blob_sha = std::move(*sha);
  }
  return {};
}

Status ParseWriteSet(const Resolution& doc, StructuredIntent& intent) {
  const auto& s = doc.slots;
  if (auto st = ParseBranchAndSnapshot(doc, intent); !st) return st;

  // These belong inside each change or to the update operation. As payload_hash is refused too, a
  // write set has no hash to compare with its payloads.
  for (IntentKey k :
       {kFilePath, kPayload, kSourceState, kReadBlobSHA, kPayloadHash, kParentPRNumber, kExpectedParentHeadCommit}) {
    if (s[k] != nullptr) {
      return Invalid(fmt::format("write_set cannot include top-level {}", IntentDocumentKeys()[k]));
    }
  }

  auto changes = ParseWriteSetChanges(s[kChanges]);
  if (!changes) return Fail(changes.error());
  intent.changes = std::move(*changes);
  return {};
}

// The parent pull request and its expected head commit take the place of branch and snapshot here.
// Those two keys are refused, and their fields in the intent are left unset.
Status ParseUpdateGatewayPRWriteSet(const Resolution& doc, StructuredIntent& intent) {
  const auto& s = doc.slots;
  for (IntentKey k : {kTargetBranch, kSnapshotHash, kFilePath, kPayload, kSourceState, kReadBlobSHA, kPayloadHash}) {
    if (s[k] != nullptr) {
      return Invalid(fmt::format("update_gateway_pr_write_set cannot include top-level {}", IntentDocumentKeys()[k]));
    }
  }

  auto number = DecodePositiveIntField(s[kParentPRNumber], "parent_pr_number");
  if (!number) return Fail(number.error());
  intent.parent_pr_number = *number;

  auto head = DecodeStringField(s[kExpectedParentHeadCommit], "expected_parent_head_commit");
  if (!head) return Fail(head.error());
  auto valid_head = ValidateExpectedParentHeadCommit(*head);
  if (!valid_head) return Fail(valid_head.error());
  intent.expected_parent_head_commit = std::move(*valid_head);

  auto changes = ParseWriteSetChanges(s[kChanges]);
  if (!changes) return Fail(changes.error());
  intent.changes = std::move(*changes);
  return {};
}

// The reader's description of a trailing value that is not an empty record.
std::string TrailingValueError(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Object:
      // front() needs at least one member; Validate() deals with empty objects and null before it
      // calls this.
      return fmt::format("json: unknown field {}", gocompat::Quote(v.members.front().key));
    case json::Kind::Bool:
      return "json: cannot unmarshal bool into an empty object";
    case json::Kind::Number:
      return "json: cannot unmarshal number into an empty object";
    case json::Kind::String:
      return "json: cannot unmarshal string into an empty object";
    case json::Kind::Array:
      return "json: cannot unmarshal array into an empty object";
    case json::Kind::Null:
      break;
  }
  return "json: unexpected value";
}

}  // namespace

const std::vector<std::string_view>& IntentDocumentKeys() {
  static const std::vector<std::string_view> keys = KeyNames(kIntentKeys);
  return keys;
}

// `key` must be spelled as declared, since case folding applies only to the body's members; an
// unknown key gives null. The pointer leads into body_object, not into the local Resolution, so it
// stays valid after the return.
const json::Value* ResolveIntentValue(const json::Value& body_object, std::string_view key) {
  if (body_object.kind != json::Kind::Object) return nullptr;
  const auto& keys = IntentDocumentKeys();
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return nullptr;
  Resolution r = ResolveMembers(body_object.members, keys);
  return r.slots[static_cast<size_t>(it - keys.begin())];
}

std::string_view ResolveIntentKey(const json::Value& body_object, std::string_view key) {
  const json::Value* v = ResolveIntentValue(body_object, key);
  // Empty means absent. A JSON null is still told apart, because its raw text is not empty.
  return v == nullptr ? std::string_view() : v->raw;
}

namespace {
Result<StructuredIntent> Validate(std::string_view body, std::string* owned);
}  // namespace

Result<StructuredIntent> ParseAndValidate(std::string_view body) { return Validate(body, nullptr); }

// The parameter is both viewed and overwritten. It lives until the call returns, and the intent
// takes its payload by move, so nothing in the result refers to it.
Result<StructuredIntent> ParseAndValidateOwned(std::string body) { return Validate(body, &body); }

namespace {

Result<StructuredIntent> Validate(std::string_view body, std::string* owned) {
  // 1. One object, well formed, no exact duplicate key. The reader refuses invalid
  // UTF-8 inside strings, so no byte the agent sent is ever silently replaced;
  // bytes after the object are trailing data like any other (step 3).
  // A lone surrogate escape would decode to U+FFFD and rename what the agent sent
  // (a path, a branch): such a body is refused whole.
  size_t end = 0;
  bool lone_surrogate = false;
  auto parsed = ReadTopLevelObject(body, end, lone_surrogate);
  if (!parsed) return Fail(parsed.error());
  const json::Value& doc = *parsed;
  std::string_view rest = body.substr(end);
  // Tested after the reader has succeeded, so a duplicate key is reported ahead of a lone
  // surrogate.
  if (lone_surrogate) return InvalidBody();

  // 2. Strict reading: declared keys only; target_repo and operation are strings or null.
  Resolution r = ResolveMembers(doc.members, IntentDocumentKeys());
  if (r.undeclared != nullptr) return InvalidBody();
  // Goes over the members and not the slots, so an overridden value is checked too:
  // {"operation":5,"Operation":"write"} is refused although the slot holds "write".
  for (const auto& m : doc.members) {
    std::string_view k = json::MatchDeclared(m.key, IntentDocumentKeys());
    if ((k == "target_repo" || k == "operation") && m.value.kind != json::Kind::String &&
        m.value.kind != json::Kind::Null) {
      return InvalidBody();
    }
  }

  // 3. Trailing data: only white space may follow.
  size_t i = 0;
  while (i < rest.size() && IsJSONSpace(rest[i])) ++i;
  // After the object, {} or null gives "unexpected trailing data", 5 gives the "cannot unmarshal
  // number" text, and malformed text gives the parser's own message.
  if (i < rest.size()) {
    auto next = json::ParseFirst(rest.substr(i));
    if (!next) return Invalid(fmt::format("invalid trailing JSON: {}", next.error().Message()));
    const json::Value& v = next->value;
    if (v.kind == json::Kind::Null || (v.kind == json::Kind::Object && v.members.empty())) {
      return Invalid("unexpected trailing data");
    }
    return Invalid(fmt::format("invalid trailing JSON: {}", TrailingValueError(v)));
  }

  // Absent and null both become empty text. For target_repo and operation, step 2 has already
  // ruled out the other kinds.
  const auto text_of = [&](IntentKey k) -> std::string_view {
    const json::Value* v = r.slots[k];
    return v != nullptr && v->kind == json::Kind::String ? v->Text() : std::string_view();
  };

  StructuredIntent intent;
  // 4.
  intent.operation = IntentOperation(LowerTrimmed(text_of(kOperation)));

  // 5.
  auto raw_message = DecodeOptionalStringField(r.slots[kAgentMessage], "agent_message");
  if (!raw_message) return Fail(raw_message.error());
  auto message = NormalizeAgentMessage(*raw_message);
  if (!message) return Fail(message.error());
  intent.agent_message = std::move(*message);

  // 6.
  auto repo = NormalizeTargetRepo(text_of(kTargetRepo));
  if (!repo) return Fail(repo.error());
  intent.target_repo = std::move(*repo);

  // 7.
  const std::optional<Operation> op = OperationFromText(intent.operation.Text());
  // Decided only after the message and repository have passed, so an error in either is reported
  // ahead of an unsupported operation.
  if (!op) {
    return Invalid("operation not supported; only write, write_set, and update_gateway_pr_write_set are allowed");
  }
  Status st;
  switch (*op) {
    case Operation::kWrite:
      // Only this operation may consume the body. Once it returns, the slots may point at text
      // that is gone, so nothing below reads them.
      st = ParseWrite(r, intent, owned);
      break;
    case Operation::kWriteSet:
      st = ParseWriteSet(r, intent);
      break;
    case Operation::kUpdateGatewayPRWriteSet:
      st = ParseUpdateGatewayPRWriteSet(r, intent);
      break;
  }
  // An intent that was filled in part is dropped here; callers get a complete one or an error.
  if (!st) return Fail(st.error());
  return intent;
}

}  // namespace

}  // namespace gw::core
