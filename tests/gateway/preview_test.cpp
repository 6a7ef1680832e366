// Preview mode: the switch, the pepper file, secret files and agents.env.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "gateway/internal/fsutil.hpp"
#include "gateway/internal/preview.hpp"
#include "gateway_fixtures.hpp"

namespace gw::gateway::preview_test {
namespace {

using testing::PermOf;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFileText;

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask() installs the new mask and returns the previous one, so one call both sets and saves.
  // The destructor restores it even when a failed ASSERT returns from the test early. The mask
  // belongs to the whole process, so without that it would leak into later tests.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Upper-case digits fail. An empty string passes, so callers check the length separately.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(PreviewMode, TruthyValuesOfEitherVariable) {
  struct Case {
    std::string value;
    bool on;
  };
  // Case and surrounding whitespace, including tab and newline, don't matter: "\tOn\n" is on. Near
  // misses such as "y", "2" and "enabled" stay off.
  const Case cases[] = {{"1", true},     {"true", true},   {"TRUE", true},     {"ON", true},
                        {" yes ", true}, {"\tOn\n", true}, {"enabled", false}, {"2", false},
                        {"y", false},    {"", false},      {"0", false},       {"false", false}};
  for (const auto& c : cases) {
    // Each value is tried with one variable set and the other absent, so either one alone must be
    // enough.
    for (std::string_view name : {kEnvSelfHostedMode, kEnvPreviewMode}) {
      Env env = Env::FromMap({{std::string(name), c.value}});
      EXPECT_EQ(PreviewModeEnabledFromEnv(env), c.on) << name << "=" << c.value;
    }
  }
  EXPECT_FALSE(PreviewModeEnabledFromEnv(Env::FromMap({})));
  // An off value in one variable does not veto an on value in the other.
  EXPECT_TRUE(
      PreviewModeEnabledFromEnv(Env::FromMap({{"CORVANE_SELF_HOSTED_MODE", "no"}, {"CORVANE_PREVIEW_MODE", "yes"}})));
}

TEST(RandomHex, LengthAndAlphabet) {
  auto a = RandomHex(8);
  ASSERT_TRUE(a);
  // The argument counts bytes and each byte gives two digits: 8 bytes make 16 characters, 32 make
  // 64.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_TRUE(IsLowerHex(*a));
  auto b = RandomHex(32);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->size(), 64u);
  // Two equal draws of 32 random bytes are too unlikely to make this check flaky.
  EXPECT_NE(*b, *RandomHex(32));
  for (int n : {0, -1}) {
    auto bad = RandomHex(n);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "random byte length must be positive");
  }
}

TEST(WriteNewSecretFile, CreatesOwnerOnlyFileAndDirectoriesWhateverTheUmask) {
  TempDir tmp;
  // With a zero umask the kernel strips no permission bits, so the modes checked below are the
  // ones the function set itself. Under a mask of 077, a file requested as 0666 would also end up
  // 0600 and hide the mistake.
  ScopedUmask open_mask(0);
  std::string path = tmp / "a/b/secret";
  ASSERT_TRUE(WriteNewSecretFile(path, "s3cret\n"));
  EXPECT_EQ(ReadFileText(path), "s3cret\n");
  EXPECT_EQ(PermOf(path), 0600);
  EXPECT_EQ(PermOf(tmp / "a"), 0700);
  EXPECT_EQ(PermOf(tmp / "a/b"), 0700);
}

TEST(WriteNewSecretFile, NeverOverwritesAnExistingFile) {
  TempDir tmp;
  std::string path = tmp / "secret";
  // Mode 0644 differs from the 0600 given to new secret files, so a changed mode would show as
  // well as changed text.
  WriteFileText(path, "original", 0644);
  auto st = WriteNewSecretFile(path, "replacement");
  ASSERT_FALSE(st);
  EXPECT_TRUE(fsutil::IsExist(st.error()));
  EXPECT_EQ(st.error().Message(), "open " + path + ": file exists");
  EXPECT_EQ(ReadFileText(path), "original");
  EXPECT_EQ(PermOf(path), 0644);
}

