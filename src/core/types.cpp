/*
 * Converts intents and evidence results to and from JSON, and sorts and classifies the changes of
 * an intent. Each record has a compile-time table of fields, and each entry carries function
 * pointers that write or read one member. Writing walks the table in order; reading walks the
 * document and looks each key up in the same table, so both directions change together when an
 * entry does. Evidence can be read strictly, where the first bad member fails the whole text, or
 * leniently, where a failed strict pass is followed by a second one that keeps the members it can
 * decode.
 */
#include "core/types.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "core/gocompat.hpp"

namespace gw::core {
namespace {

// Keeps an absent payload (null) apart from a present empty one (""). The key is fixed here, not
// taken from the field table, so a payload member has to be declared under "payload" for reading
// and writing to agree.
void WritePayload(json::Writer& w, const Payload& p) {
  w.Key("payload");
  if (p.Present()) {
    w.Base64String(p.View());
  } else {
    w.Null();
  }
}

// Reading back follows the decoder rules the stored forms were written for: keys
// match their field without regard to case (exact match first), a later duplicate
// overwrites an earlier one, null leaves a text, number or bool as it was and clears
// a list, optional or payload, unknown keys are skipped.

std::string_view KindName(json::Kind k) {
  switch (k) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return "bool";
    case json::Kind::Number:
      return "number";
    case json::Kind::String:
      return "string";
    case json::Kind::Array:
      return "array";
    case json::Kind::Object:
      return "object";
  }
  return "value";
}

// Builds the error for a value of the wrong kind. A number given for an intent's file_path reads
// "json: cannot unmarshal number into field StructuredIntent.file_path of type string".
Error TypeError(const json::Value& v, std::string_view record, std::string_view field, std::string_view type) {
  return Error::New(
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v.kind), record, field, type));
}

// Where a value is being read, used just for error text. Both views point at the constant names in
// the field tables, so passing them by value is cheap and they do not dangle.
struct Ctx {
  std::string_view record;
  std::string_view field;
};

// Like the other scalar readers below, assigns only after the kind check has passed, so a failure
// leaves the member with its old value.
Status ReadString(const json::Value& v, std::string& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::String) return Fail(TypeError(v, c.record, c.field, "string"));
  out = v.Text();
  return {};
}

// An operation is plain text in JSON, so a wrong kind is reported as a failed "string".
Status ReadOperation(const json::Value& v, IntentOperation& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::String) return Fail(TypeError(v, c.record, c.field, "string"));
  out = IntentOperation(v.Text());
  return {};
}

template <typename E>
Status ReadCoded(const json::Value& v, Coded<E>& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::String) return Fail(TypeError(v, c.record, c.field, "string"));
  out = Coded<E>::FromText(v.Text());
  return {};
}

// Parses the number's raw text instead of going through a double, which could not hold every
// integer above 2^53 exactly.
Status ReadInt(const json::Value& v, int64_t& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::Number) return Fail(TypeError(v, c.record, c.field, "int64"));
  int64_t n = 0;
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), n);
  // Three ways to fail: the parser did not see an integer, the value overflows
  // (9223372036854775808 is one too many), or characters are left over, as in "1.5" where
  // from_chars stops at the point. The result sits in a local until all three are ruled out.
  if (!v.is_integer || r.ec != std::errc() || r.ptr != v.raw.data() + v.raw.size()) {
    return Fail(Error::New(
        fmt::format("json: cannot unmarshal number {} into field {}.{} of type int64", v.raw, c.record, c.field)));
  }
  out = n;
  return {};
}

Status ReadBool(const json::Value& v, bool& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::Bool) return Fail(TypeError(v, c.record, c.field, "bool"));
  out = v.boolean;
  return {};
}

Status ReadOptBool(const json::Value& v, std::optional<bool>& out, Ctx c) {
  // Null means unset here, which is a different state from false.
  if (v.kind == json::Kind::Null) {
    out.reset();
    return {};
  }
  if (v.kind != json::Kind::Bool) return Fail(TypeError(v, c.record, c.field, "bool"));
  out = v.boolean;
  return {};
}

Status ReadPayload(const json::Value& v, Payload& out, Ctx c) {
  if (v.kind == json::Kind::Null) {
    out = Payload();
    return {};
  }
  if (v.kind != json::Kind::String) return Fail(TypeError(v, c.record, c.field, "[]uint8"));
  // Decoding finishes before the member is touched, so bad base64 leaves the earlier payload in
  // place. The decoded bytes are then moved, not copied, into the payload's shared buffer.
  auto decoded = gocompat::DecodeBase64Strict(v.Text());
  if (!decoded) return Fail(Error::Wrap(fmt::format("json: field {}.{}", c.record, c.field), decoded.error()));
  out = Payload(std::move(*decoded));
  return {};
}

