/*
 * Checks the intent and evidence types and their JSON forms. The first tests cover how the
 * operation text is classified and how changes are ordered; the rest compare ToJSON output byte
 * for byte, then read it back and compare whole values. Key order, omitted keys and the difference
 * between null and empty are therefore part of what is fixed here. Reading is more lenient than
 * writing about key case and unknown keys, but strict about value types.
 */
#include "core/types.hpp"
#include "core/outcome_enums.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::core {
namespace {

// Passes the text to IntentOperation as it is, so the predicates under test have to do the
// trimming and case folding.
StructuredIntent WithOperation(std::string op) {
  StructuredIntent in;
  in.operation = IntentOperation(std::move(op));
  return in;
}

TEST(OperationPredicates, TrimAndFoldCase) {
  struct Case {
    std::string op;
    bool single, set, update;
  };
  const std::vector<Case> cases = {
      {"write", true, false, false},
      {"WRITE", true, false, false},
      {"\t write \n", true, false, false},
      {" Write_Set ", false, true, false},
      {"write_set", false, true, false},
      {"write-set", false, false, false},
      {"Update_Gateway_PR_Write_Set\u00a0", false, false, true},
      {"update_gateway_pr_write_set", false, false, true},
      {"writes", false, false, false},
      {"", false, false, false},
      {"\u200bwrite", false, false, false},  // zero-width space is not white space
  };
  for (const auto& c : cases) {
    auto in = WithOperation(c.op);
    EXPECT_EQ(IsSingleWrite(in), c.single) << c.op;
    EXPECT_EQ(IsWriteSet(in), c.set) << c.op;
    EXPECT_EQ(IsUpdateGatewayPRWriteSet(in), c.update) << c.op;
  }
}

// Reduces changes to their paths, in order, so that a failed comparison shows the order directly.
std::vector<std::string> Paths(const std::vector<StructuredIntentChange>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.file_path);
  return out;
}

// The order is by unsigned byte: A (0x41) comes before a (0x61), and dir/z before dir0 because the
// slash is 0x2f and 0 is 0x30. The path starting with 0xc3 comes last; comparing signed characters
// would put it first.
TEST(NormalizedChanges, SortsByBytesAndLeavesIntentAlone) {
  StructuredIntent in;
  for (const char* p : {"b.txt", "dir0", "A.txt", "dir/z", "a.txt", "\xc3\xa9.txt"}) {
    StructuredIntentChange c;
    c.file_path = p;
    in.changes.push_back(c);
  }
  EXPECT_EQ(Paths(NormalizedChanges(in)),
            (std::vector<std::string>{"A.txt", "a.txt", "b.txt", "dir/z", "dir0", "\xc3\xa9.txt"}));
  // The sorted list is a separate copy; the intent keeps the order in which the changes were
  // given.
  EXPECT_EQ(Paths(in.changes), (std::vector<std::string>{"b.txt", "dir0", "A.txt", "dir/z", "a.txt", "\xc3\xa9.txt"}));
  EXPECT_TRUE(NormalizedChanges(StructuredIntent{}).empty());
}

TEST(IntentJSON, WriteFormWithEmptyPayload) {
  StructuredIntent in;
  in.target_repo = "acme/widgets";
  in.target_branch = "main";
  in.snapshot_hash = "abc";
  in.file_path = "docs/a<b>.md";
  in.operation = IntentOperation(Operation::kWrite);
  in.source_state = "absent";
  // An empty payload is present, which is not the same as having none: it is written as "" where a
  // missing one is written as null.
  in.payload = Payload("");
  EXPECT_EQ(
      ToJSON(in),
      R"({"target_repo":"acme/widgets","target_branch":"main","snapshot_hash":"abc","file_path":"docs/a\u003cb\u003e.md",)"
      R"("operation":"write","source_state":"absent","payload":""})");

  in.agent_message = "note";
  in.read_blob_sha = "r1";
  in.source_state = "present";
  in.payload = Payload("hi!");
  in.payload_hash = "ph";
  // The fields set since the first check appear at their fixed places between the others, not at
  // the end. The payload is written in base64, so "hi!" becomes aGkh.
  EXPECT_EQ(
      ToJSON(in),
      R"({"target_repo":"acme/widgets","target_branch":"main","snapshot_hash":"abc","file_path":"docs/a\u003cb\u003e.md",)"
      R"("operation":"write","agent_message":"note","source_state":"present","read_blob_sha":"r1","payload":"aGkh",)"
      R"("payload_hash":"ph"})");
}

