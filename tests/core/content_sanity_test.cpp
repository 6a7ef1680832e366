/*
 * Exercises a content gate that takes a path, a payload and a mode and either accepts the payload
 * or returns an error matching one sentinel. The path's extension picks the JSON or YAML parse,
 * and the mode decides how much is checked: fast still refuses executable headers but lets binary
 * and malformed text through. Short payloads are driven from a table, while generated ones of up
 * to about a megabyte probe the nesting limit from both sides. Where an exact message is compared,
 * its wording is part of the contract.
 */
#include "core/content_sanity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw::core {
namespace {

// Joins n copies of s, reserving the full size first so large payloads are built without
// regrowing. n must not be negative: the cast would turn it into a huge size and the reserve would
// throw. Repeat("- ", 100000) gives 200,000 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ContentSanity, FileKinds) {
  EXPECT_TRUE(IsJSONPath("config/SETTINGS.JSON"));
  EXPECT_TRUE(IsJSONPath("a.json"));
  // Only the end of the whole path counts, so an extension on a directory does not make the file
  // JSON.
  EXPECT_FALSE(IsJSONPath("data.json/readme"));
  EXPECT_FALSE(IsJSONPath("a.jsonl"));
  EXPECT_FALSE(IsJSONPath("json"));
  // A name that is nothing but the extension still counts, unlike std::filesystem, which sees no
  // extension in a leading-dot name.
  EXPECT_TRUE(IsYAMLPath(".yml"));
  EXPECT_TRUE(IsYAMLPath("ci/build.YaMl"));
  EXPECT_TRUE(IsYAMLPath("x.y.yml"));
  EXPECT_FALSE(IsYAMLPath("a.yml.txt"));
  EXPECT_FALSE(IsYAMLPath("dir.yaml/file"));
}

struct SanityCase {
  std::string path;
  std::string payload;
  std::string mode;
  // Points at the object the accessor returns by reference, so the table holds no copy and the
  // check can match on identity with Is.
  const Error* sentinel;  // null: accepted
  std::string message;    // checked when not empty
};

TEST(ContentSanity, Table) {
  // The explicit length keeps the bytes after the NUL; built from the bare literal, the string
  // would end at "a".
  const std::string nul("a\0b", 3);
  // Some rows pin the order of checks: a.json holding a NUL must report binary, not invalid JSON.
  // Others pin the mode text: " strict " works despite its blanks, and an empty mode refuses
  // binary as guarded does. The 0x7f byte stands in its own literal because a hex escape takes in
  // following hex digits, and the E of ELF is one.
  const std::vector<SanityCase> cases = {
      // Executable headers, in every mode.
      {"notes.txt", "MZ is how this line starts\n", "fast", &ErrContentSanityRejectedExecutable(),
       "content sanity rejected executable content: notes.txt"},
      {"notes.txt", "MZ", "guarded", &ErrContentSanityRejectedExecutable(), ""},
      {"bin/tool",
       "\x7f"
       "ELF\x02\x01",
       "strict", &ErrContentSanityRejectedExecutable(), "content sanity rejected executable content: bin/tool"},
      {"notes.txt", "mz lower case is fine\n", "strict", nullptr, ""},
      {"notes.txt", "M", "strict", nullptr, ""},
      {"notes.txt",
       "\x7f"
       "EL",
       "fast", nullptr, ""},
      // Binary content: accepted only in fast mode.
      {"a.bin", nul, "fast", nullptr, ""},
      {"a.bin", "\xff\xfe", "fast", nullptr, ""},
      {"a.bin", nul, "guarded", &ErrContentSanityRejectedBinary(),
       "content sanity rejected binary content: a.bin must be valid UTF-8 text"},
      {"a.bin", "ok \xc3\x28", "strict", &ErrContentSanityRejectedBinary(), ""},
      {"a.bin", "\xed\xa0\x80", "", &ErrContentSanityRejectedBinary(), ""},
      {"a.json", nul, "guarded", &ErrContentSanityRejectedBinary(), ""},
      // Empty payloads.
      {"a.yaml", "", "guarded", nullptr, ""},
      {"README", "", "strict", nullptr, ""},
      {"a.json", "", "guarded", &ErrContentSanityRejectedInvalidJSON(),
       "content sanity rejected invalid json content: parse a.json"},
      {"a.json", "", "fast", nullptr, ""},
      // JSON.
      {"a.json", " {\"a\": [1, 2, null]}\n", "strict", nullptr, ""},
      {"a.json", "{} {}", "guarded", &ErrContentSanityRejectedInvalidJSON(), ""},
      {"a.json", "\xef\xbb\xbf{}", "guarded", &ErrContentSanityRejectedInvalidJSON(), ""},
      {"a.json", "{\"a\":}", " strict ", &ErrContentSanityRejectedInvalidJSON(), ""},
      {"a.json", "{\"a\":}", "fast", nullptr, ""},
      {"data.json/readme", "not json", "strict", nullptr, ""},
      {"CONFIG.JSON", "[1,]", "strict", &ErrContentSanityRejectedInvalidJSON(),
       "content sanity rejected invalid json content: parse CONFIG.JSON"},
      // YAML.
      {"a.yml", "key: value\nlist:\n  - 1\n  - {x: [y, z]}\n", "guarded", nullptr, ""},
      {"a.yml", "a: [1, 2\n", "guarded", &ErrContentSanityRejectedInvalidYAML(), ""},
      {"a.yml", "a: [1, 2\n", "fast", nullptr, ""},
      {".yml", "foo: bar: baz\n", "strict", &ErrContentSanityRejectedInvalidYAML(), ""},
      {"a.txt", "a: [1, 2\n", "strict", nullptr, ""},
  };
  for (const auto& c : cases) {
    const Status st = ValidateContentSanity(c.path, c.payload, c.mode);
    if (c.sentinel == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted result.
      EXPECT_TRUE(st.has_value()) << c.path << " " << c.mode << ": " << st.error().Message();
      continue;
    }
    // Ends the whole test, not just this row, because the lines below read error(), which exists
    // only on a refusal.
    ASSERT_FALSE(st.has_value()) << c.path << " " << c.mode;
    EXPECT_TRUE(st.error().Is(*c.sentinel)) << st.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(st.error().Message(), c.message);
    }
  }
}

