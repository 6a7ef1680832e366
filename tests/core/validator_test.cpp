#include "core/validator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "core/json.hpp"

namespace gw::core {
namespace {

const std::string kSnap = "0123456789abcdef0123456789abcdef01234567";
const std::string kSnapUpper = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// SHA-256 of "hello".
const std::string kHelloSHA256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

std::string Q(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// A document as ordered members of raw JSON text, so tests can drop, replace and
// repeat keys freely.
struct Doc {
  std::vector<std::pair<std::string, std::string>> members;

  Doc& Set(const std::string& key, const std::string& raw) {
    for (auto& m : members) {
      if (m.first == key) {
        m.second = raw;
        return *this;
      }
    }
    members.emplace_back(key, raw);
    return *this;
  }
  Doc& Add(const std::string& key, const std::string& raw) {
    members.emplace_back(key, raw);
    return *this;
  }
  Doc& Drop(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *this;
  }
  std::string Body() const {
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ",";
      out += Q(members[i].first) + ":" + members[i].second;
    }
    return out + "}";
  }
};

Doc WriteDoc() {
  Doc d;
  d.Set("target_repo", Q("Acme/Widgets"))
      .Set("operation", Q("write"))
      .Set("target_branch", Q("main"))
      .Set("snapshot_hash", Q(kSnap))
      .Set("file_path", Q("docs/readme.md"))
      .Set("payload", Q("aGVsbG8="))
      .Set("source_state", Q("absent"));
  return d;
}

std::string Change(const std::string& path, const std::string& extra = "") {
  return "{\"file_path\":" + Q(path) + ",\"payload\":\"aGk=\",\"source_state\":\"absent\"" + extra + "}";
}

Doc WriteSetDoc(const std::string& changes = "[" + Change("b.txt") + "," + Change("a.txt") + "]") {
  Doc d;
  d.Set("target_repo", Q("acme/widgets"))
      .Set("operation", Q("write_set"))
      .Set("target_branch", Q("main"))
      .Set("snapshot_hash", Q(kSnap))
      .Set("changes", changes);
  return d;
}

Doc FollowUpDoc(const std::string& changes = "[" + Change("a.txt") + "]") {
  Doc d;
  d.Set("target_repo", Q("acme/widgets"))
      .Set("operation", Q("update_gateway_pr_write_set"))
      .Set("parent_pr_number", "7")
      .Set("expected_parent_head_commit", Q(kSnap))
      .Set("changes", changes);
  return d;
}

struct RefusalCase {
  std::string name;
  std::string body;
  std::string error;
};

void ExpectRefusals(const std::vector<RefusalCase>& cases) {
  for (const auto& c : cases) {
    auto got = ParseAndValidate(c.body);
    if (got.has_value()) {
      ADD_FAILURE() << c.name << ": accepted " << gocompat::Quote(c.body);
      continue;
    }
    EXPECT_EQ(got.error().Message(), c.error) << c.name << ": " << gocompat::Quote(c.body);
    EXPECT_TRUE(got.error().Is(ErrInvalidIntent()) || got.error().Is(ErrInvalidFilePath())) << c.name;
    // A body handed over is refused alike.
    auto owned = ParseAndValidateOwned(c.body);
    ASSERT_FALSE(owned.has_value()) << c.name;
    EXPECT_EQ(owned.error().Message(), c.error) << c.name;
  }
}

TEST(ParseAndValidate, DocumentShapeAndTrailingData) {
  const std::string ok = WriteDoc().Body();
  ExpectRefusals({
      {"empty body", "", "invalid intent: invalid JSON intent body"},
      {"blank body", "  \n", "invalid intent: invalid JSON intent body"},
      {"array", "[]", "invalid intent: invalid JSON intent body"},
      {"string", "\"x\"", "invalid intent: invalid JSON intent body"},
      {"missing closing brace", ok.substr(0, ok.size() - 1), "invalid intent: invalid JSON intent body"},
      {"malformed member", "{\"target_repo\" \"a/b\"}", "invalid intent: invalid JSON intent body"},
      {"undeclared key", WriteDoc().Add("branch", Q("main")).Body(), "invalid intent: invalid JSON intent body"},
      {"operation as number", WriteDoc().Set("operation", "1").Body(), "invalid intent: invalid JSON intent body"},
      {"target_repo as object", WriteDoc().Set("target_repo", "{}").Body(), "invalid intent: invalid JSON intent body"},
      {"folded target_repo as number", WriteDoc().Add("TARGET_REPO", "5").Body(),
       "invalid intent: invalid JSON intent body"},
      {"duplicate exact key", WriteDoc().Add("target_repo", Q("x/y")).Body(),
       "invalid intent: duplicate field \"target_repo\""},
      {"duplicate escaped key", ok.substr(0, ok.size() - 1) + ",\"target_\\u0072epo\":\"x/y\"}",
       "invalid intent: duplicate field \"target_repo\""},
      {"duplicate before undeclared", "{\"zz\":1,\"zz\":2}", "invalid intent: duplicate field \"zz\""},
      // Keys are met in order: a repeat is reported even if the document breaks later.
      {"duplicate then unterminated", "{\"zz\":1,\"zz\":[", "invalid intent: duplicate field \"zz\""},
      {"duplicate then bad UTF-8", "{\"zz\":1,\"zz\":\"\xff\"}", "invalid intent: duplicate field \"zz\""},
      {"malformed before duplicate", "{\"zz\":1 \"zz\":2}", "invalid intent: invalid JSON intent body"},
      {"nested duplicates are not top-level", WriteDoc().Set("agent_message", "{\"a\":1,\"a\":2}").Body(),
       "invalid intent: agent_message must be a string"},
      {"trailing comma", "{\"zz\":1,}", "invalid intent: invalid JSON intent body"},
      {"key not a string", "{zz:1}", "invalid intent: invalid JSON intent body"},
      {"trailing empty object", ok + " {}", "invalid intent: unexpected trailing data"},
      {"trailing null", ok + "\nnull", "invalid intent: unexpected trailing data"},
      {"trailing number", ok + " 5",
       "invalid intent: invalid trailing JSON: json: cannot unmarshal number into an empty object"},
      {"trailing object with a key", ok + "{\"a\":1}",
       "invalid intent: invalid trailing JSON: json: unknown field \"a\""},
      {"trailing unterminated string", ok + " \"abc",
       "invalid intent: invalid trailing JSON: unexpected end of JSON input"},
      {"trailing garbage", ok + "x",
       "invalid intent: invalid trailing JSON: invalid character 'x' looking for beginning of value"},
      // Bytes that are not UTF-8 after the object are trailing data like any other.
      {"trailing invalid byte", ok + "\xff",
       "invalid intent: invalid trailing JSON: invalid character '\xc3\xbf' looking for beginning of value"},
      {"trailing control-range byte", ok + " \x80",
       "invalid intent: invalid trailing JSON: invalid character '\\u0080' looking for beginning of value"},
      {"trailing empty object, then an invalid byte", ok + " {}\xfe", "invalid intent: unexpected trailing data"},
  });
  // Only white space after the object is fine.
  EXPECT_TRUE(ParseAndValidate(ok + " \r\n\t ").has_value());
}

TEST(ParseAndValidate, InvalidUTF8IsRefusedNotRewritten) {
  // GCC 12 reports a bogus -Wrestrict in std::string's inlined copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  ExpectRefusals({
      {"in file_path", WriteDoc().Set("file_path", "\"docs/a\xff.txt\"").Body(),
       "invalid intent: invalid JSON intent body"},
      {"in a change path", WriteSetDoc("[" + Change("a.txt").replace(14, 0, "\xc3") + "]").Body(),
       "invalid intent: invalid JSON intent body"},
      {"in agent_message", WriteDoc().Set("agent_message", "\"hi \xed\xa0\x80\"").Body(),
       "invalid intent: invalid JSON intent body"},
      {"in a key", "{\"target_repo\xfe\":\"a/b\"}", "invalid intent: invalid JSON intent body"},
      // Nothing after the object is ever used: it is trailing data, refused as such.
      {"after the object", WriteDoc().Body() + " \"\xff\"",
       "invalid intent: invalid trailing JSON: invalid UTF-8 in string literal"},
  });
#pragma GCC diagnostic pop
}