TEST(IntentJSON, WriteSetAndFollowUpForms) {
  StructuredIntent in;
  in.target_repo = "acme/widgets";
  in.operation = IntentOperation(Operation::kUpdateGatewayPRWriteSet);
  in.parent_pr_number = 12;
  in.expected_parent_head_commit = "head";
  StructuredIntentChange a;
  a.file_path = "a";
  a.source_state = "present";
  a.read_blob_sha = "blob";
  // The length is given explicitly because the first byte is zero and would otherwise end the
  // string. The two bytes 00 ff become AP8= in base64, which shows that payloads may hold
  // arbitrary bytes.
  a.payload = Payload(std::string("\x00\xff", 2));
  StructuredIntentChange b;
  b.file_path = "b";
  b.source_state = "absent";
  b.payload = Payload("");
  in.changes = {a, b};
  // The intent's own payload was never set and is written as null, while change b has an empty one
  // and is written as "". Change b also has no read_blob_sha, so that key is left out of its
  // object.
  EXPECT_EQ(ToJSON(in),
            R"({"target_repo":"acme/widgets","target_branch":"","snapshot_hash":"","file_path":"",)"
            R"("operation":"update_gateway_pr_write_set","parent_pr_number":12,"expected_parent_head_commit":"head",)"
            R"("source_state":"","payload":null,"changes":[)"
            R"({"file_path":"a","source_state":"present","read_blob_sha":"blob","payload":"AP8="},)"
            R"({"file_path":"b","source_state":"absent","payload":""}]})");

  // These seven keys are written even for an empty intent; changes, parent_pr_number and the other
  // optional ones are left out.
  StructuredIntent empty;
  EXPECT_EQ(
      ToJSON(empty),
      R"({"target_repo":"","target_branch":"","snapshot_hash":"","file_path":"","operation":"","source_state":"","payload":null})");
}

TEST(IntentJSON, RoundTrips) {
  StructuredIntent in;
  in.target_repo = "acme/w";
  in.operation = IntentOperation(Operation::kWriteSet);
  in.parent_pr_number = 3;
  in.payload_hash = "x";
  StructuredIntentChange c;
  c.file_path = "p";
  c.source_state = "present";
  c.payload = Payload("content\n");
  // Both entries start as the same change, and the second then gets an empty payload. The two
  // changes thus cover a filled and an empty payload, while the intent's own payload stays unset.
  in.changes = {c, c};
  in.changes[1].payload = Payload("");
  auto back = StructuredIntentFromJSON(ToJSON(in));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, in);
  // Presence has to survive the trip: null reads back as no payload, and "" as a payload of zero
  // bytes.
  EXPECT_FALSE(back->payload.Present());
  EXPECT_TRUE(back->changes[1].payload.Present());

  // The same intent again, now with a payload that is present but empty at the top level too.
  in.payload = Payload("");
  back = StructuredIntentFromJSON(ToJSON(in));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, in);
}

// Every field holds a value of its own, so a field the JSON form forgets, or
// reads into another member, shows as a difference.
TEST(IntentJSON, EveryFieldRoundTrips) {
  // A write with a parent pull request and a list of changes is an unusual mix; it works here
  // because reading checks the types of the members, not whether they suit the operation.
  StructuredIntent in;
  in.target_repo = "acme/w";
  in.target_branch = "main";
  in.snapshot_hash = "snap";
  in.file_path = "f.txt";
  in.operation = IntentOperation(Operation::kWrite);
  in.agent_message = "note";
  in.parent_pr_number = 8;
  in.expected_parent_head_commit = "parent";
  in.source_state = "present";
  in.read_blob_sha = "blob";
  in.payload = Payload("bytes");
  in.payload_hash = "hash";
  // The values differ from those of the intent's fields of the same name, so mixing up the two
  // levels would show.
  StructuredIntentChange c;
  c.file_path = "c.txt";
  c.source_state = "absent";
  c.read_blob_sha = "cblob";
  c.payload = Payload("change");
  in.changes = {c};
  auto back = StructuredIntentFromJSON(ToJSON(in));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, in);
}

