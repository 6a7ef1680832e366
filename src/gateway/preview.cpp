/*
 * Reads the mode switches from the environment and prepares two files: a pepper file that is
 * created once and then left alone, and an agents.env that is merged rather than replaced. The
 * pepper path runs from a stat through random hex to a create that refuses to overwrite. The
 * agents.env path reads the old lines, rewrites the managed keys where they stand, appends the
 * missing ones and writes the whole text back. No state is held in memory between calls; it lives
 * in the files.
 */
#include "gateway/internal/preview.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>

#include "core/gocompat.hpp"
#include "core/text.hpp"
#include "gateway/internal/fsutil.hpp"

namespace gw::gateway {

namespace {

using core::Trimmed;

}  // namespace

// Case and outer blanks don't matter, so " Yes " turns a mode on; text outside these four words,
// such as "2" or "enabled", leaves it off.
bool TruthyModeEnv(const Env& env, std::string_view name) {
  std::string v = gocompat::ToLower(env.Trimmed(name));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool PreviewModeEnabledFromEnv(const Env& env) {
  return TruthyModeEnv(env, kEnvSelfHostedMode) || TruthyModeEnv(env, kEnvPreviewMode);
}

// The result has two characters per byte: n = 8 gives 16 hex characters, n = 32 gives 64.
Result<std::string> RandomHex(int n) {
  if (n < 1) return Fail(Error::New("random byte length must be positive"));
  std::string bytes(static_cast<size_t>(n), '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n) != 1) {
    unsigned long code = ERR_get_error();
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    // A code of 0 means OpenSSL queued no reason, so a fixed text stands in for it.
    return Fail(Error::Wrap("read random bytes", Error::New(code != 0 ? buf.data() : "random source failed")));
  }
  return gocompat::HexEncode(bytes);
}

Status WriteNewSecretFile(std::string_view path, std::string_view data) {
  std::string p(path);
  std::string dir = fsutil::Dir(p);
  // A bare file name has "." as its directory, which needs no creating.
  if (dir != ".") {
    if (auto st = fsutil::MkdirAll(dir, 0700); !st) return st;
  }
  return fsutil::WriteFileNoOverwrite(p, data, 0600);
}

// An existing file is accepted without reading or changing it, so repeated starts keep the same
// pepper. The parent directory and the file are created only when stat reports that nothing is
// there.
Status EnsurePreviewPepperFile(std::string_view path) {
  std::string p = Trimmed(path);
  auto info = fsutil::Stat(p);
  if (info) {
    if (info->is_dir) return Fail(Error::New(std::string(kEnvSecretPepperFile) + " points to a directory"));
    return {};
  }
  // Failures such as a denied permission stop here, because they don't prove that the file is
  // absent.
  if (!fsutil::IsNotExist(info.error())) {
    return Fail(Error::Wrap("stat " + std::string(kEnvSecretPepperFile), info.error()));
  }
  auto pepper = RandomHex(32);
  if (!pepper) return Fail(Error::Wrap("generate self-hosted pepper", pepper.error()));
  auto st = WriteNewSecretFile(p, *pepper + "\n");
  if (!st) {
    // Another process created it meanwhile: use theirs.
    if (fsutil::IsExist(st.error())) return {};
    return Fail(Error::Wrap("create self-hosted pepper file", st.error()));
  }
  return {};
}

SimpleEnvAssignment ParseSimpleEnvAssignment(std::string_view line) {
  std::string_view t = gocompat::TrimSpace(line);
  if (t.empty() || t.front() == '#') return {};
  // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Quotes stay part of the
  // value.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string key = Trimmed(line.substr(0, eq));
  // A blank inside the key rejects the line, so "export A=b" is not an assignment and its caller
  // keeps it as it is.
  if (key.empty() || key.find(' ') != std::string::npos || key.find('\t') != std::string::npos) return {};
  return SimpleEnvAssignment{key, Trimmed(line.substr(eq + 1)), true};
}

Result<PreviewAgentsEnvLines> ReadPreviewAgentsEnvLines(std::string_view file_path) {
  PreviewAgentsEnvLines out;
  auto data = fsutil::ReadFile(file_path);
  if (!data) {
    // A missing file is an empty start, not an error: no lines and the default mode.
    if (fsutil::IsNotExist(data.error())) return out;
    return Fail(Error::Wrap("read " + std::string(kPreviewAgentsEnvDisplayPath), data.error()));
  }
  // A failed stat or a mode of 0 leaves the default permissions of the struct in place.
  if (auto info = fsutil::Stat(file_path); info && info->Perm() != 0) out.perm = info->Perm();

  std::string text;
  text.reserve(data->size());
  for (size_t i = 0; i < data->size(); ++i) {
    // Drops the '\r' of a CRLF pair only; a lone '\r' remains part of its line.
    if ((*data)[i] == '\r' && i + 1 < data->size() && (*data)[i + 1] == '\n') continue;
    text += (*data)[i];
  }
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.lines.push_back(text.substr(start));
      break;
    }
    out.lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // The final newline yields one empty piece: "A\nB\n" splits into "A", "B" and "", and the last
  // is dropped. An empty file ends up with no lines.
  if (!out.lines.empty() && out.lines.back().empty()) out.lines.pop_back();
  return out;
}

Result<PreviewAgentsEnvWrite> WritePreviewAgentsEnv(std::string_view data_dir, std::string_view repo,
                                                    std::string_view branches, std::string_view runner_key,
                                                    std::string_view gateway_url) {
  std::string dir = Trimmed(data_dir);
  if (dir.empty()) return Fail(Error::New("preview data directory is not configured"));
  std::string repo_v = Trimmed(repo);
  std::string branches_v = Trimmed(branches);
  std::string key_v = Trimmed(runner_key);
  if (repo_v.empty() || branches_v.empty() || key_v.empty()) {
    return Fail(Error::New("agents env values are incomplete"));
  }
  if (auto st = fsutil::MkdirAll(dir, 0700); !st) {
    return Fail(Error::Wrap("create preview data directory", st.error()));
  }
  std::string file = fsutil::Join(dir, kPreviewAgentsEnvFileName);
  auto existing = ReadPreviewAgentsEnvLines(file);
  // Stopping on a read error keeps an unreadable file from being replaced by one holding just the
  // managed keys.
  if (!existing) return Fail(existing.error());

  std::string url = Trimmed(gateway_url);
  if (url.empty()) url = std::string(kDefaultPreviewGatewayURL);

  struct Managed {
    std::string_view key;
    std::string value;
    bool seen = false;
  };
  // The order here is the order in which missing keys are appended, so a new file lists them this
  // way.
  std::array<Managed, 5> managed{{
      {"CORVANE_URL", url},
      {"CORVANE_API_KEY", key_v},
      {"GITHUB_READ_TOKEN", ""},
      {"TEST_REPO", repo_v},
      {"TEST_BRANCH", branches_v},
  }};
  auto line_for = [](const Managed& m) { return std::string(m.key) + "=" + m.value; };

  bool token_preserved = false;
  bool url_preserved = false;
  std::vector<std::string> lines = std::move(existing->lines);
  for (auto& line : lines) {
    SimpleEnvAssignment a = ParseSimpleEnvAssignment(line);
    if (!a.ok) continue;
    for (auto& m : managed) {
      if (a.key != m.key) continue;
      // Set even when the old value is kept, or the key would be appended a second time. Repeated
      // lines of one key are each handled.
      m.seen = true;
      if (m.key == "GITHUB_READ_TOKEN") {
        if (!a.value.empty()) {
          token_preserved = true;
        } else {
          line = line_for(m);
        }
      } else if (m.key == "CORVANE_URL") {
        // Only a custom URL is kept: one that is neither the default nor the URL being written.
        // Equal values are rewritten and not reported as preserved.
        if (!a.value.empty() && a.value != kDefaultPreviewGatewayURL && a.value != url) {
          url_preserved = true;
        } else {
          line = line_for(m);
        }
      } else {
        line = line_for(m);
      }
      break;
    }
  }
  for (const auto& m : managed) {
    if (!m.seen) lines.push_back(line_for(m));
  }

  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += '\n';

  if (auto st = fsutil::WriteFile(file, text, existing->perm); !st) {
    return Fail(Error::Wrap("write " + std::string(kPreviewAgentsEnvDisplayPath), st.error()));
  }

  PreviewAgentsEnvWrite out;
  out.path = std::string(kPreviewAgentsEnvDisplayPath);
  if (token_preserved && url_preserved) {
    out.message =
        "Updated data/agents.env with the new Runner Key and preserved the existing GITHUB_READ_TOKEN and "
        "CORVANE_URL.";
  } else if (token_preserved) {
    out.message = "Updated data/agents.env with the new Runner Key and preserved the existing GITHUB_READ_TOKEN.";
  } else if (url_preserved) {
    out.message = "Updated data/agents.env with the new Runner Key and preserved the existing CORVANE_URL.";
  } else {
    out.message =
        "Saved local agent settings to data/agents.env. GITHUB_READ_TOKEN is still blank until you add your "
        "fine-grained read token.";
  }
  return out;
}

}  // namespace gw::gateway