TEST(ParseAndValidate, CommonFieldsAndDispatch) {
  ExpectRefusals({
      {"empty object", "{}", "invalid intent: target repo must use owner/repo format"},
      {"null repo", "{\"target_repo\":null,\"operation\":\"write\"}",
       "invalid intent: target repo must use owner/repo format"},
      {"agent_message checked before repo", "{\"agent_message\":5}", "invalid intent: agent_message must be a string"},
      {"agent_message null", WriteDoc().Set("agent_message", "null").Body(),
       "invalid intent: agent_message must be a string"},
      {"three-part repo", WriteDoc().Set("target_repo", Q("a/b/c")).Body(),
       "invalid intent: target repo must use owner/repo format"},
      {"unknown operation", WriteDoc().Set("operation", Q("delete")).Body(),
       "invalid intent: operation not supported; only write, write_set, and update_gateway_pr_write_set are allowed"},
      {"hyphenated operation", WriteSetDoc().Set("operation", Q("write-set")).Body(),
       "invalid intent: operation not supported; only write, write_set, and update_gateway_pr_write_set are allowed"},
      {"null operation", WriteDoc().Set("operation", "null").Body(),
       "invalid intent: operation not supported; only write, write_set, and update_gateway_pr_write_set are allowed"},
  });

  auto msg = ParseAndValidate(WriteDoc().Set("agent_message", Q("token cvn_live_abc")).Body());
  ASSERT_FALSE(msg.has_value());
  EXPECT_TRUE(msg.error() == ErrAgentMessageFailedSafetyScan());
  EXPECT_EQ(msg.error().Message(), "agent_message_failed_safety_scan");
}