TEST(IntentJSON, ReadsKeysLikeTheDecoder) {
  // Keys match whatever their letter case, so Target_Repo and target_repo set the same field and
  // c/d, the second, is what remains. Unknown members are skipped, however deeply nested. The
  // rules hold inside the changes as well.
  auto in = StructuredIntentFromJSON(
      R"({"OPERATION":"write","Target_Repo":"a/b","target_repo":"c/d","file_path":"f","file_path":null,)"
      R"("unknown":{"x":[1]},"payload":"aGkh","Parent_PR_Number":7,"changes":[{"FILE_PATH":"x","Payload":null}]})");
  ASSERT_TRUE(in.has_value()) << in.error().Message();
  EXPECT_EQ(in->operation.Text(), "write");
  EXPECT_EQ(in->target_repo, "c/d");
  EXPECT_EQ(in->file_path, "f");  // null leaves the text as it was
  EXPECT_EQ(in->payload.View(), "hi!");
  EXPECT_EQ(in->parent_pr_number, 7);
  ASSERT_EQ(in->changes.size(), 1u);
  EXPECT_EQ(in->changes[0].file_path, "x");
  EXPECT_FALSE(in->changes[0].payload.Present());

  // A document that is just null is accepted and gives an empty intent, unlike an array or a
  // string.
  auto null_doc = StructuredIntentFromJSON("null");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_EQ(*null_doc, StructuredIntent{});
}

TEST(IntentJSON, RejectsWrongTypes) {
  // Besides plain type mismatches, the list has a fraction, an integer too large for the field, a
  // payload that isn't base64, text after the end of the object and an empty document.
  for (const char* doc : {R"({"operation":5})", R"({"parent_pr_number":"7"})", R"({"parent_pr_number":1.5})",
                          R"({"parent_pr_number":99999999999999999999})", R"({"payload":"not base64!"})",
                          R"({"changes":{}})", R"({"changes":[1]})", R"([])", R"("x")", R"({"a":1} x)", ""}) {
    EXPECT_FALSE(StructuredIntentFromJSON(doc).has_value()) << doc;
  }
}

// The text fields intent_id and decision are written even when empty, and the two booleans even
// when false; the other fields leave out their keys when unset.
TEST(EvidenceJSON, EmptyResultHasFourKeys) {
  EXPECT_EQ(ToJSON(EvidenceResult{}),
            R"({"intent_id":"","decision":"","reused_existing_pr":false,"fresh_drift_check_performed":false})");
}

// Fills the result with recognisable values so that a misplaced or forgotten field shows in the
// output. The key order test and the round trip test both use it, so a new field added here also
// needs a place in the expected JSON.
EvidenceResult FullResult() {
  EvidenceResult r;
  r.intent_id = "id";
  r.request_id = "req";
  r.decision = core::Decision::kBlocked;
  r.reject_stage = core::RejectStageValue::FromText("policy");
  r.reason = "a & b";
  r.warnings = {"w1", "w2"};
  // The second entry has only a message, to show that an empty code and severity are left out of a
  // warning detail.
  r.warning_details = {{"w1", "m1", "warning"}, {"", "only message", ""}};
  // Only the action is set; its retryable and human_intervention_required flags come from the
  // action itself and still appear in the output.
  r.next_action = core::NextAction::kRetryAfterBackoff;
  r.evidence_ref = "ref";
  r.policy_hash = "ph";
  r.target_branch = "main";
  r.base_sha = "base";
  r.head_sha = "head";
  r.created_branch = "gw/x";
  r.reused_existing_pr = true;
  r.fresh_drift_check_performed = true;
  r.pull_request_number = 4;
  r.pr_url = "https://example.test/pr/4";
  // This is 2^53 + 1, which a double can't hold. Passing the number through floating point on the
  // way out or back would turn it into 9007199254740992 and fail the test.
  r.check_run_id = 9007199254740993;
  r.comment_id = -2;
  r.record_id = 6;
  r.integrity_hash = "ih";
  r.requested_effect_hash = "reh";
  r.request_status = core::RequestStatusValue::FromText("st");
  r.replay_status = "replayed";
  // The index 0 and the empty message are written all the same: a failed change has no optional
  // keys, unlike a warning detail.
  r.failed_changes = {{0, 1, "a.txt", "code", ""}};
  return r;
}