TEST(EnsurePreviewPepperFile, CreatesOnceAndThenReusesTheFile) {
  TempDir tmp;
  ScopedUmask open_mask(0);
  std::string path = tmp / "secrets/dir/pepper";
  // The path is padded with blanks but the file is read back from the unpadded path, which proves
  // the trimming.
  ASSERT_TRUE(EnsurePreviewPepperFile("  " + path + "  "));
  std::string first = ReadFileText(path);
  // 64 hex digits plus the final newline.
  ASSERT_EQ(first.size(), 65u);
  EXPECT_EQ(first.back(), '\n');
  EXPECT_TRUE(IsLowerHex(std::string_view(first).substr(0, 64)));
  EXPECT_EQ(PermOf(path), 0600);
  EXPECT_EQ(PermOf(tmp / "secrets"), 0700);
  EXPECT_EQ(PermOf(tmp / "secrets/dir"), 0700);

  // A regenerated pepper would differ from the first, so equal text shows that the second call
  // kept the file.
  ASSERT_TRUE(EnsurePreviewPepperFile(path));
  EXPECT_EQ(ReadFileText(path), first);
}

TEST(EnsurePreviewPepperFile, LeavesAnyExistingFileUntouched) {
  TempDir tmp;
  std::string path = tmp / "pepper";
  // Existence alone decides: an empty file with a wider mode still counts as present, and is
  // neither filled nor tightened.
  WriteFileText(path, "", 0644);
  ASSERT_TRUE(EnsurePreviewPepperFile(path));
  EXPECT_EQ(ReadFileText(path), "");
  EXPECT_EQ(PermOf(path), 0644);
}

TEST(EnsurePreviewPepperFile, Errors) {
  TempDir tmp;
  auto dir = EnsurePreviewPepperFile(tmp.Path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "CORVANECTL_SECRET_PEPPER_FILE points to a directory");

  WriteFileText(tmp / "plain", "x");
  // A regular file stands where a directory is needed, so stat fails with "not a directory" rather
  // than "not found". That is reported as an error, not taken as a pepper still to be created.
  std::string under_file = tmp / "plain/pepper";
  auto stat_err = EnsurePreviewPepperFile(under_file);
  ASSERT_FALSE(stat_err);
  EXPECT_EQ(stat_err.error().Message(), "stat CORVANECTL_SECRET_PEPPER_FILE: stat " + under_file + ": not a directory");
}

TEST(ParseSimpleEnvAssignment, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string key, value;
  };
  // The first '=' splits the line, so "K=a=b" gives K and "a=b". Blanks around key and value are
  // dropped. An empty value is allowed but an empty key is not, and a key with whitespace inside
  // it is refused, as in "export K=1".
  const Case cases[] = {
      {"A=1", true, "A", "1"},       {"  TEST_REPO  =  acme/x  ", true, "TEST_REPO", "acme/x"},
      {"K=a=b", true, "K", "a=b"},   {"K=", true, "K", ""},
      {"", false, "", ""},           {"   ", false, "", ""},
      {"# K=1", false, "", ""},      {"  #K=1", false, "", ""},
      {"no equals", false, "", ""},  {"=value", false, "", ""},
      {"export K=1", false, "", ""}, {"A\tB=1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto a = ParseSimpleEnvAssignment(c.line);
    EXPECT_EQ(a.ok, c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(a.key, c.key) << c.line;
      EXPECT_EQ(a.value, c.value) << c.line;
    }
  }
}

TEST(ReadPreviewAgentsEnvLines, LineEndsAndPermissions) {
  TempDir tmp;
  // A missing file is not an error: it reads as no lines, with the 0600 mode that a new file gets.
  auto missing = ReadPreviewAgentsEnvLines(tmp / "agents.env");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->lines.empty());
  EXPECT_EQ(missing->perm, 0600);

  WriteFileText(tmp / "agents.env", "A=1\r\nB=2\rC\nD=4\n", 0640);
  auto lines = ReadPreviewAgentsEnvLines(tmp / "agents.env");
  ASSERT_TRUE(lines);
  // Only '\n' ends a line, and a '\r' just before it is dropped. The lone '\r' in "B=2\rC" stays
  // in the value, and the final newline adds no empty last line.
  EXPECT_EQ(lines->lines, (std::vector<std::string>{"A=1", "B=2\rC", "D=4"}));
  EXPECT_EQ(lines->perm, 0640);

  auto dir = ReadPreviewAgentsEnvLines(tmp.Path());
  ASSERT_FALSE(dir);
  // rfind(prefix, 0) can only match at position 0, so a result of 0 means "starts with".
  EXPECT_EQ(dir.error().Message().rfind("read data/agents.env: ", 0), 0u) << dir.error().Message();
}

