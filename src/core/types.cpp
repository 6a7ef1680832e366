#include "core/types.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/gocompat.hpp"

namespace gw::core {
namespace {

bool OperationIs(const StructuredIntent& intent, std::string_view want) {
  return gocompat::EqualFold(gocompat::TrimSpace(intent.operation), want);
}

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

Error TypeError(const json::Value& v, std::string_view record, std::string_view field, std::string_view type) {
  return Error::New(
      fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", KindName(v.kind), record, field, type));
}

struct Ctx {
  std::string_view record;
  std::string_view field;
};

Status ReadString(const json::Value& v, std::string& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::String) return Fail(TypeError(v, c.record, c.field, "string"));
  out = v.Text();
  return {};
}

template <typename E>
Status ReadCoded(const json::Value& v, Coded<E>& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::String) return Fail(TypeError(v, c.record, c.field, "string"));
  out = Coded<E>::FromText(v.Text());
  return {};
}

Status ReadInt(const json::Value& v, int64_t& out, Ctx c) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::Number) return Fail(TypeError(v, c.record, c.field, "int64"));
  int64_t n = 0;
  auto r = std::from_chars(v.raw.data(), v.raw.data() + v.raw.size(), n);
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
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i) {
    if (auto st = read_elem(v.items[i], out[i]); !st) return st;
  }
  return {};
}

// Walks an object's members in document order, handing each one that maps to a
// declared field to apply(field, value).
template <class F>
Status ForEachField(const json::Value& v, const std::vector<std::string_view>& declared, std::string_view record,
                    F&& apply) {
  if (v.kind == json::Kind::Null) return {};
  if (v.kind != json::Kind::Object) {
    return Fail(Error::New(fmt::format("json: cannot unmarshal {} into value of type {}", KindName(v.kind), record)));
  }
  for (const auto& m : v.members) {
    std::string_view field = json::MatchDeclared(m.key, declared);
    if (field.empty()) continue;
    if (auto st = apply(field, m.value); !st) return st;
  }
  return {};
}

const std::vector<std::string_view> kChangeFields = {"file_path", "source_state", "read_blob_sha", "payload"};

const std::vector<std::string_view> kIntentFields = {
    "target_repo",  "target_branch", "snapshot_hash",    "file_path",
    "operation",    "agent_message", "parent_pr_number", "expected_parent_head_commit",
    "source_state", "read_blob_sha", "payload",          "payload_hash",
    "changes"};

const std::vector<std::string_view> kWarningFields = {"code", "message", "severity"};

const std::vector<std::string_view> kFailureFields = {"change_index", "display_index", "file_path", "code", "message"};

const std::vector<std::string_view> kResultFields = {"intent_id",
                                                     "request_id",
                                                     "decision",
                                                     "reject_stage",
                                                     "reason",
                                                     "warnings",
                                                     "warning_details",
                                                     "required_next_action",
                                                     "retryable",
                                                     "human_intervention_required",
                                                     "evidence_ref",
                                                     "policy_hash",
                                                     "target_branch",
                                                     "base_sha",
                                                     "head_sha",
                                                     "created_branch",
                                                     "reused_existing_pr",
                                                     "fresh_drift_check_performed",
                                                     "pull_request_number",
                                                     "pr_url",
                                                     "check_run_id",
                                                     "comment_id",
                                                     "record_id",
                                                     "integrity_hash",
                                                     "requested_effect_hash",
                                                     "request_status",
                                                     "replay_status",
                                                     "failed_changes"};

Status ReadChange(const json::Value& v, StructuredIntentChange& c) {
  constexpr std::string_view rec = "StructuredIntentChange";
  return ForEachField(v, kChangeFields, rec, [&](std::string_view f, const json::Value& x) -> Status {
    Ctx ctx{rec, f};
    if (f == "file_path") return ReadString(x, c.file_path, ctx);
    if (f == "source_state") return ReadString(x, c.source_state, ctx);
    if (f == "read_blob_sha") return ReadString(x, c.read_blob_sha, ctx);
    return ReadPayload(x, c.payload, ctx);
  });
}

Status ReadIntent(const json::Value& v, StructuredIntent& in) {
  constexpr std::string_view rec = "StructuredIntent";
  return ForEachField(v, kIntentFields, rec, [&](std::string_view f, const json::Value& x) -> Status {
    Ctx ctx{rec, f};
    if (f == "target_repo") return ReadString(x, in.target_repo, ctx);
    if (f == "target_branch") return ReadString(x, in.target_branch, ctx);
    if (f == "snapshot_hash") return ReadString(x, in.snapshot_hash, ctx);
    if (f == "file_path") return ReadString(x, in.file_path, ctx);
    if (f == "operation") return ReadString(x, in.operation, ctx);
    if (f == "agent_message") return ReadString(x, in.agent_message, ctx);
    if (f == "parent_pr_number") return ReadInt(x, in.parent_pr_number, ctx);
    if (f == "expected_parent_head_commit") return ReadString(x, in.expected_parent_head_commit, ctx);
    if (f == "source_state") return ReadString(x, in.source_state, ctx);
    if (f == "read_blob_sha") return ReadString(x, in.read_blob_sha, ctx);
    if (f == "payload") return ReadPayload(x, in.payload, ctx);
    if (f == "payload_hash") return ReadString(x, in.payload_hash, ctx);
    return ReadList(x, in.changes, ctx, "[]StructuredIntentChange", ReadChange);
  });
}