// A list decodes element by element into the existing list, as the decoder does.
template <class T, class F>
Status ReadList(const json::Value& v, std::vector<T>& out, Ctx c, std::string_view type, F&& read_elem) {
  if (v.kind == json::Kind::Null) {
    out.clear();
    return {};
  }
  if (v.kind != json::Kind::Array) return Fail(TypeError(v, c.record, c.field, type));
  // Resizing keeps the elements already there, which shows when a key occurs twice. With ["a","b"]
  // followed by ["c",null], the first element becomes "c" and the null leaves the second as "b".
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    // Stops at the first bad element. The list has its new size by then and earlier elements are
    // replaced, so the caller must discard the record or have read into a temporary.
    if (auto st = read_elem(v.items[i], out[i]); !st) return st;
  }
  return {};
}

// ---- one declaration per record ----
//
// Each record's JSON form is one table of fields in key order: the key, the member
// and when the key is written. The writer walks the table; the reader matches each
// document key against the same table.

// When a field's key is written: always, or left out for "", 0, an unset flag or
// an empty list.
enum class Written { kAlways, kOmitEmpty };

// One row of a record's table. Plain function pointers hide the member's type, so members of
// different types fit in one constexpr array.
template <class R>
struct JSONField {
  std::string_view key;
  void (*write)(json::Writer& w, std::string_view key, const R& record);
  Status (*read)(const json::Value& v, R& record, Ctx c);
  // The same reading as if the member stood alone in its object: all or nothing,
  // the field keeping its value when the member does not decode.
  Status (*read_alone)(const json::Value& v, R& record, Ctx c);
};

// The record a pointer to member belongs to.
template <auto M>
struct MemberOf;
// Takes the pointer-to-member apart, so that a table entry can name the member alone and have the
// record type deduced.
template <class R, class T, T R::*M>
struct MemberOf<M> {
  using Record = R;
};

// Name, used in decoding errors, and field table of each record (below).
template <class R>
struct JSONRecord;

// Declared ahead of their bodies because list items that are records make WriteValue and ReadValue
// call back into them, while the bodies need the field tables that are built from those two.
template <class R>
void WriteRecord(json::Writer& w, const R& record);
template <class R>
Status ReadRecord(const json::Value& v, R& record);

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};

// Type name for errors about a list, such as "[]string" or "[]EvidenceWarning". The string is a
// function-local static, one per item type, so the returned view stays valid after the call.
template <class T>
std::string_view ListTypeName() {
  static const std::string name = [] {
    if constexpr (std::is_same_v<T, std::string>) {
      return std::string("[]string");
    } else {
      return "[]" + std::string(JSONRecord<T>::kName);
    }
  }();
  return name;
}

template <class T>
struct IsCoded : std::false_type {};
template <class E>
struct IsCoded<Coded<E>> : std::true_type {};

template <Written W>
void WriteText(json::Writer& w, std::string_view key, std::string_view v) {
  if constexpr (W == Written::kAlways) {
    w.Field(key, v);
  } else {
    w.FieldOmitEmpty(key, v);
  }
}

// Picks the JSON form from the member's exact type at compile time. The assertions refuse
// combinations that have no meaning, so a wrong table entry fails to build instead of writing an
// unexpected form.
template <Written W, class T>
void WriteValue(json::Writer& w, std::string_view key, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    WriteText<W>(w, key, v);
  } else if constexpr (IsCoded<T>::value || std::is_same_v<T, IntentOperation>) {
    WriteText<W>(w, key, v.Text());
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if constexpr (W == Written::kAlways) {
      w.IntField(key, v);
    } else {
      w.IntFieldOmitEmpty(key, v);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(W == Written::kAlways, "a flag is always written; an optional one is left out when unset");
    w.BoolField(key, v);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    static_assert(W == Written::kOmitEmpty, "an optional flag is left out when unset");
    // An optional flag that holds false is still written; just the unset state drops the key.
    if (v) w.BoolField(key, *v);
  } else if constexpr (std::is_same_v<T, Payload>) {
    static_assert(W == Written::kAlways, "a payload is always written, null when absent");
    WritePayload(w, v);
  } else {
    static_assert(IsList<T>::value, "no JSON form for this member type");
    static_assert(W == Written::kOmitEmpty, "a list is left out when empty");
    // Must return before the key is written, or an empty list would leave a key with no value.
    if (v.empty()) return;
    w.Key(key).BeginArray();
    for (const auto& item : v) {
      if constexpr (std::is_same_v<typename T::value_type, std::string>) {
        w.String(item);
      } else {
        WriteRecord(w, item);
      }
    }
    w.EndArray();
  }
}