// GoogleTest builds a new fixture for each test, so each has its own temporary directory. The data
// subdirectory is not created here, which lets a test see Write() create it.
class AgentsEnvTest : public ::testing::Test {
 protected:
  std::string File() const { return tmp_ / "data/agents.env"; }
  // The default port 19000 differs from the built-in 18080, so the output shows whether the
  // argument or the fallback was used.
  Result<PreviewAgentsEnvWrite> Write(std::string_view url = "http://127.0.0.1:19000") {
    return WritePreviewAgentsEnv(tmp_ / "data", "acme/widgets", "main,release/*", "cvn_live_k_s", url);
  }
  TempDir tmp_;
};

TEST_F(AgentsEnvTest, NewFileHoldsTheFiveKeysInOrder) {
  ScopedUmask open_mask(0);
  auto w = Write();
  ASSERT_TRUE(w) << w.error().Message();
  // The reported path is this fixed relative label, not the real location under the temporary
  // directory.
  EXPECT_EQ(w->path, "data/agents.env");
  EXPECT_EQ(w->message,
            "Saved local agent settings to data/agents.env. GITHUB_READ_TOKEN is still blank until you add your "
            "fine-grained read token.");
  EXPECT_EQ(ReadFileText(File()),
            "CORVANE_URL=http://127.0.0.1:19000\nCORVANE_API_KEY=cvn_live_k_s\nGITHUB_READ_TOKEN=\n"
            "TEST_REPO=acme/widgets\nTEST_BRANCH=main,release/*\n");
  EXPECT_EQ(PermOf(File()), 0600);
  EXPECT_EQ(PermOf(tmp_ / "data"), 0700);
}

TEST_F(AgentsEnvTest, BlankURLGivesTheDefault) {
  ASSERT_TRUE(Write("  "));
  EXPECT_EQ(ReadFileText(File()).rfind("CORVANE_URL=http://127.0.0.1:18080\n", 0), 0u);
}

TEST_F(AgentsEnvTest, KeepsOperatorLinesAndPreservedValues) {
  // CRLF input comes back with LF ends. Lines keep their order, and the key, repo and branch
  // values are replaced where they stand.
  WriteFileText(File(),
                "# local agent\r\nOTHER=1\r\nCORVANE_URL=https://gw.example\r\nGITHUB_READ_TOKEN=ghp_x\r\n"
                "CORVANE_API_KEY=old\r\nTEST_REPO=old/repo\r\nTEST_BRANCH=old\r\n",
                0600);
  auto w = Write();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->message,
            "Updated data/agents.env with the new Runner Key and preserved the existing GITHUB_READ_TOKEN and "
            "CORVANE_URL.");
  EXPECT_EQ(ReadFileText(File()),
            "# local agent\nOTHER=1\nCORVANE_URL=https://gw.example\nGITHUB_READ_TOKEN=ghp_x\n"
            "CORVANE_API_KEY=cvn_live_k_s\nTEST_REPO=acme/widgets\nTEST_BRANCH=main,release/*\n");
}

TEST_F(AgentsEnvTest, MessageNamesWhatWasPreserved) {
  WriteFileText(File(), "GITHUB_READ_TOKEN=ghp_x\n");
  EXPECT_EQ(Write()->message,
            "Updated data/agents.env with the new Runner Key and preserved the existing GITHUB_READ_TOKEN.");
  // The reverse case: the URL is the operator's own, while the absent token is added blank and so
  // is not named in the message.
  WriteFileText(File(), "CORVANE_URL=https://gw.example\n");
  EXPECT_EQ(Write()->message,
            "Updated data/agents.env with the new Runner Key and preserved the existing CORVANE_URL.");
}