TEST(ParseAndValidate, WriteRules) {
  ExpectRefusals({
      {"changes null", WriteDoc().Set("changes", "null").Body(), "invalid intent: write cannot include changes"},
      {"changes empty", WriteDoc().Set("changes", "[]").Body(), "invalid intent: write cannot include changes"},
      {"parent_pr_number", WriteDoc().Set("parent_pr_number", "3").Body(),
       "invalid intent: write cannot include top-level parent_pr_number"},
      {"expected head", WriteDoc().Set("expected_parent_head_commit", Q(kSnap)).Body(),
       "invalid intent: write cannot include top-level expected_parent_head_commit"},
      {"branch missing", WriteDoc().Drop("target_branch").Body(), "invalid intent: target_branch is required"},
      {"branch as number", WriteDoc().Set("target_branch", "1").Body(),
       "invalid intent: target_branch must be a string"},
      {"branch null", WriteDoc().Set("target_branch", "null").Body(), "invalid intent: target_branch must be a string"},
      {"branch tab", WriteDoc().Set("target_branch", Q("a\tb")).Body(),
       "invalid intent: target_branch contains control character U+0009"},
      {"snapshot missing", WriteDoc().Drop("snapshot_hash").Body(), "invalid intent: snapshot_hash is required"},
      {"snapshot short", WriteDoc().Set("snapshot_hash", Q("abc")).Body(),
       "invalid intent: snapshot_hash must be exactly 40 hex characters"},
      {"path missing", WriteDoc().Drop("file_path").Body(), "invalid intent: file_path is required"},
      {"absolute path", WriteDoc().Set("file_path", Q("/etc/passwd")).Body(), "invalid file path: absolute path"},
      {"path trailing blank", WriteDoc().Set("file_path", Q("docs/a.txt ")).Body(),
       "invalid file path: file_path must not contain leading or trailing whitespace"},
      {"path under a .git look-alike", WriteDoc().Set("file_path", Q(".git. /config")).Body(),
       "invalid file path: path segment \".git. \" is reserved by git"},
      {"payload missing", WriteDoc().Drop("payload").Body(), "invalid intent: payload is required"},
      {"payload number", WriteDoc().Set("payload", "12").Body(), "invalid intent: payload must be a base64 string"},
      {"payload null", WriteDoc().Set("payload", "null").Body(), "invalid intent: payload must be a base64 string"},
      {"payload unpadded", WriteDoc().Set("payload", Q("aGVsbG8")).Body(),
       "invalid intent: payload must be valid base64"},
      {"payload url alphabet", WriteDoc().Set("payload", Q("-_8=")).Body(),
       "invalid intent: payload must be valid base64"},
      {"payload_hash number", WriteDoc().Set("payload_hash", "1").Body(),
       "invalid intent: payload_hash must be a string"},
      {"source_state number", WriteDoc().Set("source_state", "1").Body(),
       "invalid intent: source_state must be a string"},
      {"read_blob_sha number", WriteDoc().Set("read_blob_sha", "1").Body(),
       "invalid intent: read_blob_sha must be a string"},
      {"payload_hash mismatch", WriteDoc().Set("payload_hash", Q(kEmptySHA256)).Body(),
       "invalid intent: payload_hash does not match payload"},
      {"source_state missing", WriteDoc().Drop("source_state").Body(),
       "invalid intent: source_state is required for write intents"},
      {"source_state blank", WriteDoc().Set("source_state", Q("  ")).Body(),
       "invalid intent: source_state is required for write intents"},
      {"source_state other", WriteDoc().Set("source_state", Q("gone")).Body(),
       "invalid intent: source_state must be \"present\" or \"absent\""},
      {"absent with blob", WriteDoc().Set("read_blob_sha", Q(kSnap)).Body(),
       "invalid intent: read_blob_sha must be omitted when source_state is \"absent\""},
      {"present without blob", WriteDoc().Set("source_state", Q("present")).Body(),
       "invalid intent: read_blob_sha is required when source_state is \"present\""},
      {"present bad blob", WriteDoc().Set("source_state", Q("present")).Set("read_blob_sha", Q("xyz")).Body(),
       "invalid intent: read_blob_sha must be a valid Git blob SHA"},
  });

  // A path rule failure of a single write is the path sentinel, not the intent one.
  auto abs = ParseAndValidate(WriteDoc().Set("file_path", Q("/x")).Body());
  ASSERT_FALSE(abs.has_value());
  EXPECT_TRUE(abs.error().Is(ErrInvalidFilePath()));
  EXPECT_FALSE(abs.error().Is(ErrInvalidIntent()));
}

TEST(ParseAndValidate, WriteNormalizes) {
  auto got = ParseAndValidate(WriteDoc()
                                  .Set("operation", Q("  WRITE  "))
                                  .Set("target_repo", Q(" Acme / Widgets "))
                                  .Set("target_branch", Q(" Feature/X "))
                                  .Set("snapshot_hash", Q(" " + kSnapUpper + " "))
                                  .Set("file_path", Q("docs/my file.md"))
                                  .Set("payload_hash", Q(" " + gocompat::ToUpper(kHelloSHA256) + " "))
                                  .Set("source_state", Q(" Present "))
                                  .Set("read_blob_sha", Q(kSnapUpper))
                                  .Set("agent_message", Q("  please review\r\n  "))
                                  .Body());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->operation.Text(), "write");
  EXPECT_EQ(got->target_repo, "acme/widgets");
  EXPECT_EQ(got->target_branch, "Feature/X");
  EXPECT_EQ(got->snapshot_hash, kSnap);
  EXPECT_EQ(got->file_path, "docs/my file.md");
  ASSERT_TRUE(got->payload.Present());
  EXPECT_EQ(got->payload.View(), "hello");
  EXPECT_EQ(got->payload_hash, kHelloSHA256);
  EXPECT_EQ(got->source_state, "present");
  EXPECT_EQ(got->read_blob_sha, kSnap);
  EXPECT_EQ(got->agent_message, "please review");
  EXPECT_TRUE(got->changes.empty());

  auto empty = ParseAndValidate(WriteDoc().Set("payload", Q("")).Set("read_blob_sha", Q("  ")).Body());
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  ASSERT_TRUE(empty->payload.Present());
  EXPECT_EQ(empty->payload.View(), "");
  EXPECT_EQ(empty->payload_hash, kEmptySHA256);
  EXPECT_EQ(empty->read_blob_sha, "");

  // Line breaks inside Base64 are skipped.
  auto wrapped = ParseAndValidate(WriteDoc().Set("payload", Q("aGVs\r\nbG8=")).Body());
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().Message();
  EXPECT_EQ(wrapped->payload.View(), "hello");
}

