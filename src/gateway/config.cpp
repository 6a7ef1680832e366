/*
 * Turns environment variables into checked gateway settings, and derives the preview URL, the
 * dashboard's default repository and the startup banner from such values. Readers trim a variable,
 * check it and return either a normalized value or an error naming the variable. Listen settings
 * pass from ResolveHTTPAddrFromEnv through NormalizeHTTPAddr or NormalizeHTTPPort down to
 * ParseDecimalInt64. LoadServerConfigFromEnv runs the startup checks in order and stops at the
 * first failure. Preview mode changes some steps, such as preparing the pepper file before it is
 * read.
 */
#include "gateway/config.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "core/gocompat.hpp"
#include "core/text.hpp"
#include "core/validator.hpp"
#include "gateway/internal/fsutil.hpp"
#include "gateway/internal/preview.hpp"
#include "store/store.hpp"

namespace gw::gateway {

namespace {

using core::Trimmed;

Error MissingEnv(std::string_view name) {
  return Error::New(fmt::format("missing required environment variable {}", name));
}

// Splits on commas, trims each field and drops blank ones, so "a/b,, c/d," gives two entries.
// Order and duplicates are kept.
std::vector<std::string> AllowedRepoEntries(std::string_view allowed) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = allowed.find(',', start);
    std::string_view field =
        allowed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string entry = Trimmed(field);
    if (!entry.empty()) out.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Accepts an optional sign followed by decimal digits and nothing else. Empty text, a lone sign,
// spaces or a value outside int64 give nullopt, so callers trim first.
std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return std::nullopt;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests for overflow before multiplying, since signed overflow is undefined. Division rounds
    // toward zero, which makes the limit exact: at value -922337203685477580 the digit 8 passes
    // and reaches INT64_MIN, while 9 moves the limit to -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 is refused although it parses
    // with a minus sign.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

// Returns the port in plain decimal form: "+08080" becomes "8080". Port 0 is refused, so the
// system cannot be asked to pick a free port.
Result<std::string> NormalizeHTTPPort(std::string_view name, std::string_view value) {
  std::string v = Trimmed(value);
  if (v.empty()) return Fail(Error::New(fmt::format("{} port is required", name)));
  auto n = ParseDecimalInt64(v);
  if (!n || *n < 1 || *n > 65535) {
    return Fail(Error::New(fmt::format("invalid {}: port must be between 1 and 65535", name)));
  }
  return std::to_string(*n);
}

// Text without a colon is taken as a port alone, so "8080" becomes ":8080" with an empty host.
// Anything else must split into host and port, and the port is checked either way.
Result<std::string> NormalizeHTTPAddr(std::string_view name, std::string_view value) {
  std::string v = Trimmed(value);
  if (v.find(':') == std::string::npos) {
    auto port = NormalizeHTTPPort(name, v);
    if (!port) return Fail(port.error());
    return ":" + *port;
  }
  auto hp = gocompat::SplitHostPort(v);
  if (!hp) return Fail(Error::Wrap(fmt::format("invalid {}", name), hp.error()));
  auto port = NormalizeHTTPPort(name, hp->port);
  if (!port) return Fail(port.error());
  // An IPv6 host contains colons itself and needs its brackets back, or the port could not be told
  // apart.
  if (hp->host.find(':') != std::string::npos) return "[" + hp->host + "]:" + *port;
  return hp->host + ":" + *port;
}

// The address variable wins over the port variable, and the default port applies only when both
// are blank. An invalid value is an error and does not fall through to the next source.
Result<std::string> ResolveHTTPAddrFromEnv(const Env& env) {
  std::string addr = env.Trimmed(kEnvHTTPAddr);
  if (!addr.empty()) return NormalizeHTTPAddr(kEnvHTTPAddr, addr);
  std::string port = env.Trimmed(kEnvPort);
  if (port.empty()) port = std::string(kDefaultPort);
  // The port variable may also hold a whole address; a colon decides which check it gets.
  if (port.find(':') != std::string::npos) return NormalizeHTTPAddr(kEnvPort, port);
  auto p = NormalizeHTTPPort(kEnvPort, port);
  if (!p) return Fail(p.error());
  return ":" + *p;
}

Result<std::string> StateDBPathFromEnv(const Env& env) {
  std::string v = env.Trimmed(kEnvStateDBPath);
  if (v.empty()) return Fail(MissingEnv(kEnvStateDBPath));
  return v;
}

// A configured file wins over the variable holding the pepper itself. If that file is unreadable
// or blank, the call fails without trying the variable.
Result<std::string> SecretPepperFromEnv(const Env& env) {
  std::string file = env.Trimmed(kEnvSecretPepperFile);
  if (!file.empty()) {
    // Has to run before the read below, which would otherwise fail in preview mode if the file did
    // not exist yet.
    if (PreviewModeEnabledFromEnv(env)) {
      if (auto st = EnsurePreviewPepperFile(file); !st) return Fail(st.error());
    }
    auto data = fsutil::ReadFile(file);
    if (!data) return Fail(Error::Wrap(fmt::format("read {}", kEnvSecretPepperFile), data.error()));
    std::string pepper = Trimmed(*data);
    if (pepper.empty()) return Fail(Error::New(fmt::format("{} points to an empty pepper file", kEnvSecretPepperFile)));
    return pepper;
  }
  std::string pepper = env.Trimmed(kEnvSecretPepper);
  if (!pepper.empty()) return pepper;
  return Fail(Error::New(
      fmt::format("missing required environment variable {} or {}", kEnvSecretPepper, kEnvSecretPepperFile)));
}

// Checks only that stat succeeds on the path; the key itself is not read or parsed here.
Result<std::string> GithubPrivateKeyPathFromEnv(const Env& env) {
  std::string path = env.Trimmed(kEnvGitHubAppPrivateKeyPath);
  if (path.empty()) return Fail(MissingEnv(kEnvGitHubAppPrivateKeyPath));
  if (auto info = fsutil::Stat(path); !info) {
    return Fail(Error::Wrap(fmt::format("stat {}", kEnvGitHubAppPrivateKeyPath), info.error()));
  }
  return path;
}

Result<int64_t> ParsePositiveInt64Env(const Env& env, std::string_view name) {
  std::string v = env.Trimmed(name);
  if (v.empty()) return Fail(MissingEnv(name));
  auto n = ParseDecimalInt64(v);
  if (!n || *n <= 0) return Fail(Error::New(fmt::format("invalid {}: must be a positive int64", name)));
  return *n;
}

std::string DashboardSetupTokenFromEnv(const Env& env) { return env.Trimmed(kEnvDashboardSetupToken); }
std::string DashboardDocsDirFromEnv(const Env& env) { return env.Trimmed(kEnvDashboardDocsDir); }

Result<std::shared_ptr<store::Store>> NewSQLiteStoreFromEnv(const Env& env) {
  auto path = StateDBPathFromEnv(env);
  if (!path) return Fail(path.error());
  return store::NewSQLiteStore(*path);
}

// Outside preview mode, or when no preview directory is resolved, this succeeds without creating
// anything. Mode 0700 limits the directory to its owner.
Status EnsurePreviewDataDirFromEnv(const Env& env) {
  if (!PreviewModeEnabledFromEnv(env)) return {};
  auto dir = PreviewDataDirFromEnv(env);
  if (!dir) return {};
  if (auto st = fsutil::MkdirAll(*dir, 0700); !st)
    return Fail(Error::Wrap("create preview data directory", st.error()));
  return {};
}

Result<app::RepoAllowlistAdmission> NewRepoAdmissionFromEnv(const Env& env) {
  return app::NewRepoAllowlistAdmission(env.Raw(kEnvAllowedRepos));
}

std::string PreviewGatewayURLFromHostPort(std::string_view value) {
  std::string v = Trimmed(value);
  if (v.empty()) v = std::string(kDefaultPreviewHostPort);
  auto port = NormalizeHTTPPort(kEnvHostPort, v);
  return "http://127.0.0.1:" + (port ? *port : std::string(kDefaultPreviewHostPort));
}

std::string PreviewGatewayURLFromEnv(const Env& env) { return PreviewGatewayURLFromHostPort(env.Raw(kEnvHostPort)); }

bool DashboardAllowedRepoPlaceholder(std::string_view entry) { return entry == kDashboardAllowedRepoPlaceholder; }

// Yields a repository only if the list names exactly one, without wildcard characters and not the
// placeholder. Several entries, or one that fails to normalize, give an empty string, meaning
// there is no single default to offer.
std::string DashboardTargetRepoFromAllowedRepos(std::string_view allowed) {
  auto entries = AllowedRepoEntries(allowed);
  if (entries.size() != 1) return {};
  const std::string& e = entries[0];
  if (e.find_first_of("*?[]") != std::string::npos) return {};
  if (DashboardAllowedRepoPlaceholder(e)) return {};
  auto normalized = core::NormalizeTargetRepo(e);
  if (!normalized) return {};
  return *normalized;
}

bool DashboardAllowedRepoPlaceholderFromAllowedRepos(std::string_view allowed) {
  auto entries = AllowedRepoEntries(allowed);
  return entries.size() == 1 && DashboardAllowedRepoPlaceholder(entries[0]);
}

// Takes the part before the slash of the single allowed repository, such as "acme" for
// "acme/tools", and is empty whenever that repository is.
std::string DashboardDefaultOrgFromAllowedRepos(std::string_view allowed) {
  std::string repo = DashboardTargetRepoFromAllowedRepos(allowed);
  if (repo.empty()) return {};
  return repo.substr(0, repo.find('/'));
}

std::string JoinDashboardWarnings(std::string_view first, std::string_view second) {
  std::string a = Trimmed(first);
  std::string b = Trimmed(second);
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

std::string StartupBannerForAddr(std::string_view addr) {
  std::string host;
  std::string port;
  if (auto hp = gocompat::SplitHostPort(addr)) {
    host = hp->host;
    port = hp->port;
  } else {
    // Cannot happen for a normalized address; show it as given.
    return fmt::format("corvane cloud service listening on http://{}/api/v1/submit", addr);
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("corvane cloud service listening on http://{}:{}/api/v1/submit", host, port);
}

// Preview mode is settled first because the GitHub App step takes it as input. Each failure is
// wrapped with the area it belongs to.
Result<ServerConfig> LoadServerConfigFromEnv(const Env& env) {
  ServerConfig cfg;
  cfg.preview_mode = PreviewModeEnabledFromEnv(env);
  auto addr = ResolveHTTPAddrFromEnv(env);
  if (!addr) return Fail(Error::Wrap("invalid HTTP listen configuration", addr.error()));
  cfg.http_addr = *addr;
  auto app_cfg = ResolveGitHubAppConfigFromEnv(env, cfg.preview_mode);
  if (!app_cfg) return Fail(Error::Wrap("invalid github app configuration", app_cfg.error()));
  cfg.github_app = *app_cfg;
  // The database path and the pepper are only checked here, so that startup fails early; neither
  // is stored in the config. NewSQLiteStoreFromEnv reads the path again when the store is opened.
  if (auto db = StateDBPathFromEnv(env); !db)
    return Fail(Error::Wrap("invalid sqlite state configuration", db.error()));
  if (auto pepper = SecretPepperFromEnv(env); !pepper) {
    return Fail(Error::Wrap("invalid submit auth configuration", pepper.error()));
  }
  cfg.dashboard_setup_token = DashboardSetupTokenFromEnv(env);
  return cfg;
}

}  // namespace gw::gateway