TEST_F(AgentsEnvTest, DefaultOrCurrentURLIsRewrittenNotPreserved) {
  // An old URL is replaced when it is the built-in default, equals the one being written, or is
  // empty. The token holding only blanks counts as unset too, so nothing is preserved and the
  // message is the "Saved" one.
  for (std::string_view old : {"http://127.0.0.1:18080", "http://127.0.0.1:19000", ""}) {
    WriteFileText(File(), "CORVANE_URL=" + std::string(old) + "\nGITHUB_READ_TOKEN=  \n");
    auto w = Write();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->message.rfind("Saved local agent settings", 0), 0u) << old;
    EXPECT_EQ(ReadFileText(File()).rfind("CORVANE_URL=http://127.0.0.1:19000\nGITHUB_READ_TOKEN=\n", 0), 0u);
  }
}

TEST_F(AgentsEnvTest, LeadingBlanksAreRewrittenAndExportLinesAreNotEntries) {
  // The padded TEST_REPO line parses, so it is rewritten in place without its blanks. The export
  // line does not parse, so it is kept as it is and TEST_BRANCH counts as missing. Missing keys
  // are appended in the usual order.
  WriteFileText(File(), "   TEST_REPO  = old/repo\nexport TEST_BRANCH=old\n");
  ASSERT_TRUE(Write());
  EXPECT_EQ(ReadFileText(File()),
            "TEST_REPO=acme/widgets\nexport TEST_BRANCH=old\nCORVANE_URL=http://127.0.0.1:19000\n"
            "CORVANE_API_KEY=cvn_live_k_s\nGITHUB_READ_TOKEN=\nTEST_BRANCH=main,release/*\n");
}

TEST_F(AgentsEnvTest, RepeatedKeysAreEachRewrittenAndTrailingBlankLinesShrink) {
  // Both CORVANE_API_KEY lines get the new key, so no old value survives whichever one a reader
  // picks. The blank lines at the end go, leaving one final newline.
  WriteFileText(File(),
                "CORVANE_URL=\nCORVANE_API_KEY=a\nCORVANE_API_KEY=b\nGITHUB_READ_TOKEN=\nTEST_REPO=x/y\n"
                "TEST_BRANCH=z\n\n\n\n");
  ASSERT_TRUE(Write());
  EXPECT_EQ(ReadFileText(File()),
            "CORVANE_URL=http://127.0.0.1:19000\nCORVANE_API_KEY=cvn_live_k_s\nCORVANE_API_KEY=cvn_live_k_s\n"
            "GITHUB_READ_TOKEN=\nTEST_REPO=acme/widgets\nTEST_BRANCH=main,release/*\n");
}

TEST_F(AgentsEnvTest, AnExistingFileKeepsItsMode) {
  WriteFileText(File(), "OTHER=1\n", 0640);
  ASSERT_TRUE(Write());
  EXPECT_EQ(PermOf(File()), 0640);
}

TEST_F(AgentsEnvTest, Errors) {
  auto no_dir = WritePreviewAgentsEnv("  ", "acme/widgets", "main", "key", "");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "preview data directory is not configured");
  // Each row leaves out one required value, and the " " row shows that blanks count as missing.
  // The empty URL is not the cause, since a blank URL falls back to the default.
  for (auto [repo, branches, key] :
       {std::tuple{"", "main", "k"}, std::tuple{"a/b", " ", "k"}, std::tuple{"a/b", "main", ""}}) {
    auto w = WritePreviewAgentsEnv(tmp_ / "data", repo, branches, key, "");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "agents env values are incomplete");
  }
  // A regular file in the parent position makes creating the directory fail.
  WriteFileText(tmp_ / "plain", "x");
  auto mk = WritePreviewAgentsEnv(tmp_ / "plain/data", "a/b", "main", "k", "");
  ASSERT_FALSE(mk);
  EXPECT_EQ(mk.error().Message().rfind("create preview data directory: ", 0), 0u) << mk.error().Message();
  // agents.env is a directory: it cannot be read.
  std::filesystem::create_directories(tmp_ / "d2/agents.env");
  auto rd = WritePreviewAgentsEnv(tmp_ / "d2", "a/b", "main", "k", "");
  ASSERT_FALSE(rd);
  EXPECT_EQ(rd.error().Message().rfind("read data/agents.env: ", 0), 0u) << rd.error().Message();
}

}  // namespace
}  // namespace gw::gateway::preview_test