// A body handed over has the payload decoded in its own memory: the intent must
// be the very one read from a body that is only borrowed.
TEST(ParseAndValidate, OwnedBodyGivesTheSameIntent) {
  std::string big;
  for (int i = 0; i < (1 << 20) + 1; ++i) big.push_back(static_cast<char>(i * 13 % 256));
  Doc payload_first;
  payload_first.Set("payload", Q("aGVsbG8="));
  Doc rest = WriteDoc();
  rest.Drop("payload");
  for (const auto& [k, v] : rest.members) payload_first.Add(k, v);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", WriteDoc().Body()},
      {"empty payload", WriteDoc().Set("payload", Q("")).Body()},
      {"payload first", payload_first.Body()},
      {"escaped slash", WriteDoc().Set("payload", R"("+\/8=")").Body()},
      {"line breaks", WriteDoc().Set("payload", Q("aGVs\r\nbG8=")).Body()},
      {"later member wins", WriteDoc().Add("Payload", Q("d29ybGQ=")).Body()},
      {"with hash", WriteDoc().Set("payload_hash", Q(kHelloSHA256)).Body()},
      {"large", WriteDoc().Set("payload", Q(gocompat::EncodeBase64Std(big))).Body()},
      {"write set", WriteSetDoc().Body()},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    auto borrowed = ParseAndValidate(body);
    auto owned = ParseAndValidateOwned(body);
    ASSERT_EQ(borrowed.has_value(), owned.has_value()) << (borrowed ? owned.error() : borrowed.error()).Message();
    if (!borrowed) {
      EXPECT_EQ(owned.error().Message(), borrowed.error().Message());
      continue;
    }
    EXPECT_TRUE(*owned == *borrowed);
    if (owned->operation.Text() == "write") {
      EXPECT_EQ(owned->payload_hash, SHA256Hex(owned->payload.View()));
    }
  }
}

TEST(ParseAndValidate, WriteSetAndFollowUpRules) {
  const std::string six =
      "[1," + Change("a") + "," + Change("b") + "," + Change("c") + "," + Change("d") + "," + Change("e") + "]";
  ExpectRefusals({
      {"write_set payload_hash", WriteSetDoc().Set("payload_hash", Q(kEmptySHA256)).Body(),
       "invalid intent: write_set cannot include top-level payload_hash"},
      {"write_set file_path first", WriteSetDoc().Set("parent_pr_number", "1").Set("file_path", Q("a")).Body(),
       "invalid intent: write_set cannot include top-level file_path"},
      {"write_set null payload", WriteSetDoc().Set("payload", "null").Body(),
       "invalid intent: write_set cannot include top-level payload"},
      {"write_set missing branch", WriteSetDoc().Drop("target_branch").Body(),
       "invalid intent: target_branch is required"},
      {"write_set changes absent", WriteSetDoc().Drop("changes").Body(),
       "invalid intent: changes is required for write_set"},
      {"follow-up changes absent", FollowUpDoc().Drop("changes").Body(),
       "invalid intent: changes is required for write_set"},
      {"follow-up target_branch before number",
       FollowUpDoc().Set("target_branch", Q("main")).Drop("parent_pr_number").Body(),
       "invalid intent: update_gateway_pr_write_set cannot include top-level target_branch"},
      {"follow-up snapshot", FollowUpDoc().Set("snapshot_hash", Q(kSnap)).Body(),
       "invalid intent: update_gateway_pr_write_set cannot include top-level snapshot_hash"},
      {"follow-up number missing", FollowUpDoc().Drop("parent_pr_number").Body(),
       "invalid intent: parent_pr_number is required"},
      {"follow-up head missing", FollowUpDoc().Drop("expected_parent_head_commit").Body(),
       "invalid intent: expected_parent_head_commit is required"},
      {"follow-up head bad", FollowUpDoc().Set("expected_parent_head_commit", Q("zz")).Body(),
       "invalid intent: expected_parent_head_commit must be exactly 40 hex characters"},
      {"changes object", WriteSetDoc("{}").Body(), "invalid intent: changes must be an array"},
      {"changes string", WriteSetDoc("\"a\"").Body(), "invalid intent: changes must be an array"},
      {"changes null", WriteSetDoc("null").Body(), "invalid intent: changes must not be empty"},
      {"changes empty", WriteSetDoc("[]").Body(), "invalid intent: changes must not be empty"},
      {"six changes, first malformed", WriteSetDoc(six).Body(), "invalid intent: changes must contain at most 5 items"},
      {"item not an object", WriteSetDoc("[" + Change("a") + ",[]]").Body(),
       "invalid intent: invalid JSON intent body"},
      {"item duplicate key", WriteSetDoc("[" + Change("a", ",\"payload\":\"\"") + "]").Body(),
       "invalid intent: duplicate field \"payload\""},
      {"item payload_hash", WriteSetDoc("[" + Change("a") + "," + Change("b", ",\"payload_hash\":\"x\"") + "]").Body(),
       "invalid intent: invalid changes[1] item"},
      {"item path missing", WriteSetDoc("[{\"payload\":\"\",\"source_state\":\"absent\"}]").Body(),
       "invalid intent: changes[0].file_path is required"},
      {"item path number", WriteSetDoc("[{\"file_path\":1}]").Body(),
       "invalid intent: changes[0].file_path must be a string"},
      {"item absolute path", WriteSetDoc("[" + Change("a") + "," + Change("/etc/x") + "]").Body(),
       "invalid intent: changes[1].file_path absolute path"},
      {"item empty path", WriteSetDoc("[" + Change("") + "]").Body(),
       "invalid intent: changes[0].file_path empty path"},
      {"item traversal", WriteSetDoc("[" + Change("a/../b") + "]").Body(),
       "invalid intent: changes[0].file_path path traversal detected"},
      {"item path blank", WriteSetDoc("[" + Change(" a") + "]").Body(),
       "invalid intent: changes[0].file_path file_path must not contain leading or trailing whitespace"},
      {"item payload missing", WriteSetDoc("[{\"file_path\":\"a\",\"source_state\":\"absent\"}]").Body(),
       "invalid intent: changes[0].payload is required"},
      {"item payload bad", WriteSetDoc("[{\"file_path\":\"a\",\"payload\":\"a\",\"source_state\":\"absent\"}]").Body(),
       "invalid intent: changes[0].payload must be valid base64"},
      {"item payload number", WriteSetDoc("[{\"file_path\":\"a\",\"payload\":1}]").Body(),
       "invalid intent: changes[0].payload must be a base64 string"},
      {"item state missing", WriteSetDoc("[{\"file_path\":\"a\",\"payload\":\"\"}]").Body(),
       "invalid intent: changes[0].source_state is required"},
      {"item state number", WriteSetDoc("[{\"file_path\":\"a\",\"payload\":\"\",\"source_state\":2}]").Body(),
       "invalid intent: changes[0].source_state must be a string"},
      {"item state other", WriteSetDoc("[{\"file_path\":\"a\",\"payload\":\"\",\"source_state\":\"new\"}]").Body(),
       "invalid intent: changes[0].source_state must be \"present\" or \"absent\""},
      {"item absent with blob", WriteSetDoc("[" + Change("a", ",\"read_blob_sha\":\"" + kSnap + "\"") + "]").Body(),
       "invalid intent: changes[0].read_blob_sha must be omitted when source_state is \"absent\""},
      {"item present without blob",
       WriteSetDoc("[{\"file_path\":\"a\",\"payload\":\"\",\"source_state\":\"present\"}]").Body(),
       "invalid intent: changes[0].read_blob_sha is required when source_state is \"present\""},
      {"item present bad blob",
       WriteSetDoc("[{\"file_path\":\"a\",\"payload\":\"\",\"source_state\":\"present\",\"read_blob_sha\":\"" +
                   kSnap.substr(1) + "\"}]")
           .Body(),
       "invalid intent: changes[0].read_blob_sha must be a valid Git blob SHA"},
      {"duplicate paths",
       WriteSetDoc("[" + Change("b/x.txt") + "," + Change("a") + "," + Change("b/x.txt") + "]").Body(),
       "invalid intent: duplicate file_path in changes: b/x.txt"},
      // A file and a path beneath it cannot both be written, in either order.
      {"a path beneath a later one", WriteSetDoc("[" + Change("x/y") + "," + Change("x") + "]").Body(),
       "invalid intent: changes[0].file_path \"x/y\" lies beneath changes[1].file_path \"x\", a file"},
      {"a path beneath an earlier one",
       WriteSetDoc("[" + Change("x") + "," + Change("x-a") + "," + Change("x/y/z") + "]").Body(),
       "invalid intent: changes[2].file_path \"x/y/z\" lies beneath changes[0].file_path \"x\", a file"},
      {"follow-up, a path beneath another", FollowUpDoc("[" + Change("d/x") + "," + Change("d/x/y") + "]").Body(),
       "invalid intent: changes[1].file_path \"d/x/y\" lies beneath changes[0].file_path \"d/x\", a file"},
      {"item .git path", WriteSetDoc("[" + Change("a") + "," + Change("sub/.Git/config") + "]").Body(),
       "invalid intent: changes[1].file_path path segment \".Git\" is reserved by git"},
      {"item short name of .git", WriteSetDoc("[" + Change("GIT~1/hooks/x") + "]").Body(),
       "invalid intent: changes[0].file_path path segment \"GIT~1\" is reserved by git"},
      {"follow-up, a .gitmodules look-alike", FollowUpDoc("[" + Change("a/.gitmodules.") + "]").Body(),
       "invalid intent: changes[0].file_path path segment \".gitmodules.\" is reserved by git"},
  });

  for (const std::string bad : {"1.0", "\"1\"", "null", "0", "-1", "-0", "1e3", "9223372036854775808", "true"}) {
    auto got = ParseAndValidate(FollowUpDoc().Set("parent_pr_number", bad).Body());
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), "invalid intent: parent_pr_number must be a positive integer") << bad;
  }
}