// Counterpart of WriteValue: a member type added to one needs a branch in the other, and a place
// in kNullClears if null should empty it.
template <class T>
Status ReadValue(const json::Value& v, T& out, Ctx c) {
  if constexpr (std::is_same_v<T, std::string>) {
    return ReadString(v, out, c);
  } else if constexpr (IsCoded<T>::value) {
    return ReadCoded(v, out, c);
  } else if constexpr (std::is_same_v<T, IntentOperation>) {
    return ReadOperation(v, out, c);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    return ReadInt(v, out, c);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ReadBool(v, out, c);
  } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
    return ReadOptBool(v, out, c);
  } else if constexpr (std::is_same_v<T, Payload>) {
    return ReadPayload(v, out, c);
  } else {
    static_assert(IsList<T>::value, "no JSON form for this member type");
    using Item = typename T::value_type;
    // Text items report errors under the list's own record and field. Record items go through
    // ReadRecord, which sets up a context with the item's record name and its own field.
    return ReadList(v, out, c, ListTypeName<Item>(), [&](const json::Value& e, Item& item) {
      if constexpr (std::is_same_v<Item, std::string>) {
        return ReadString(e, item, c);
      } else {
        return ReadRecord(e, item);
      }
    });
  }
}

// Whether null clears a field (a list, an optional flag, a payload) rather than
// leaving it as it was (a text, a number, a flag).
template <class T>
constexpr bool kNullClears = IsList<T>::value || std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, Payload>;

// Builds a table row for one member. The member pointer is a template argument, not a function
// argument, so the lambdas can use it without capturing anything; a lambda with a capture could
// not convert to the function pointers in JSONField.
template <auto M, Written W = Written::kAlways>
constexpr JSONField<typename MemberOf<M>::Record> Field(std::string_view key) {
  using R = typename MemberOf<M>::Record;
  return {key, [](json::Writer& w, std::string_view k, const R& r) { WriteValue<W>(w, k, r.*M); },
          [](const json::Value& v, R& r, Ctx c) { return ReadValue(v, r.*M, c); },
          [](const json::Value& v, R& r, Ctx c) -> Status {
            using T = std::remove_reference_t<decltype(r.*M)>;
            // Without this early return a null would decode into the empty temporary below and
            // then overwrite the text, number or flag that null is meant to leave alone.
            if (v.kind == json::Kind::Null && !kNullClears<T>) return {};
            // Decoding into a fresh value keeps a half-read list out of the record. It also means
            // list items do not merge with earlier ones: a null text item gives "" here, not the
            // element that stood in its place.
            T alone{};
            if (auto st = ReadValue(v, alone, c); !st) return st;
            r.*M = std::move(alone);
            return {};
          }};
}

constexpr Written kOmitEmpty = Written::kOmitEmpty;

}  // namespace

// The three keys of a next action: its text and the two flags, each read on its own
// as the other members are; the flags written are the ones the value answers.
struct NextActionValueParts {
  enum class Part { kText, kRetryable, kNeedsPerson };

  template <Part P>
  static constexpr JSONField<EvidenceResult> Field(std::string_view key) {
    // The same function serves as both readers, because it is already all or nothing.
    return {key, &Write<P>, &Read<P>, &Read<P>};
  }

 private:
  template <Part P>
  static void Write(json::Writer& w, std::string_view key, const EvidenceResult& r) {
    const NextActionValue& v = r.next_action;
    if constexpr (P == Part::kText) {
      WriteText<kOmitEmpty>(w, key, v.Text());
    } else if constexpr (P == Part::kRetryable) {
      WriteValue<kOmitEmpty>(w, key, v.Retryable());
    } else {
      WriteValue<kOmitEmpty>(w, key, v.NeedsPerson());
    }
  }

