/*
 * Settles which App id and private key path the gateway uses, then builds the adapter from them.
 * Outside preview mode the environment alone decides, and its errors go back to the caller. In
 * preview mode a usable App from the environment wins over the one stored in the data directory,
 * whose state still travels along in the manifest flags. A resolved configuration holds the key's
 * path, not its text, so building the adapter reads the file again.
 */
#include "gateway/github_app_config.hpp"

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "gateway/config.hpp"
#include "gateway/internal/fsutil.hpp"
#include "github/adapter.hpp"

namespace gw::gateway {

namespace {

// Whether the App adapter accepts this id and key file.
bool KeyFileAccepted(int64_t app_id, std::string_view key_path) {
  // The adapter built here is thrown away: it only proves that id and key work together. An
  // unreadable file and a rejected key both give false.
  auto pem = fsutil::ReadFile(key_path);
  if (!pem) return false;
  return github::NewGitHubAppAdapter(app_id, *pem).has_value();
}

void CopyManifestFlags(ResolvedGitHubAppConfig& to, const ResolvedGitHubAppConfig& from) {
  to.ManifestPresent = from.ManifestPresent;
  to.ManifestInvalid = from.ManifestInvalid;
}

}  // namespace

bool ResolvedGitHubAppConfig::Usable() const {
  // ManifestInvalid is left out on purpose: an App from the environment stays usable beside a
  // broken stored one.
  return AppID > 0 && !gocompat::TrimSpace(PrivateKeyPath).empty() && IDConfigured && PrivateKeyConfigured;
}

Result<int64_t> DecodePreviewGitHubAppConfigID(std::string_view json_text) {
  auto doc = json::Parse(json_text);
  if (!doc) return Fail(doc.error());
  // A bare null decodes as a record without fields; the resulting 0 is then refused by the
  // caller's check for a positive id.
  if (doc->kind == json::Kind::Null) return int64_t{0};
  if (doc->kind != json::Kind::Object) return Fail(Error::New("github app config is not a JSON object"));
  static const std::vector<std::string_view> kDeclared = {"app_id", "app_name", "app_slug", "created_at", "source"};
  int64_t app_id = 0;
  // Only app_id is kept, but a wrong type elsewhere fails the whole record: {"app_id": 7,
  // "app_name": 5} is an error, while a null or absent name is fine.
  for (std::string_view field : kDeclared) {
    const json::Value* v = json::ResolveField(doc->members, kDeclared, field);
    if (v == nullptr || v->kind == json::Kind::Null) continue;
    if (field == "app_id") {
      if (v->kind != json::Kind::Number || !v->is_integer) return Fail(Error::New("app_id is not an integer"));
      auto n = ParseDecimalInt64(v->raw);
      if (!n) return Fail(Error::New("app_id is out of range"));
      app_id = *n;
    } else if (v->kind != json::Kind::String) {
      return Fail(Error::New(fmt::format("{} is not a string", field)));
    }
  }
  return app_id;
}

ResolvedGitHubAppConfig ResolvePreviewManualGitHubAppConfig(const Env& env) {
  ResolvedGitHubAppConfig cfg;
  std::string id = env.Trimmed(kEnvGitHubAppID);
  std::string key_path = env.Trimmed(kEnvGitHubAppPrivateKeyPath);
  // Without an id the key path is not reported either, even when it is set.
  if (id.empty()) return cfg;
  cfg.PrivateKeyPath = key_path;
  // A malformed, zero or negative id is no error here; it leaves AppID at 0 and IDConfigured
  // false.
  if (auto n = ParseDecimalInt64(id); n && *n > 0) {
    cfg.AppID = *n;
    cfg.IDConfigured = true;
  }
  if (!key_path.empty()) {
    if (cfg.IDConfigured) {
      cfg.PrivateKeyConfigured = KeyFileAccepted(cfg.AppID, key_path);
    } else {
      // With no valid id the key cannot be tried, so its existence is enough. An id of "abc" with
      // an existing file gives PrivateKeyConfigured true, yet Usable() stays false.
      cfg.PrivateKeyConfigured = fsutil::Stat(key_path).has_value();
    }
  }
  return cfg;
}

ResolvedGitHubAppConfig MarkPreviewManifestPresence(std::string_view key_path, ResolvedGitHubAppConfig config) {
  auto info = fsutil::Stat(key_path);
  // Only a definite absence leaves the flags clear; a key that cannot be examined counts as
  // present.
  if (info || !fsutil::IsNotExist(info.error())) {
    // A key without its configuration is a broken stored App.
    config.ManifestPresent = true;
    config.ManifestInvalid = true;
  }
  return config;
}

// Fails only when the data directory cannot be determined; damaged stored files come back as a
// result with ManifestInvalid set.
Result<ResolvedGitHubAppConfig> ResolvePreviewManifestGitHubAppConfig(const Env& env) {
  auto dir = PreviewDataDirFromEnv(env);
  if (!dir) return Fail(dir.error());
  std::string key_path = fsutil::Join(*dir, kPreviewGitHubAppKeyFile);
  std::string config_path = fsutil::Join(*dir, kPreviewGitHubAppConfigFile);
  ResolvedGitHubAppConfig cfg;
  cfg.PrivateKeyPath = key_path;

  auto text = fsutil::ReadFile(config_path);
  if (!text) {
    if (fsutil::IsNotExist(text.error())) return MarkPreviewManifestPresence(key_path, cfg);
    cfg.ManifestPresent = true;
    cfg.ManifestInvalid = true;
    return cfg;
  }
  cfg.ManifestPresent = true;
  auto app_id = DecodePreviewGitHubAppConfigID(*text);
  // A record lacking app_id decodes to 0 and lands here too.
  if (!app_id || *app_id <= 0) {
    cfg.ManifestInvalid = true;
    return cfg;
  }
  cfg.AppID = *app_id;
  cfg.IDConfigured = true;
  // The id stays in the result, but PrivateKeyConfigured remains false, which keeps Usable()
  // false.
  if (!KeyFileAccepted(cfg.AppID, key_path)) {
    cfg.ManifestInvalid = true;
    return cfg;
  }
  cfg.PrivateKeyConfigured = true;
  return cfg;
}

Result<ResolvedGitHubAppConfig> ResolveGitHubAppConfigFromEnv(const Env& env, bool preview_mode) {
  if (!preview_mode) {
    auto id = ParsePositiveInt64Env(env, kEnvGitHubAppID);
    if (!id) return Fail(id.error());
    auto key_path = GithubPrivateKeyPathFromEnv(env);
    if (!key_path) return Fail(key_path.error());
    ResolvedGitHubAppConfig cfg;
    cfg.AppID = *id;
    cfg.PrivateKeyPath = *key_path;
    cfg.IDConfigured = true;
    cfg.PrivateKeyConfigured = true;
    return cfg;
  }

  ResolvedGitHubAppConfig manual = ResolvePreviewManualGitHubAppConfig(env);
  if (manual.Usable()) {
    // An error is dropped here because the environment's App needs no data directory.
    if (auto manifest = ResolvePreviewManifestGitHubAppConfig(env)) CopyManifestFlags(manual, *manifest);
    return manual;
  }
  auto manifest = ResolvePreviewManifestGitHubAppConfig(env);
  if (!manifest) return Fail(manifest.error());
  if (manifest->Usable()) return *manifest;
  // A broken stored App is returned ahead of an incomplete environment setup, so the caller sees
  // ManifestInvalid.
  if (manifest->ManifestPresent) return *manifest;
  CopyManifestFlags(manual, *manifest);
  return manual;
}

Result<std::string> PreviewDataDirFromEnv(const Env& env) {
  auto path = StateDBPathFromEnv(env);
  if (!path) return Fail(path.error());
  // "/srv/gw/state.db" yields "/srv/gw", while a bare "state.db" yields "." and is refused.
  std::string dir = fsutil::Dir(*path);
  // The root would put the App key and the agent settings at "/".
  if (dir.empty() || dir == "." || dir == "/") {
    return Fail(Error::New(fmt::format("{} must include a data directory", kEnvStateDBPath)));
  }
  return dir;
}

Result<std::shared_ptr<ports::GatewayGitHubAdapter>> NewGitHubAdapterFromConfig(const ResolvedGitHubAppConfig& config,
                                                                                const github::ClientOptions& options) {
  if (!config.Usable()) return Fail(Error::New("github app is not configured"));
  // The file may have changed since it was resolved, so reading and parsing can still fail for a
  // usable configuration.
  auto pem = fsutil::ReadFile(config.PrivateKeyPath);
  if (!pem) return Fail(Error::Wrap(fmt::format("read {}", kEnvGitHubAppPrivateKeyPath), pem.error()));
  auto adapter = github::NewGitHubAppAdapter(config.AppID, *pem, options);
  if (!adapter) return Fail(adapter.error());
  return std::shared_ptr<ports::GatewayGitHubAdapter>(*adapter);
}

}  // namespace gw::gateway