TEST(EvidenceJSON, FullResultKeyOrder) {
  EXPECT_EQ(
      ToJSON(FullResult()),
      R"({"intent_id":"id","request_id":"req","decision":"Blocked","reject_stage":"policy","reason":"a \u0026 b",)"
      R"("warnings":["w1","w2"],"warning_details":[{"code":"w1","message":"m1","severity":"warning"},)"
      R"({"message":"only message"}],"required_next_action":"retry_after_backoff","retryable":true,)"
      R"("human_intervention_required":false,"evidence_ref":"ref","policy_hash":"ph","target_branch":"main",)"
      R"("base_sha":"base","head_sha":"head","created_branch":"gw/x","reused_existing_pr":true,)"
      R"("fresh_drift_check_performed":true,"pull_request_number":4,"pr_url":"https://example.test/pr/4",)"
      R"("check_run_id":9007199254740993,"comment_id":-2,"record_id":6,"integrity_hash":"ih",)"
      R"("requested_effect_hash":"reh","request_status":"st","replay_status":"replayed",)"
      R"("failed_changes":[{"change_index":0,"display_index":1,"file_path":"a.txt","code":"code","message":""}]})");
}

// The two flags have three states: true, false and not set. A stored false is written, while an
// unset flag leaves out its key.
TEST(EvidenceJSON, OptionalFlagsAndZeroNumbers) {
  EvidenceResult r;
  r.next_action = core::NextActionValue::FromStored("", false, std::nullopt);
  EXPECT_EQ(
      ToJSON(r),
      R"({"intent_id":"","decision":"","retryable":false,"reused_existing_pr":false,"fresh_drift_check_performed":false})");
  r.next_action = core::NextActionValue::FromStored("", std::nullopt, false);
  EXPECT_EQ(ToJSON(r),
            R"({"intent_id":"","decision":"","human_intervention_required":false,"reused_existing_pr":false,)"
            R"("fresh_drift_check_performed":false})");
  r.next_action = core::NextActionValue();
  // Zero means that there is no such number, so these keys are left out rather than written as 0.
  r.pull_request_number = 0;
  r.check_run_id = 0;
  r.comment_id = 0;
  r.record_id = 0;
  std::string s = ToJSON(r);
  // The search is for the bare name anywhere in the output, which also shows that an empty next
  // action brings no flags with it.
  for (const char* key : {"pull_request_number", "check_run_id", "comment_id", "record_id", "retryable"}) {
    EXPECT_EQ(s.find(key), std::string::npos) << key;
  }
}

TEST(EvidenceJSON, RoundTrips) {
  auto full = FullResult();
  auto back = EvidenceResultFromJSON(ToJSON(full));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, full);

  // One flag is false and the other is unset; reading must not turn the missing one into false.
  EvidenceResult partial;
  partial.next_action = core::NextActionValue::FromStored("", false, std::nullopt);
  back = EvidenceResultFromJSON(ToJSON(partial));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, partial);
  EXPECT_FALSE(back->next_action.NeedsPerson().has_value());
}