TEST(ParseAndValidate, WriteSetNormalizes) {
  const std::string changes =
      "[" + Change("b.txt") + "," + Change("B/x.txt") + "," + Change("b/x.txt") + "," +
      "{\"FILE_PATH\":\"A.txt\",\"payload\":\"\",\"Source_State\":\" PRESENT \",\"read_blob_sha\":\" " + kSnapUpper +
      " \"}," + Change("dir/z") + "]";
  auto got = ParseAndValidate(WriteSetDoc(changes).Set("operation", Q("Write_Set")).Body());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->operation.Text(), "write_set");
  EXPECT_EQ(got->target_branch, "main");
  EXPECT_EQ(got->snapshot_hash, kSnap);
  EXPECT_FALSE(got->payload.Present());
  EXPECT_EQ(got->file_path, "");
  EXPECT_EQ(got->source_state, "");
  EXPECT_EQ(got->payload_hash, "");
  std::vector<std::string> paths;
  for (const auto& c : got->changes) paths.push_back(c.file_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"A.txt", "B/x.txt", "b.txt", "b/x.txt", "dir/z"}));
  EXPECT_EQ(got->changes[0].source_state, "present");
  EXPECT_EQ(got->changes[0].read_blob_sha, kSnap);
  ASSERT_TRUE(got->changes[0].payload.Present());
  EXPECT_EQ(got->changes[0].payload.View(), "");
  EXPECT_EQ(got->changes[1].payload.View(), "hi");
  EXPECT_EQ(got->changes[1].source_state, "absent");

  auto follow = ParseAndValidate(FollowUpDoc().Set("expected_parent_head_commit", Q(kSnapUpper)).Body());
  ASSERT_TRUE(follow.has_value()) << follow.error().Message();
  EXPECT_EQ(follow->operation.Text(), "update_gateway_pr_write_set");
  EXPECT_EQ(follow->parent_pr_number, 7);
  EXPECT_EQ(follow->expected_parent_head_commit, kSnap);
  EXPECT_EQ(follow->target_branch, "");
  EXPECT_EQ(follow->snapshot_hash, "");
  ASSERT_EQ(follow->changes.size(), 1u);

  auto big = ParseAndValidate(FollowUpDoc().Set("parent_pr_number", "9223372036854775807").Body());
  ASSERT_TRUE(big.has_value()) << big.error().Message();
  EXPECT_EQ(big->parent_pr_number, INT64_MAX);
}