Status ReadWarning(const json::Value& v, EvidenceWarning& w) {
  constexpr std::string_view rec = "EvidenceWarning";
  return ForEachField(v, kWarningFields, rec, [&](std::string_view f, const json::Value& x) -> Status {
    Ctx ctx{rec, f};
    if (f == "code") return ReadString(x, w.code, ctx);
    if (f == "message") return ReadString(x, w.message, ctx);
    return ReadString(x, w.severity, ctx);
  });
}

Status ReadFailure(const json::Value& v, ChangeFailure& cf) {
  constexpr std::string_view rec = "ChangeFailure";
  return ForEachField(v, kFailureFields, rec, [&](std::string_view f, const json::Value& x) -> Status {
    Ctx ctx{rec, f};
    if (f == "change_index") return ReadInt(x, cf.change_index, ctx);
    if (f == "display_index") return ReadInt(x, cf.display_index, ctx);
    if (f == "file_path") return ReadString(x, cf.file_path, ctx);
    if (f == "code") return ReadString(x, cf.code, ctx);
    return ReadString(x, cf.message, ctx);
  });
}

Status ReadResult(const json::Value& v, EvidenceResult& r) {
  constexpr std::string_view rec = "EvidenceResult";
  return ForEachField(v, kResultFields, rec, [&](std::string_view f, const json::Value& x) -> Status {
    Ctx ctx{rec, f};
    if (f == "intent_id") return ReadString(x, r.intent_id, ctx);
    if (f == "request_id") return ReadString(x, r.request_id, ctx);
    if (f == "decision") return ReadCoded(x, r.decision, ctx);
    if (f == "reject_stage") return ReadCoded(x, r.reject_stage, ctx);
    if (f == "reason") return ReadString(x, r.reason, ctx);
    if (f == "warnings") {
      return ReadList(x, r.warnings, ctx, "[]string",
                      [&](const json::Value& e, std::string& s) { return ReadString(e, s, ctx); });
    }
    if (f == "warning_details") return ReadList(x, r.warning_details, ctx, "[]EvidenceWarning", ReadWarning);
    if (f == "required_next_action") return ReadString(x, r.required_next_action, ctx);
    if (f == "retryable") return ReadOptBool(x, r.retryable, ctx);
    if (f == "human_intervention_required") return ReadOptBool(x, r.human_intervention_required, ctx);
    if (f == "evidence_ref") return ReadString(x, r.evidence_ref, ctx);
    if (f == "policy_hash") return ReadString(x, r.policy_hash, ctx);
    if (f == "target_branch") return ReadString(x, r.target_branch, ctx);
    if (f == "base_sha") return ReadString(x, r.base_sha, ctx);
    if (f == "head_sha") return ReadString(x, r.head_sha, ctx);
    if (f == "created_branch") return ReadString(x, r.created_branch, ctx);
    if (f == "reused_existing_pr") return ReadBool(x, r.reused_existing_pr, ctx);
    if (f == "fresh_drift_check_performed") return ReadBool(x, r.fresh_drift_check_performed, ctx);
    if (f == "pull_request_number") return ReadInt(x, r.pull_request_number, ctx);
    if (f == "pr_url") return ReadString(x, r.pr_url, ctx);
    if (f == "check_run_id") return ReadInt(x, r.check_run_id, ctx);
    if (f == "comment_id") return ReadInt(x, r.comment_id, ctx);
    if (f == "record_id") return ReadInt(x, r.record_id, ctx);
    if (f == "integrity_hash") return ReadString(x, r.integrity_hash, ctx);
    if (f == "requested_effect_hash") return ReadString(x, r.requested_effect_hash, ctx);
    if (f == "request_status") return ReadCoded(x, r.request_status, ctx);
    if (f == "replay_status") return ReadString(x, r.replay_status, ctx);
    return ReadList(x, r.failed_changes, ctx, "[]ChangeFailure", ReadFailure);
  });
}

}  // namespace

bool IsSingleWrite(const StructuredIntent& intent) { return OperationIs(intent, "write"); }
bool IsWriteSet(const StructuredIntent& intent) { return OperationIs(intent, "write_set"); }
bool IsUpdateGatewayPRWriteSet(const StructuredIntent& intent) {
  return OperationIs(intent, "update_gateway_pr_write_set");
}

std::vector<const StructuredIntentChange*> NormalizedChangeRefs(const StructuredIntent& intent) {
  std::vector<const StructuredIntentChange*> out;
  out.reserve(intent.changes.size());
  for (const auto& c : intent.changes) out.push_back(&c);
  std::stable_sort(out.begin(), out.end(), [](const StructuredIntentChange* a, const StructuredIntentChange* b) {
    return a->file_path < b->file_path;
  });
  return out;
}