TEST(ContentSanity, YAMLErrorCarriesParserText) {
  const Status st = ValidateContentSanity("cfg/app.yaml", "a: [1, 2\n", "guarded");
  ASSERT_FALSE(st.has_value());
  const std::string msg = st.error().Message();
  const std::string prefix = "content sanity rejected invalid yaml content: parse cfg/app.yaml: ";
  // substr clamps to the message's length, so a shorter message fails the comparison instead of
  // throwing.
  ASSERT_EQ(msg.substr(0, prefix.size()), prefix);
  // The parser's own words follow the prefix; only their presence is checked, so the test does not
  // depend on the parser's wording.
  EXPECT_GT(msg.size(), prefix.size());
}

TEST(ContentSanity, ModeErrors) {
  // Mode names are case-sensitive, and the message quotes the rejected one as it was given.
  const Status st = ValidateContentSanity("a.txt", "text", "Fast");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "content sanity execution mode invalid: invalid execution mode \"Fast\"");
  // The mode is checked before anything else.
  EXPECT_FALSE(ValidateContentSanity("a.exe", "MZ", "bogus").error().Is(ErrContentSanityRejectedExecutable()));
}

// Payloads of a few MiB that nest deeply must be refused without exhausting the stack.
TEST(ContentSanity, DeepNestingIsRefusedCleanly) {
  const int n = 100000;
  // The brackets balance, so this is well-formed JSON and only its depth can cause the refusal.
  const std::string deep_json = Repeat("[", n) + Repeat("]", n);
  for (const char* mode : {"guarded", "strict"}) {
    const Status st = ValidateContentSanity("deep.json", deep_json, mode);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrContentSanityRejectedInvalidJSON()));
  }
  // Fast mode does not parse, so the depth does not matter there.
  EXPECT_TRUE(ValidateContentSanity("deep.json", deep_json, "fast").has_value());

  const std::string depth_msg =
      "content sanity rejected invalid yaml content: parse deep.yaml: exceeded max depth of 1000";
  // Each document opens 100,000 levels in a different way: flow and block collections, explicit
  // keys, and nesting after a key, a document marker or a tag and anchor. A depth count that
  // overlooked one of these forms would let that document through.
  const std::vector<std::string> deep_yaml = {
      Repeat("[", n) + Repeat("]", n),
      Repeat("{a: ", n) + "x" + Repeat("}", n),
      "key: " + Repeat("[", n) + Repeat("]", n) + "\n",
      Repeat("- ", n) + "x\n",
      "--- " + Repeat("[", n) + Repeat("]", n) + "\n",
      "a: " + Repeat("{\"k\": ", n) + "1" + Repeat("}", n) + "\n",
      "- " + Repeat("? ", n) + "x\n",
      // A plain scalar that runs on over lines hides no structure.
      "- a\n  [b\n" + Repeat("- ", n) + "x\n",
      "- a 'b\n" + Repeat("- ", n) + "x\n",
      "- !tag &anchor " + Repeat("[", n) + Repeat("]", n) + "\n",
  };
  for (const auto& doc : deep_yaml) {
    const Status st = ValidateContentSanity("deep.yaml", doc, "guarded");
    ASSERT_FALSE(st.has_value()) << doc.substr(0, 40);
    EXPECT_TRUE(st.error().Is(ErrContentSanityRejectedInvalidYAML()));
    // The exact text shows that the depth limit refused the document and not some syntax error,
    // which would match the same sentinel.
    EXPECT_EQ(st.error().Message(), depth_msg) << doc.substr(0, 40);
  }

  // A tab cannot start a token: the parser refuses it before any nesting.
  const Status tab = ValidateContentSanity("deep.yaml", "\t" + Repeat("- ", n) + "x\n", "guarded");
  ASSERT_FALSE(tab.has_value());
  EXPECT_EQ(tab.error().Message(),
            "content sanity rejected invalid yaml content: parse deep.yaml: yaml: found character that cannot start "
            "any token");

  // Deep block indentation: one more space per level.
  std::string indented;
  // Line i is indented by i spaces, giving "k:", " k:", "  k:" and so on, so each key is the value
  // of the one above. That makes 1,500 nested mappings without a single bracket or dash.
  for (int i = 0; i < 1500; ++i) indented += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  indented += std::string(1500, ' ') + "v\n";
  const Status st = ValidateContentSanity("deep.yaml", indented, "strict");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), depth_msg);
}