TEST(EvidenceJSON, ReadsKeysLikeTheDecoder) {
  // What null does depends on the field: it clears an optional flag or a list, but leaves a text
  // or a plain boolean as it was. So the decision stays Admitted after the second key, while
  // retryable and warnings end up unset and empty. Keys match in any letter case, also inside the
  // failed changes.
  auto r = EvidenceResultFromJSON(
      R"({"Decision":"Admitted","decision":null,"RETRYABLE":true,"retryable":null,"PR_URL":"u",)"
      R"("Warnings":["a"],"warnings":null,"Failed_Changes":[{"Change_Index":2,"code":"c"}],"reused_existing_pr":true,)"
      R"("reused_existing_pr":null,"check_run_id":-5,"extra":[{"deep":[[]]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->decision, core::Decision::kAdmitted);
  EXPECT_FALSE(r->next_action.Retryable().has_value());  // null clears an optional flag
  EXPECT_EQ(r->pr_url, "u");
  EXPECT_TRUE(r->warnings.empty());  // null clears a list
  ASSERT_EQ(r->failed_changes.size(), 1u);
  EXPECT_EQ(r->failed_changes[0].change_index, 2);
  EXPECT_EQ(r->failed_changes[0].code, "c");
  EXPECT_TRUE(r->reused_existing_pr);  // null leaves a bool as it was
  EXPECT_EQ(r->check_run_id, -5);
}

// A next action outside the set and its stored flags come back byte for byte, in
// either key order; a listed action answers its own row's flags.
TEST(EvidenceJSON, NextActionAndItsFlags) {
  // The member written holds only the part of the output that belongs to the next action; the loop
  // adds the fixed keys before and after it.
  struct Case {
    const char* name;
    const char* stored;
    const char* written;
  };
  // For an action outside the set, the stored flags are all there is, so they are kept, missing
  // ones included. For a listed action the stored flags are overruled: retry_after_backoff stored
  // with false and true is written with true and false. The order of keys in the input has no
  // effect, and a null text after an action leaves the action in place.
  const Case cases[] = {
      {"outside the set",
       R"({"required_next_action":"wait_for_review","retryable":true,"human_intervention_required":false})",
       R"("required_next_action":"wait_for_review","retryable":true,"human_intervention_required":false,)"},
      {"flags first",
       R"({"human_intervention_required":true,"retryable":false,"required_next_action":"wait_for_review"})",
       R"("required_next_action":"wait_for_review","retryable":false,"human_intervention_required":true,)"},
      {"outside, one flag", R"({"required_next_action":"wait_for_review","human_intervention_required":true})",
       R"("required_next_action":"wait_for_review","human_intervention_required":true,)"},
      {"no action", R"({"retryable":false})", R"("retryable":false,)"},
      {"listed, flags disagree",
       R"({"required_next_action":"retry_after_backoff","retryable":false,"human_intervention_required":true})",
       R"("required_next_action":"retry_after_backoff","retryable":true,"human_intervention_required":false,)"},
      {"listed, no flags", R"({"required_next_action":"stop_and_surface_to_operator"})",
       R"("required_next_action":"stop_and_surface_to_operator","retryable":false,"human_intervention_required":true,)"},
      {"listed after a null text", R"({"required_next_action":"review_pull_request","required_next_action":null})",
       R"("required_next_action":"review_pull_request","retryable":false,"human_intervention_required":false,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EvidenceResultFromJSON(c.stored);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(ToJSON(*r), std::string(R"({"intent_id":"","decision":"",)") + c.written +
                              R"("reused_existing_pr":false,"fresh_drift_check_performed":false})");
    // Reading the written form again must give an equal value, so the correction of a listed
    // action's flags happens once and is then stable.
    auto back = EvidenceResultFromJSON(ToJSON(*r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *r);
  }
  // A member that does not decode leaves the value's other parts as they were.
  EvidenceResult partial = EvidenceResultFromDecodableJSON(
      R"({"required_next_action":"wait_for_review","retryable":"yes","human_intervention_required":true})");
  // The text "yes" is not a boolean, so retryable stays unset, yet the action before it and the
  // flag after it are both read. EvidenceResultFromJSON refuses a document with such a member, as
  // the next test shows.
  EXPECT_EQ(partial.next_action.Text(), "wait_for_review");
  EXPECT_EQ(partial.next_action.Retryable(), std::nullopt);
  EXPECT_EQ(partial.next_action.NeedsPerson(), std::optional<bool>(true));
}

TEST(EvidenceJSON, RejectsWrongTypesAndBadText) {
  // 1e3 is a whole number but is refused because of its exponent form. The list also has a 0 where
  // a boolean belongs, a byte 0xff that isn't valid UTF-8 and an object that is never closed.
  for (const char* doc : {R"({"decision":1})", R"({"retryable":"yes"})", R"({"check_run_id":1e3})",
                          R"({"warnings":[1]})", R"({"warning_details":["x"]})", R"({"reused_existing_pr":0})",
                          "{\"reason\":\"\xff\"}", R"({"intent_id":"a")", "[]"}) {
    EXPECT_FALSE(EvidenceResultFromJSON(doc).has_value()) << doc;
  }
}

}  // namespace
}  // namespace gw::core