// Every reader of a body resolves a key the same way: a key repeated in another
// letter case passes the duplicate test and the later member wins.
TEST(IntentKeyResolver, LaterMemberWinsAcrossLetterCase) {
  Doc d = WriteDoc();
  d.Add("Target_Repo", Q("Other/Place"));
  const std::string body = d.Body();

  auto intent = ParseAndValidate(body);
  ASSERT_TRUE(intent.has_value()) << intent.error().Message();
  EXPECT_EQ(intent->target_repo, "other/place");

  auto parsed = json::Parse(body);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(ResolveIntentKey(*parsed, "target_repo"), "\"Other/Place\"");
  EXPECT_EQ(ResolveIntentKey(*parsed, "operation"), "\"write\"");
  EXPECT_EQ(ResolveIntentKey(*parsed, "changes"), "");
  EXPECT_EQ(ResolveIntentKey(*parsed, "not_a_key"), "");

  // The other order: the exact key comes last and wins.
  Doc r;
  r.Add("Target_Repo", Q("Other/Place"));
  for (const auto& m : WriteDoc().members) r.Add(m.first, m.second);
  const std::string reversed = r.Body();
  auto intent2 = ParseAndValidate(reversed);
  ASSERT_TRUE(intent2.has_value()) << intent2.error().Message();
  EXPECT_EQ(intent2->target_repo, "acme/widgets");
  auto parsed2 = json::Parse(reversed);
  ASSERT_TRUE(parsed2.has_value());
  EXPECT_EQ(ResolveIntentKey(*parsed2, "target_repo"), "\"Acme/Widgets\"");

  // Folded keys reach branch and operation too.
  auto folded = ParseAndValidate(WriteDoc().Add("TARGET_BRANCH", Q("dev")).Add("Operation", Q("write")).Body());
  ASSERT_TRUE(folded.has_value()) << folded.error().Message();
  EXPECT_EQ(folded->target_branch, "dev");

  // A later null wins as well, for the parser and any other reader alike.
  const std::string nulled = WriteDoc().Add("TARGET_REPO", "null").Body();
  auto p3 = json::Parse(nulled);
  ASSERT_TRUE(p3.has_value());
  EXPECT_EQ(ResolveIntentKey(*p3, "target_repo"), "null");
  auto i3 = ParseAndValidate(nulled);
  ASSERT_FALSE(i3.has_value());
  EXPECT_EQ(i3.error().Message(), "invalid intent: target repo must use owner/repo format");

  // Not an object: nothing resolves.
  auto arr = json::Parse("[1]");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(ResolveIntentKey(*arr, "target_repo"), "");

  EXPECT_EQ(IntentDocumentKeys().size(), 13u);
}

struct RuleCase {
  std::string in;
  std::string out;  // expected value, or the error text when err is set
  bool err = false;
};

template <class F>
void ExpectRule(const char* name, F rule, const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    auto got = rule(c.in);
    if (c.err) {
      if (got.has_value()) {
        ADD_FAILURE() << name << " accepted " << gocompat::Quote(c.in) << " as " << gocompat::Quote(*got);
      } else {
        EXPECT_EQ(got.error().Message(), c.out) << name << " " << gocompat::Quote(c.in);
      }
    } else if (!got.has_value()) {
      ADD_FAILURE() << name << " refused " << gocompat::Quote(c.in) << ": " << got.error().Message();
    } else {
      EXPECT_EQ(*got, c.out) << name << " " << gocompat::Quote(c.in);
    }
  }
}

TEST(FieldRules, TargetBranch) {
  const std::string b255(255, 'a');
  ExpectRule("branch", ValidateTargetBranch,
             {
                 {" feature/x ", "feature/x"},
                 {"Feature/.x", "Feature/.x"},
                 {"release-1.2_rc", "release-1.2_rc"},
                 {b255, b255},
                 {"", "invalid intent: target_branch is required", true},
                 {" \u00a0", "invalid intent: target_branch is required", true},
                 {b255 + "b", "invalid intent: target_branch exceeds max length 255", true},
                 {"/main", "invalid intent: target_branch must be relative", true},
                 {"main/", "invalid intent: target_branch must be relative", true},
                 {"a..b", "invalid intent: target_branch must not contain '..'", true},
                 {"a@{1}", "invalid intent: target_branch must not contain '@{'", true},
                 {"feature/x.lock", "invalid intent: target_branch must not end with .lock", true},
                 {"a\tb", "invalid intent: target_branch contains control character U+0009", true},
                 {"a\x7f"
                  "b",
                  "invalid intent: target_branch contains control character U+007F", true},
                 {"a\u0085b", "invalid intent: target_branch contains control character U+0085", true},
                 {"a b", "invalid intent: target_branch must not contain whitespace", true},
                 {"a\u00a0b", "invalid intent: target_branch must not contain whitespace", true},
                 {"a\\b", "invalid intent: target_branch must not contain backslash", true},
                 {"a!b", "invalid intent: target_branch contains invalid character U+0021 '!'", true},
                 {"caf\u00e9", "invalid intent: target_branch contains invalid character U+00E9 '\u00e9'", true},
                 {"a\xff", "invalid intent: target_branch contains invalid character U+FFFD '\ufffd'", true},
                 {"a\u200bb", "invalid intent: target_branch contains invalid character U+200B", true},
                 {"a//b", "invalid intent: target_branch contains empty path segment", true},
                 {"a/./b", "invalid intent: target_branch contains current-directory segment", true},
                 {".", "invalid intent: target_branch contains current-directory segment", true},
             });
}