TEST(ContentSanity, NestingThatIsOnlyTextIsAccepted) {
  const int n = 100000;
  // Here the brackets and dashes sit in quoted, block or plain scalars and in comments, where they
  // open nothing. The last document has real nesting but only three levels at a time, repeated
  // over 10,000 sibling items, so a count that failed to drop when a collection closes would
  // refuse it.
  const std::vector<std::string> docs = {
      "key: '" + Repeat("[", n) + "'\n",
      "key: \"" + Repeat("{", n) + "\"\n",
      "key: |\n  " + Repeat("- ", n) + "\n  " + Repeat("[", n) + "\nnext: 1\n",
      "key: >-\n" + Repeat("  [[[[[[[[[[\n", n / 10) + "other: 2\n",
      "key: a[" + Repeat("[", n) + "\n",
      "# " + Repeat("[", n) + "\nk: v\n",
      "k: v # " + Repeat("{", n) + "\n",
      "- x\n" + Repeat("- [a, b, {c: d}]\n", n / 10),
  };
  for (const auto& doc : docs) {
    const Status st = ValidateContentSanity("text.yaml", doc, "guarded");
    EXPECT_TRUE(st.has_value()) << doc.substr(0, 40) << ": " << st.error().Message();
  }
}

// Below the limit every nesting form is read.
TEST(ContentSanity, NestingBelowTheLimitReachesTheParser) {
  // Builds three documents that each nest exactly n levels: flow sequences, block sequences and
  // flow mappings.
  auto docs = [](int n) {
    return std::vector<std::string>{
        Repeat("[", n) + Repeat("]", n) + "\n",
        Repeat("- ", n) + "x\n",
        Repeat("{a: ", n) + "x" + Repeat("}", n) + "\n",
    };
  };
  for (const auto& doc : docs(300)) {
    const Status st = ValidateContentSanity("ok.yaml", doc, "strict");
    EXPECT_TRUE(st.has_value()) << doc.substr(0, 20) << ": " << st.error().Message();
  }
  // The limit itself must still be accepted; refusal starts only beyond it.
  for (const auto& doc : docs(kMaxYAMLNestingDepth)) {
    const Status st = ValidateContentSanity("near.yaml", doc, "strict");
    EXPECT_TRUE(st.has_value()) << doc.substr(0, 20) << ": " << st.error().Message();
  }
}

}  // namespace
}  // namespace gw::core