  // All or nothing: the value keeps its parts when the member does not decode.
  template <Part P>
  static Status Read(const json::Value& j, EvidenceResult& r, Ctx c) {
    NextActionValue& v = r.next_action;
    if constexpr (P == Part::kText) {
      // Starts from the current text, so a null, which ReadString leaves alone, puts the same text
      // back.
      std::string text(v.Text());
      if (auto st = ReadString(j, text, c); !st) return st;
      // Rebuilds the value from the new text while passing on both stored flags. The three keys
      // may come in either order, and a text read after the flags must not lose them.
      v = NextActionValue::FromStored(text, v.stored_retryable_, v.stored_human_intervention_required_);
    } else {
      std::optional<bool>& flag = P == Part::kRetryable ? v.stored_retryable_ : v.stored_human_intervention_required_;
      // Works on a copy so that a value of the wrong kind leaves the stored flag as it was. Null
      // does get through and unsets it.
      std::optional<bool> read = flag;
      if (auto st = ReadOptBool(j, read, c); !st) return st;
      flag = read;
    }
    return {};
  }
};

namespace {

// Compares every pair of keys at compile time. A repeated key would be written twice into the same
// object. The comparison is exact, so two keys that differ just in case would pass, although
// reading ignores case.
template <class R, std::size_t N>
constexpr bool KeysDistinct(const std::array<JSONField<R>, N>& fields) {
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (fields[i].key == fields[j].key) return false;
    }
  }
  return true;
}

template <>
struct JSONRecord<StructuredIntentChange> {
  using R = StructuredIntentChange;
  static constexpr std::string_view kName = "StructuredIntentChange";
  // The order of the entries is the order of the keys in the output. Moving an entry changes the
  // text that is written, while reading accepts members in whatever order they come.
  static constexpr std::array kFields = {
      Field<&R::file_path>("file_path"),
      Field<&R::source_state>("source_state"),
      Field<&R::read_blob_sha, kOmitEmpty>("read_blob_sha"),
      Field<&R::payload>("payload"),
  };
};

template <>
struct JSONRecord<StructuredIntent> {
  using R = StructuredIntent;
  static constexpr std::string_view kName = "StructuredIntent";
  // Entries without kOmitEmpty are written even when the member is empty, so a default intent
  // still shows "target_repo":"" and "payload":null but has no "changes" key.
  static constexpr std::array kFields = {
      Field<&R::target_repo>("target_repo"),
      Field<&R::target_branch>("target_branch"),
      Field<&R::snapshot_hash>("snapshot_hash"),
      Field<&R::file_path>("file_path"),
      Field<&R::operation>("operation"),
      Field<&R::agent_message, kOmitEmpty>("agent_message"),
      Field<&R::parent_pr_number, kOmitEmpty>("parent_pr_number"),
      Field<&R::expected_parent_head_commit, kOmitEmpty>("expected_parent_head_commit"),
      Field<&R::source_state>("source_state"),
      Field<&R::read_blob_sha, kOmitEmpty>("read_blob_sha"),
      Field<&R::payload>("payload"),
      Field<&R::payload_hash, kOmitEmpty>("payload_hash"),
      Field<&R::changes, kOmitEmpty>("changes"),
  };
};

template <>
struct JSONRecord<EvidenceWarning> {
  using R = EvidenceWarning;
  static constexpr std::string_view kName = "EvidenceWarning";
  static constexpr std::array kFields = {
      Field<&R::code, kOmitEmpty>("code"),
      Field<&R::message, kOmitEmpty>("message"),
      Field<&R::severity, kOmitEmpty>("severity"),
  };
};

template <>
struct JSONRecord<ChangeFailure> {
  using R = ChangeFailure;
  static constexpr std::string_view kName = "ChangeFailure";
  // No key is left out here, so a change_index of 0 appears as 0 instead of vanishing.
  static constexpr std::array kFields = {
      Field<&R::change_index>("change_index"), Field<&R::display_index>("display_index"),
      Field<&R::file_path>("file_path"),       Field<&R::code>("code"),
      Field<&R::message>("message"),
  };
};