TEST(FieldRules, RelativePath) {
  const std::string p512(512, 'p');
  ExpectRule("path", ValidateRelativePath,
             {
                 {"docs/my file.md", "docs/my file.md"},
                 {"Docs/\u00fcber/\u6587\u4ef6.txt", "Docs/\u00fcber/\u6587\u4ef6.txt"},
                 {".github/x", ".github/x"},
                 {"a/..b/c..", "a/..b/c.."},
                 {p512, p512},
                 {" a", "invalid file path: file_path must not contain leading or trailing whitespace", true},
                 {"a\n", "invalid file path: file_path must not contain leading or trailing whitespace", true},
                 {"", "invalid file path: empty path", true},
                 {"a\xff", "invalid file path: invalid UTF-8", true},
                 {p512 + "p", "invalid file path: path exceeds 512 bytes", true},
                 {std::string("a\0b", 3), "invalid file path: NUL byte", true},
                 {"a\\b", "invalid file path: backslash path separator is not allowed", true},
                 {"a\tb", "invalid file path: non-printing character U+0009", true},
                 {"a\u00adb", "invalid file path: non-printing character U+00AD", true},
                 {"a\u200db", "invalid file path: non-printing character U+200D", true},
                 {"a\u2066b", "invalid file path: non-printing character U+2066", true},
                 {"a\ufeffb", "invalid file path: non-printing character U+FEFF", true},
                 {"/abs", "invalid file path: absolute path", true},
                 {"C:/x", "invalid file path: absolute path", true},
                 {"c:", "invalid file path: absolute path", true},
                 {"a//b", "invalid file path: empty path segment", true},
                 {"a/", "invalid file path: empty path segment", true},
                 {"./a", "invalid file path: current-directory path segment", true},
                 {"a/../b", "invalid file path: path traversal detected", true},
                 {"..", "invalid file path: path traversal detected", true},
                 // git refuses .git in any letter case as a name in a tree.
                 {".git", "invalid file path: path segment \".git\" is reserved by git", true},
                 {".git/config", "invalid file path: path segment \".git\" is reserved by git", true},
                 {"a/.git/x", "invalid file path: path segment \".git\" is reserved by git", true},
                 {"a/.GIT", "invalid file path: path segment \".GIT\" is reserved by git", true},
                 {".Git/hooks/pre-commit", "invalid file path: path segment \".Git\" is reserved by git", true},
                 {".gitignore", ".gitignore"},
                 {".github/.gitkeep", ".github/.gitkeep"},
                 {"a/git/.gi", "a/git/.gi"},
             });
  // Names git takes for .git or .gitmodules on NTFS or a case-folding file system:
  // trailing dots and blanks dropped, a stream after ":", 8.3 short names.
  const std::string reserved = "invalid file path: path segment ";
  ExpectRule("path", ValidateRelativePath,
             {
                 {".git./x", reserved + R"(".git." is reserved by git)", true},
                 {".git /x", reserved + R"(".git " is reserved by git)", true},
                 {"a/.git. .", reserved + R"(".git. ." is reserved by git)", true},
                 {".GIT../x", reserved + R"(".GIT.." is reserved by git)", true},
                 {"git~1/config", reserved + R"("git~1" is reserved by git)", true},
                 {"a/GIT~1", reserved + R"("GIT~1" is reserved by git)", true},
                 {"Git~1./x", reserved + R"("Git~1." is reserved by git)", true},
                 {".git::$INDEX_ALLOCATION/x", reserved + R"(".git::$INDEX_ALLOCATION" is reserved by git)", true},
                 {".git:x", reserved + R"(".git:x" is reserved by git)", true},
                 {".Git. :x", reserved + R"(".Git. :x" is reserved by git)", true},
                 {".gitmodules.", reserved + R"(".gitmodules." is reserved by git)", true},
                 {"a/.GitModules", reserved + R"(".GitModules" is reserved by git)", true},
                 {".gitmodules :$DATA", reserved + R"(".gitmodules :$DATA" is reserved by git)", true},
                 {"gitmod~1", reserved + R"("gitmod~1" is reserved by git)", true},
                 {"sub/GITMOD~1.", reserved + R"("GITMOD~1." is reserved by git)", true},
                 {"git~2/x", "git~2/x"},
                 {".git-x", ".git-x"},
                 {".git~1", ".git~1"},
                 {"x.git", "x.git"},
                 {"ab:.git", "ab:.git"},
                 {".gitmodules", ".gitmodules"},
                 {"sub/.gitmodules", "sub/.gitmodules"},
                 {"gitmod~2", "gitmod~2"},
                 {".gitmodulesx", ".gitmodulesx"},
             });
  auto e = ValidateRelativePath("/x");
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Is(ErrInvalidFilePath()));
}