std::vector<StructuredIntentChange> NormalizedChanges(const StructuredIntent& intent) {
  std::vector<StructuredIntentChange> out = intent.changes;
  // std::string compares as unsigned bytes (char_traits<char> is memcmp-like).
  std::stable_sort(out.begin(), out.end(), [](const StructuredIntentChange& a, const StructuredIntentChange& b) {
    return a.file_path < b.file_path;
  });
  return out;
}

void WriteJSON(json::Writer& w, const StructuredIntentChange& c) {
  w.BeginObject();
  w.Field("file_path", c.file_path);
  w.Field("source_state", c.source_state);
  w.FieldOmitEmpty("read_blob_sha", c.read_blob_sha);
  WritePayload(w, c.payload);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const StructuredIntent& in) {
  w.BeginObject();
  w.Field("target_repo", in.target_repo);
  w.Field("target_branch", in.target_branch);
  w.Field("snapshot_hash", in.snapshot_hash);
  w.Field("file_path", in.file_path);
  w.Field("operation", in.operation);
  w.FieldOmitEmpty("agent_message", in.agent_message);
  w.IntFieldOmitEmpty("parent_pr_number", in.parent_pr_number);
  w.FieldOmitEmpty("expected_parent_head_commit", in.expected_parent_head_commit);
  w.Field("source_state", in.source_state);
  w.FieldOmitEmpty("read_blob_sha", in.read_blob_sha);
  WritePayload(w, in.payload);
  w.FieldOmitEmpty("payload_hash", in.payload_hash);
  if (!in.changes.empty()) {
    w.Key("changes").BeginArray();
    for (const auto& c : in.changes) WriteJSON(w, c);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const EvidenceWarning& warning) {
  w.BeginObject();
  w.FieldOmitEmpty("code", warning.code);
  w.FieldOmitEmpty("message", warning.message);
  w.FieldOmitEmpty("severity", warning.severity);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const ChangeFailure& f) {
  w.BeginObject();
  w.IntField("change_index", f.change_index);
  w.IntField("display_index", f.display_index);
  w.Field("file_path", f.file_path);
  w.Field("code", f.code);
  w.Field("message", f.message);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const EvidenceResult& r) {
  w.BeginObject();
  w.Field("intent_id", r.intent_id);
  w.FieldOmitEmpty("request_id", r.request_id);
  w.Field("decision", r.decision.Text());
  w.FieldOmitEmpty("reject_stage", r.reject_stage.Text());
  w.FieldOmitEmpty("reason", r.reason);
  if (!r.warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const auto& s : r.warnings) w.String(s);
    w.EndArray();
  }
  if (!r.warning_details.empty()) {
    w.Key("warning_details").BeginArray();
    for (const auto& d : r.warning_details) WriteJSON(w, d);
    w.EndArray();
  }
  w.FieldOmitEmpty("required_next_action", r.required_next_action);
  if (r.retryable) w.BoolField("retryable", *r.retryable);
  if (r.human_intervention_required) w.BoolField("human_intervention_required", *r.human_intervention_required);
  w.FieldOmitEmpty("evidence_ref", r.evidence_ref);
  w.FieldOmitEmpty("policy_hash", r.policy_hash);
  w.FieldOmitEmpty("target_branch", r.target_branch);
  w.FieldOmitEmpty("base_sha", r.base_sha);
  w.FieldOmitEmpty("head_sha", r.head_sha);
  w.FieldOmitEmpty("created_branch", r.created_branch);
  w.BoolField("reused_existing_pr", r.reused_existing_pr);
  w.BoolField("fresh_drift_check_performed", r.fresh_drift_check_performed);
  w.IntFieldOmitEmpty("pull_request_number", r.pull_request_number);
  w.FieldOmitEmpty("pr_url", r.pr_url);
  w.IntFieldOmitEmpty("check_run_id", r.check_run_id);
  w.IntFieldOmitEmpty("comment_id", r.comment_id);
  w.IntFieldOmitEmpty("record_id", r.record_id);
  w.FieldOmitEmpty("integrity_hash", r.integrity_hash);
  w.FieldOmitEmpty("requested_effect_hash", r.requested_effect_hash);
  w.FieldOmitEmpty("request_status", r.request_status.Text());
  w.FieldOmitEmpty("replay_status", r.replay_status);
  if (!r.failed_changes.empty()) {
    w.Key("failed_changes").BeginArray();
    for (const auto& f : r.failed_changes) WriteJSON(w, f);
    w.EndArray();
  }
  w.EndObject();
}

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

Result<EvidenceResult> EvidenceResultFromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  EvidenceResult r;
  if (auto st = ReadResult(*v, r); !st) return Fail(st.error());
  return r;
}

Result<StructuredIntent> StructuredIntentFromJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  StructuredIntent in;
  if (auto st = ReadIntent(*v, in); !st) return Fail(st.error());
  return in;
}

}  // namespace gw::core