template <>
struct JSONRecord<EvidenceResult> {
  using R = EvidenceResult;
  static constexpr std::string_view kName = "EvidenceResult";
  // The three next-action entries all work on the single next_action member, yet take separate
  // places in the key order like ordinary fields. The two plain flags further down are written
  // even when false, since WriteValue allows nothing else for a bool.
  static constexpr std::array kFields = {
      Field<&R::intent_id>("intent_id"),
      Field<&R::request_id, kOmitEmpty>("request_id"),
      Field<&R::decision>("decision"),
      Field<&R::reject_stage, kOmitEmpty>("reject_stage"),
      Field<&R::reason, kOmitEmpty>("reason"),
      Field<&R::warnings, kOmitEmpty>("warnings"),
      Field<&R::warning_details, kOmitEmpty>("warning_details"),
      NextActionValueParts::Field<NextActionValueParts::Part::kText>("required_next_action"),
      NextActionValueParts::Field<NextActionValueParts::Part::kRetryable>("retryable"),
      NextActionValueParts::Field<NextActionValueParts::Part::kNeedsPerson>("human_intervention_required"),
      Field<&R::evidence_ref, kOmitEmpty>("evidence_ref"),
      Field<&R::policy_hash, kOmitEmpty>("policy_hash"),
      Field<&R::target_branch, kOmitEmpty>("target_branch"),
      Field<&R::base_sha, kOmitEmpty>("base_sha"),
      Field<&R::head_sha, kOmitEmpty>("head_sha"),
      Field<&R::created_branch, kOmitEmpty>("created_branch"),
      Field<&R::reused_existing_pr>("reused_existing_pr"),
      Field<&R::fresh_drift_check_performed>("fresh_drift_check_performed"),
      Field<&R::pull_request_number, kOmitEmpty>("pull_request_number"),
      Field<&R::pr_url, kOmitEmpty>("pr_url"),
      Field<&R::check_run_id, kOmitEmpty>("check_run_id"),
      Field<&R::comment_id, kOmitEmpty>("comment_id"),
      Field<&R::record_id, kOmitEmpty>("record_id"),
      Field<&R::integrity_hash, kOmitEmpty>("integrity_hash"),
      Field<&R::requested_effect_hash, kOmitEmpty>("requested_effect_hash"),
      Field<&R::request_status, kOmitEmpty>("request_status"),
      Field<&R::replay_status, kOmitEmpty>("replay_status"),
      Field<&R::failed_changes, kOmitEmpty>("failed_changes"),
  };
};

// A new record needs its own line here; nothing else checks its table for repeated keys.
static_assert(KeysDistinct(JSONRecord<StructuredIntentChange>::kFields));
static_assert(KeysDistinct(JSONRecord<StructuredIntent>::kFields));
static_assert(KeysDistinct(JSONRecord<EvidenceWarning>::kFields));
static_assert(KeysDistinct(JSONRecord<ChangeFailure>::kFields));
static_assert(KeysDistinct(JSONRecord<EvidenceResult>::kFields));

template <class R>
const std::vector<std::string_view>& KeysOf() {
  // Built once per record, on first use, in table order. Position i here must be position i in
  // kFields, because the readers use a match in this list as an index into the table.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (const auto& f : JSONRecord<R>::kFields) k.push_back(f.key);
    return k;
  }();
  return keys;
}

template <class R>
void WriteRecord(json::Writer& w, const R& record) {
  w.BeginObject();
  // Each entry decides for itself whether its key appears, so the loop needs no knowledge of
  // omission rules.
  for (const auto& f : JSONRecord<R>::kFields) f.write(w, f.key, record);
  w.EndObject();
}

// Walks an object's members in document order and reads each one that maps to a
// declared field into it.
template <class R>
Status ReadRecord(const json::Value& v, R& record) {
  constexpr std::string_view name = JSONRecord<R>::kName;
  // Null counts as success and changes nothing, so a null item in a list of records leaves that
  // element as it stood.
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::Object) {
    return Fail(Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v.kind), name)));
  }
  const auto& keys = KeysOf<R>();
  for (const auto& m : v.members) {
    const size_t i = json::MatchDeclaredIndex(m.key, keys);
    if (i == json::kNoMatch) continue;
    const JSONField<R>& f = JSONRecord<R>::kFields[i];
    // The first failure ends the read with the earlier members already stored, so a record is
    // usable only after success. The context takes the declared key, which means errors show that
    // spelling even when the document used another case.
    if (auto st = f.read(m.value, record, Ctx{name, f.key}); !st) return st;
  }
  return {};
}

// Every member of an object that decodes on its own, read as if it stood alone.
template <class R>
void ReadDecodableMembers(const json::Value& v, R& record) {
  // Anything but an object has no members to save, so the record stays as it was passed in.
  if (v.kind != json::Kind::Object) return;
  const auto& keys = KeysOf<R>();
  for (const auto& m : v.members) {
    const size_t i = json::MatchDeclaredIndex(m.key, keys);
    if (i == json::kNoMatch) continue;
    // The status of each member is dropped on purpose: read_alone leaves the field untouched on
    // failure, and the loop moves on to the next member.
    const JSONField<R>& f = JSONRecord<R>::kFields[i];
    (void)f.read_alone(m.value, record, Ctx{JSONRecord<R>::kName, f.key});
  }
}

}  // namespace