TEST(FieldRules, RepoSourceStateAndHexes) {
  ExpectRule("repo", NormalizeTargetRepo,
             {
                 {" Acme / Big Widgets ", "acme/big widgets"},
                 {"A/B", "a/b"},
                 {"", "invalid intent: target repo must use owner/repo format", true},
                 {"acme", "invalid intent: target repo must use owner/repo format", true},
                 {"acme/", "invalid intent: target repo must use owner/repo format", true},
                 {" /w", "invalid intent: target repo must use owner/repo format", true},
                 {"a/b/c", "invalid intent: target repo must use owner/repo format", true},
             });
  ExpectRule("source_state", NormalizeSourceState,
             {
                 {" Absent ", "absent"},
                 {"PRESENT", "present"},
                 {"", "invalid intent: source_state is required for write intents", true},
                 {"new", "invalid intent: source_state must be \"present\" or \"absent\"", true},
             });
  ExpectRule("snapshot", ValidateSnapshotHash,
             {
                 {" " + kSnapUpper + "\n", kSnap},
                 {"", "invalid intent: snapshot_hash is required", true},
                 {kSnap + "0", "invalid intent: snapshot_hash must be exactly 40 hex characters", true},
                 {kSnap.substr(0, 39) + "g", "invalid intent: snapshot_hash must be exactly 40 hex characters", true},
             });
  ExpectRule("expected head", ValidateExpectedParentHeadCommit,
             {
                 {kSnapUpper, kSnap},
                 {" ", "invalid intent: expected_parent_head_commit is required", true},
                 {"x", "invalid intent: expected_parent_head_commit must be exactly 40 hex characters", true},
             });
  ExpectRule("read blob", ValidateReadBlobSHA,
             {
                 {kSnap, kSnap},
                 {"", "invalid intent: read_blob_sha is required when source_state is \"present\"", true},
                 {"x", "invalid intent: read_blob_sha must be a valid Git blob SHA", true},
             });
}

TEST(FieldRules, AgentMessage) {
  const std::string m4096(4096, 'm');
  ExpectRule("agent_message", NormalizeAgentMessage,
             {
                 {"", ""},
                 {"  \n ", ""},
                 {"  " + m4096 + "\n", m4096},
                 {"line one\r\nline\ttwo", "line one\r\nline\ttwo"},
                 {"bad \xff byte", "bad \xff byte"},
                 {m4096 + "m", "invalid intent: agent_message must be at most 4096 bytes", true},
                 {"bell\a",
                  "invalid intent: agent_message must not contain control characters other than tab or newline", true},
                 {"a\x1b[0m",
                  "invalid intent: agent_message must not contain control characters other than tab or newline", true},
                 {"c1 \u0085 x",
                  "invalid intent: agent_message must not contain control characters other than tab or newline", true},
             });
}

TEST(FieldRules, SafetyScan) {
  const std::string aws16 = "ABCDEFGHIJ012345";
  struct Case {
    std::string message;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"see cvn_live_0123", true},
      {"xcvn_live_", true},
      {"CVN_LIVE_abc", false},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"x -----BEGIN RSA PRIVATE KEY----- y", true},
      {"-----begin openssh private key-----", true},
      {"-----BEGIN EC 2 PRIVATE KEY-----", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"-----BEGIN RSA-PSS PRIVATE KEY-----", false},
      {"-----BEGIN PRIVATE  KEY-----", false},
      {"----BEGIN PRIVATE KEY-----", false},
      {"token ghp_abc123", true},
      {"gho_x", true},
      {"ghu_x", true},
      {"(ghs_x)", true},
      {"ghr_x_y", true},
      {"ghx_abc", false},
      {"ghp_", false},
      {"xghp_abc", false},
      {"1ghp_abc", false},
      {"GHP_abc", false},
      // Fine-grained personal access tokens.
      {"read token github_pat_11ABCDEFG0123456789_abcdefXYZ", true},
      {"(github_pat_x)", true},
      {"github_pat", false},
      {"github_patabc123", false},
      {"github_pat_", false},
      {"my_github_pat_abc", false},
      {"xgithub_pat_abc", false},
      {"GITHUB_PAT_abc", false},
      // Word boundaries are ASCII: a non-ASCII letter does not join the word.
      {"\u00e9ghp_abc", true},
      {"AKIA" + aws16, true},
      {"key=ASIA" + aws16 + ".", true},
      {"AKIA" + aws16.substr(1), false},
      {"AKIA" + aws16 + "X", false},
      {"XAKIA" + aws16, false},
      {"akia" + aws16, false},
      {"AKIA" + std::string("abcdefghij012345"), false},
      {"\u00e9AKIA" + aws16 + "\u00e9", true},
      {"plain note about ghp and AKIA", false},
  };
  for (const auto& c : cases) {
    auto got = NormalizeAgentMessage(c.message);
    if (c.fails) {
      ASSERT_FALSE(got.has_value()) << gocompat::Quote(c.message);
      EXPECT_TRUE(got.error() == ErrAgentMessageFailedSafetyScan()) << gocompat::Quote(c.message);
    } else {
      EXPECT_TRUE(got.has_value()) << gocompat::Quote(c.message);
    }
  }
}

}  // namespace
}  // namespace gw::core

namespace {

// A lone surrogate escape would decode to U+FFFD and rename the path; a proper
// pair is a real character and passes.
TEST(ParseAndValidateUnicode, LoneSurrogateEscapesAreRefused) {
  const std::string head =
      R"({"target_repo":"a/b","operation":"write","target_branch":"main",)"
      R"("snapshot_hash":"0123456789abcdef0123456789abcdef01234567","source_state":"absent","payload":"",)";
  struct Case {
    const char* path_json;
    bool ok;
  } cases[] = {
      {R"("file_path":"docs/a\ud800.md")", false},       {R"("file_path":"docs/a\udc00.md")", false},
      {R"("file_path":"docs/a\ud800\u0041.md")", false}, {R"("file_path":"docs/a\ud83d\ude00.md")", true},
      {R"("file_path":"docs/a\\ud800.md")", false},  // an escaped backslash, then text: fails the path rule
  };
  for (const auto& c : cases) {
    auto got = gw::core::ParseAndValidate(head + c.path_json + "}");
    EXPECT_EQ(got.has_value(), c.ok) << c.path_json;
    if (!got && std::string(c.path_json).find("\\\\") == std::string::npos) {
      EXPECT_EQ(got.error().Message(), "invalid intent: invalid JSON intent body") << c.path_json;
    }
  }
}

}  // namespace
