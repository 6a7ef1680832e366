/*
 * Submits JSON bodies to the intent service and checks the evidence that comes back, then checks
 * the free helpers for warnings, stage actions, path reasons and settings directly. The service
 * tests mostly pass null ports, since the refusals they look for arise before a port is needed.
 * Settings come from an environment whose variable lookup reads a fixed map, so the process
 * environment cannot change a result. Where wording is part of the contract, the full reason text
 * is compared; where a parser supplies the tail, only the prefix is.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "app/admission.hpp"
#include "app/internal/evidence_helpers.hpp"
#include "app/service.hpp"
#include "core/outcome_enums.hpp"
#include "support/memory_ports.hpp"

namespace gw::app {
namespace {

// Replaces only the variable lookup; clock and random source stay those of the system unless a
// test overrides them. The lambda owns the map, so the environment may outlive the caller's copy.
// A name missing from the map gives nullopt, which differs from a name set to an empty string.
ServiceEnvironment FixedEnv(std::map<std::string, std::string> vars) {
  ServiceEnvironment env = ServiceEnvironment::System();
  env.getenv = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  return env;
}

// The repository is in mixed case on purpose: allowlists below spell it acme/widgets, so passing
// them depends on matching without regard to case.
constexpr const char* kWrite = R"({"target_repo":"Acme/Widgets","operation":"write","target_branch":"main",)"
                               R"("snapshot_hash":"0123456789abcdef0123456789abcdef01234567","file_path":"docs/a.md",)"
                               R"("payload":"aGk=","source_state":"absent"})";

TEST(RepoAllowlist, AdmitsNamedRepositoriesInAnyCase) {
  // Three comma-separated pieces, the middle one empty: padding is trimmed and the empty piece
  // dropped, which leaves the two entries counted below.
  auto a = NewRepoAllowlistAdmission("  Acme/Widgets ,, other/Repo ");
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  EXPECT_EQ(a->Allowed().size(), 2u);
  auto ctx = Context::Background();
  EXPECT_TRUE(a->AdmitRepo(ctx, "acme/widgets"));
  EXPECT_TRUE(a->AdmitRepo(ctx, "ACME/WIDGETS"));
  EXPECT_TRUE(a->AdmitRepo(ctx, "other/repo"));
  auto refused = a->AdmitRepo(ctx, "acme/gadgets");
  ASSERT_FALSE(refused);
  // The error's identity is checked apart from its text, because callers can branch on the first
  // while the second ends up in evidence.
  EXPECT_TRUE(refused.error().Is(ErrRepoNotAllowed()));
  EXPECT_EQ(refused.error().Message(), "target repo is not in the configured allowlist");
}

// One bad entry fails the whole construction instead of being skipped. The message quotes the
// entry, and for a malformed name it carries the intent validator's own wording after it.
TEST(RepoAllowlist, RefusesWildcardsAndMalformedEntries) {
  auto wild = NewRepoAllowlistAdmission("acme/*");
  ASSERT_FALSE(wild);
  EXPECT_EQ(wild.error().Message(), R"(invalid repo allowlist entry "acme/*": wildcards are not supported)");
  auto bad = NewRepoAllowlistAdmission("acme");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(invalid repo allowlist entry "acme": invalid intent: target repo must use owner/repo format)");
}

// Blank text is a valid setting, not an error, and it closes the gate: an empty list must never be
// read as "allow everything".
TEST(RepoAllowlist, EmptyTextAdmitsNothing) {
  auto a = NewRepoAllowlistAdmission("  ");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->AdmitRepo(Context::Background(), "acme/widgets"));
}

TEST(RepoAllowlist, CancelledContextIsRefusedWithItsError) {
  auto a = NewRepoAllowlistAdmission("acme/widgets");
  // The repository is on the list, so a refusal can only come from the cancelled context. The
  // stage is still the allowlist, but the reason is the context's error and not the "not in the
  // configured allowlist" text.
  auto svc =
      NewIntentService(nullptr, nullptr, nullptr, nullptr, std::make_shared<RepoAllowlistAdmission>(*a), FixedEnv({}));
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto e = svc->SubmitIntentWithKey(ctx, kWrite, "");
  EXPECT_EQ(e.decision, core::Decision::kBlocked);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kRepoAllowlist);
  EXPECT_EQ(e.reason, "context canceled");
}

TEST(SubmitEntry, SafetyScanRefusal) {
  auto svc = NewIntentService(nullptr, nullptr, nullptr, nullptr, nullptr, FixedEnv({}));
  // Branch, snapshot and path are left out of the body, yet the answer names the message scan, so
  // that refusal takes precedence over whatever else the body lacks.
  auto e = svc->SubmitIntentWithKey(Context::Background(),
                                    R"({"target_repo":"a/b","operation":"write","agent_message":"cvn_live_x"})", "");
  EXPECT_EQ(e.decision, core::Decision::kBlocked);
  EXPECT_EQ(e.reject_stage, core::RejectStage::kCoreValidation);
  EXPECT_EQ(e.reason, "agent_message_failed_safety_scan");
  EXPECT_EQ(e.request_status, core::RequestStatus::kBlocked);
  EXPECT_EQ(e.next_action.Text(), "revise_agent_message");
  // An explicit false is expected here, not an unset optional; the invalid JSON case below is
  // where the flag has no value at all.
  EXPECT_EQ(e.next_action.Retryable(), std::optional<bool>(false));
  EXPECT_EQ(e.next_action.NeedsPerson(), std::optional<bool>(false));
}

TEST(SubmitEntry, InvalidJSONHasNoNextAction) {
  auto svc = NewIntentService(nullptr, nullptr, nullptr, nullptr, nullptr, FixedEnv({}));
  // The padded key comes back trimmed as the request id even though the body cannot be parsed, so
  // a caller can still match the refusal to its request.
  auto e = svc->SubmitIntentWithKey(Context::Background(), "{", "  req-1  ");
  EXPECT_EQ(e.reject_stage, core::RejectStage::kCoreValidation);
  // rfind with position 0 is a prefix test; the rest of the reason is the parser's wording and is
  // left open.
  EXPECT_EQ(e.reason.rfind("invalid intent payload: ", 0), 0u) << e.reason;
  EXPECT_TRUE(e.next_action.Text().empty());
  EXPECT_FALSE(e.next_action.Retryable().has_value());
  EXPECT_EQ(e.request_id, "req-1");
  // regex_match must cover the whole string, so the id is exactly 32 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(e.intent_id, std::regex("[0-9a-f]{32}"))) << e.intent_id;
}

// When the random source reports failure, the id becomes the clock's nanosecond count in decimal:
// 1234567 ns gives "1234567". An empty body is enough, since refused submissions get an id too.
TEST(SubmitEntry, RandomFailureFallsBackToTime) {
  ServiceEnvironment env = FixedEnv({});
  env.random = [](unsigned char*, size_t) { return false; };
  env.now = [] { return core::UTCTime(std::chrono::nanoseconds(1234567)); };
  auto svc = NewIntentService(nullptr, nullptr, nullptr, nullptr, nullptr, env);
  EXPECT_EQ(svc->SubmitIntentWithKey(Context::Background(), "", "").intent_id, "1234567");
}

// Every operation reaches an evidence answer with no ports and with in-memory ports.
TEST(SubmitEntry, EveryDispatchAnswersWithEvidence) {
  // One body for each of three operations, plus text that is not JSON at all.
  const std::vector<std::string> bodies = {
      kWrite,
      R"({"target_repo":"acme/widgets","operation":"write_set","target_branch":"main",)"
      R"("snapshot_hash":"0123456789abcdef0123456789abcdef01234567",)"
      R"("changes":[{"file_path":"a.md","source_state":"absent","payload":""}]})",
      R"({"target_repo":"acme/widgets","operation":"update_gateway_pr_write_set","parent_pr_number":3,)"
      R"("expected_parent_head_commit":"0123456789abcdef0123456789abcdef01234567",)"
      R"("changes":[{"file_path":"a.md","source_state":"absent","payload":""}]})",
      "not json",
  };
  auto bare = NewIntentService(nullptr, nullptr, nullptr, nullptr, nullptr, FixedEnv({}));
  auto mem = NewIntentService(
      std::make_shared<testing::MemoryReader>(), std::make_shared<testing::MemoryWriter>(),
      std::make_shared<testing::MemoryPolicyProvider>(), std::make_shared<testing::MemoryIdempotencyStore>(),
      std::make_shared<testing::MemoryAdmission>(std::vector<std::string>{"acme/widgets"}), FixedEnv({}));
  // Only the presence of a decision and an id is required here, not which decision, because the
  // two services may rightly answer differently. The in-memory ports are shared by the four bodies
  // in turn.
  for (const auto& svc : {bare, mem}) {
    for (const auto& body : bodies) {
      auto e = svc->SubmitIntentWithKey(Context::Background(), body, "");
      EXPECT_FALSE(e.decision.Empty()) << body;
      EXPECT_FALSE(e.intent_id.empty()) << body;
    }
  }
  // With no admission port the answer is the same as for a repository that is not listed, so a
  // missing port refuses instead of letting the write through.
  auto e = bare->SubmitIntentWithKey(Context::Background(), kWrite, "");
  EXPECT_EQ(e.reject_stage, core::RejectStage::kRepoAllowlist);
  EXPECT_EQ(e.reason, "target repo is not in the configured allowlist");
  EXPECT_EQ(e.next_action.Text(), "review_policy_rules");
}

TEST(EvidenceHelpers, WarningsAreNotRepeated) {
  core::EvidenceResult e;
  // The inner call stores " w1 " trimmed, so the outer "w1" is found to be a duplicate.
  e = WithWarning(WithWarning(e, " w1 "), "w1");
  EXPECT_EQ(e.warnings, std::vector<std::string>{"w1"});
  e = WithWarningDetail(e, "w2", "msg", "warning");
  // Code and message are both trimmed before comparing, so this pair equals the previous one and
  // adds neither a warning nor a detail.
  e = WithWarningDetail(e, " w2", "msg ", "warning");
  EXPECT_EQ(e.warnings, (std::vector<std::string>{"w1", "w2"}));
  ASSERT_EQ(e.warning_details.size(), 1u);
  EXPECT_EQ(e.warning_details[0].message, "msg");
  // Without a code, the message itself takes the place in the warnings list.
  e = WithWarningDetail(e, "", "only message", "warning");
  EXPECT_EQ(e.warnings.back(), "only message");
}

TEST(EvidenceHelpers, StageActions) {
  struct Case {
    const char* stage;
    const char* action;
  } cases[] = {{"policy_scope", "review_policy_rules"},
               {"repo_allowlist", "review_policy_rules"},
               {"content_sanity", "revise_payload"},
               {"drift_revalidation", ""}};
  for (const auto& c : cases) {
    auto e = Blocked({}, core::RejectStageValue::FromText(c.stage), "r");
    EXPECT_EQ(e.next_action.Text(), c.action) << c.stage;
    // An empty action in the table means no next action, and then the retry flag must be unset
    // too.
    EXPECT_EQ(e.next_action.Retryable().has_value(), *c.action != '\0') << c.stage;
  }
  EXPECT_EQ(DashboardActivityRequestStatus(ErrorResult({}, core::RejectStageValue::FromText("x"), "y")).Text(),
            "error");
  core::EvidenceResult with_status;
  // A status already set wins and is normalized: " reused " compares equal to the enum value.
  with_status.request_status = core::RequestStatusValue::FromText(" reused ");
  EXPECT_EQ(DashboardActivityRequestStatus(with_status), core::RequestStatus::kReused);
}

// What stands in the way of a write names the path, the entry on the way and its
// mode; an entry on the way is reported before the path's own kind.
TEST(EvidenceHelpers, UnwritablePathReasons) {
  // Sets only the blocking entry "a/b", a parent of the tested path "a/b/c"; the path's own fields
  // keep their defaults.
  auto through = [](std::string type, std::string mode) {
    core::TargetPathState s;
    s.non_tree_prefix = core::NonTreePrefix{"a/b", std::move(type), std::move(mode)};
    return s;
  };
  const std::string tail = "the gateway does not replace a ";
  // Both 100644 and 100755 count as a file, while a blob with mode 120000 is a symlink. Modes are
  // printed trimmed, and an empty one as "unknown".
  struct Case {
    const char* name;
    core::TargetPathState state;
    std::string reason;  // empty: writable
  } cases[] = {
      {"file", through("blob", "100644"),
       R"(path "a/b/c" runs through "a/b", a file (mode 100644); )" + tail + "file with a directory"},
      {"executable", through("blob", "100755"),
       R"(path "a/b/c" runs through "a/b", a file (mode 100755); )" + tail + "file with a directory"},
      {"symlink", through("blob", " 120000 "),
       R"(path "a/b/c" runs through "a/b", a symlink (mode 120000); )" + tail + "symlink with a directory"},
      {"submodule without a mode", through("commit", ""),
       R"(path "a/b/c" runs through "a/b", a submodule (mode unknown); )" + tail + "submodule with a directory"},
      {"symlink itself",
       {true, "blob", "x", "120000"},
       R"(path "a/b/c" is a symlink (mode 120000); the gateway writes regular files only)"},
      {"regular file", {true, "blob", "x", "100644"}, ""},
      {"absent", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnwritablePathReason("a/b/c", c.state).value_or(""), c.reason);
  }
  // The extra text lands straight after the mode and before the semicolon, so it must bring its
  // own leading space.
  EXPECT_EQ(NonTreePrefixReason("a/b/c", through("blob", "100644"), " at parent PR head \"h\"").value_or(""),
            R"(path "a/b/c" runs through "a/b", a file (mode 100644) at parent PR head "h"; )" + tail +
                "file with a directory");
}

TEST(Settings, IdempotencyLifetime) {
  using std::chrono::hours;
  // Anything but a positive whole number falls back to 24 hours; padding and a plus sign are
  // accepted. The upper limit is what fits in signed 64-bit nanoseconds: 2562047 hours is
  // 9,223,369,200 seconds and fits, while one hour more is 9,223,372,800 seconds and exceeds the
  // maximum of about 9,223,372,036.
  struct Case {
    std::optional<std::string> value;
    hours want;
  } cases[] = {
      {std::nullopt, hours(24)},
      {"0", hours(24)},
      {"-3", hours(24)},
      {"abc", hours(24)},
      {" 48 ", hours(48)},
      {"+5", hours(5)},
      {"1.5", hours(24)},
      {"", hours(24)},
      // Would overflow a 64-bit nanosecond count.
      {"9223372036854775807", hours(24)},
      {"2562048", hours(24)},
      {"2562047", hours(2562047)},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // An unset case leaves the name out of the map, which keeps it distinct from the case with an
    // empty value.
    if (c.value) vars["CORVANE_IDEMPOTENCY_TTL_HOURS"] = *c.value;
    EXPECT_EQ(IdempotencyTTLFromEnv(FixedEnv(vars)), std::chrono::nanoseconds(c.want)) << c.value.value_or("unset");
  }
}

// Only "true", in any case and with padding, and "1" are seen to switch it on; "yes" does not. The
// last check reads the same switch through a service.
TEST(Settings, WriteSetSwitch) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {{" TRUE ", true}, {"1", true}, {"yes", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(EnableWriteSetMaterializationFromEnv(FixedEnv({{"ENABLE_WRITE_SET_MATERIALIZATION", c.value}})), c.want)
        << c.value;
  }
  auto svc = NewIntentService(nullptr, nullptr, nullptr, nullptr, nullptr,
                              FixedEnv({{"ENABLE_WRITE_SET_MATERIALIZATION", "true"}}));
  EXPECT_TRUE(svc->EnableWriteSetMaterialization());
}

}  // namespace
}  // namespace gw::app