bool IsSingleWrite(const StructuredIntent& intent) { return intent.operation.Kind() == Operation::kWrite; }
bool IsWriteSet(const StructuredIntent& intent) {
  const std::optional<Operation> op = intent.operation.Kind();
  // The operation may have no known kind; testing op first makes the answer false instead of
  // dereferencing an empty optional.
  return op && IsWriteSet(*op);
}
bool IsUpdateGatewayPRWriteSet(const StructuredIntent& intent) {
  return intent.operation.Kind() == Operation::kUpdateGatewayPRWriteSet;
}

// Returns pointers into intent.changes. They hold only while the intent is alive and its changes
// are neither resized nor reassigned, so do not pass a temporary intent. The stable sort keeps
// changes with the same path in their given order, which makes the result match NormalizedChanges
// even with duplicates.
std::vector<const StructuredIntentChange*> NormalizedChangeRefs(const StructuredIntent& intent) {
  std::vector<const StructuredIntentChange*> out;
  out.reserve(intent.changes.size());
  for (const auto& c : intent.changes) out.push_back(&c);
  std::stable_sort(out.begin(), out.end(), [](const StructuredIntentChange* a, const StructuredIntentChange* b) {
    return a->file_path < b->file_path;
  });
  return out;
}

// Sorts a copy, so the result does not depend on the intent's lifetime. Byte order puts upper case
// first: "a/x" and "B" come out as "B", "a/x", since 'B' is 66 and 'a' is 97.
std::vector<StructuredIntentChange> NormalizedChanges(const StructuredIntent& intent) {
  std::vector<StructuredIntentChange> out = intent.changes;
  // std::string compares as unsigned bytes (char_traits<char> is memcmp-like).
  std::stable_sort(out.begin(), out.end(), [](const StructuredIntentChange& a, const StructuredIntentChange& b) {
    return a.file_path < b.file_path;
  });
  return out;
}

// These overloads write into the caller's writer, so a record can be placed inside a larger
// document. ToJSON below wraps them for a record that is the whole text.
void WriteJSON(json::Writer& w, const StructuredIntentChange& c) { WriteRecord(w, c); }
void WriteJSON(json::Writer& w, const StructuredIntent& intent) { WriteRecord(w, intent); }
void WriteJSON(json::Writer& w, const EvidenceWarning& warning) { WriteRecord(w, warning); }
void WriteJSON(json::Writer& w, const ChangeFailure& failure) { WriteRecord(w, failure); }
void WriteJSON(json::Writer& w, const EvidenceResult& result) { WriteRecord(w, result); }

std::string ToJSON(const StructuredIntent& intent) {
  json::Writer w;
  WriteJSON(w, intent);
  return w.Take();
}

std::string ToJSON(const EvidenceResult& result) {
  json::Writer w;
  WriteJSON(w, result);
  return w.Take();
}

// Fails on text that does not parse or on the first member of the wrong type, and drops whatever
// was read up to then. It does not demand any key: both "{}" and "null" succeed and give a default
// result.
Result<EvidenceResult> EvidenceResultFromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  EvidenceResult r;
  if (auto st = ReadRecord(*v, r); !st) return Fail(st.error());
  return r;
}

// For {"intent_id":"x","check_run_id":"7"} the strict pass fails on the quoted number; the second
// pass then keeps intent_id as "x" and leaves check_run_id at 0.
EvidenceResult EvidenceResultFromDecodableJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return {};
  EvidenceResult r;
  if (ReadRecord(*v, r)) return r;
  // The failed pass may have left members behind, even a partly filled list. Starting again from
  // an empty result makes the outcome depend on the second pass alone.
  r = EvidenceResult();
  ReadDecodableMembers(*v, r);
  return r;
}

// Lists all declared keys, including those a given result would leave out. The reference is to the
// static list that the readers match against, so it stays valid.
const std::vector<std::string_view>& EvidenceResultJSONKeys() { return KeysOf<EvidenceResult>(); }

// Checks JSON types, not meaning: a missing key leaves its member at the default, and an intent
// read from "{}" is accepted. Requirements on the content are left to the caller.
Result<StructuredIntent> StructuredIntentFromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  StructuredIntent in;
  if (auto st = ReadRecord(*v, in); !st) return Fail(st.error());
  return in;
}

}  // namespace gw::core
