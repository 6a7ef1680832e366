#include "gateway/github_app_manifest.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "gateway/config.hpp"
#include "gateway/github_app_config.hpp"
#include "gateway/internal/fsutil.hpp"
#include "github/adapter.hpp"

namespace gw::gateway {

namespace {

constexpr mode_t kPreviewGitHubAppFileMode = 0600;
constexpr mode_t kPreviewDataDirMode = 0700;

// The keys of GitHub's conversion answer that the record declares. The two
// secrets are declared so that a malformed one fails the decoding as it would
// for any declared field; their values are never copied anywhere.
const std::vector<std::string_view>& ConversionFields() {
  static const std::vector<std::string_view> kFields = {"id", "name", "slug", "pem", "webhook_secret", "client_secret"};
  return kFields;
}

bool ValidManifestCode(std::string_view code) {
  if (code.empty() || code.size() > kGitHubAppManifestCodeMaxBytes) return false;
  return code.find_first_of("/\\\r\n\t") == std::string_view::npos;
}

// Indented the way the encoder writes a record: two blanks per level.
void AppendIndentedField(std::string& out, bool& first, std::string_view key, std::string_view raw_value) {
  out += first ? "\n" : ",\n";
  first = false;
  out += "  ";
  json::AppendQuoted(out, key);
  out += ": ";
  out += raw_value;
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Whether anything is at path; an error other than its absence is returned.
Result<bool> Exists(std::string_view path) {
  auto info = fsutil::Stat(path);
  if (info) return true;
  if (fsutil::IsNotExist(info.error())) return false;
  return Fail(info.error());
}

// A stored App is never written over: either file there refuses the store.
Status RefuseStoredApp(std::string_view dir) {
  const std::string key_path = fsutil::Join(dir, kPreviewGitHubAppKeyFile);
  const std::string config_path = fsutil::Join(dir, kPreviewGitHubAppConfigFile);
  auto key_exists = Exists(key_path);
  if (!key_exists) return Fail(Error::Wrap("stat preview github app pem", key_exists.error()));
  if (*key_exists) return Fail(Error::New("preview github app pem already exists"));
  auto config_exists = Exists(config_path);
  if (!config_exists) return Fail(Error::Wrap("stat preview github app config", config_exists.error()));
  if (*config_exists) return Fail(Error::New("preview github app config already exists"));
  return {};
}

}  // namespace

Result<GitHubAppManifestConversion> DecodeGitHubAppManifestConversion(std::string_view body) {
  const Error decode_failed = Error::New("decode github app manifest conversion");
  auto parsed = json::ParseFirst(body);
  if (!parsed) return Fail(decode_failed);
  GitHubAppManifestConversion out;
  const json::Value& doc = parsed->value;
  if (doc.kind == json::Kind::Null) return out;
  if (doc.kind != json::Kind::Object) return Fail(decode_failed);
  for (std::string_view field : ConversionFields()) {
    const json::Value* v = json::ResolveField(doc.members, ConversionFields(), field);
    if (v == nullptr || v->kind == json::Kind::Null) continue;
    if (field == "id") {
      if (v->kind != json::Kind::Number || !v->is_integer) return Fail(decode_failed);
      auto n = ParseDecimalInt64(v->raw);
      if (!n) return Fail(decode_failed);
      out.ID = *n;
      continue;
    }
    if (v->kind != json::Kind::String) return Fail(decode_failed);
    if (field == "name") out.Name = v->Text();
    if (field == "slug") out.Slug = v->Text();
    if (field == "pem") out.PEM = v->Text();
  }
  return out;
}

std::string EncodePreviewGitHubAppConfig(const GitHubAppManifestConversion& app, core::UTCTime created_at) {
  std::string out = "{";
  bool first = true;
  AppendIndentedField(out, first, "app_id", std::to_string(app.ID));
  std::string name(gocompat::TrimSpace(app.Name));
  std::string slug(gocompat::TrimSpace(app.Slug));
  if (!name.empty()) AppendIndentedField(out, first, "app_name", Quoted(name));
  if (!slug.empty()) AppendIndentedField(out, first, "app_slug", Quoted(slug));
  AppendIndentedField(out, first, "created_at", Quoted(dashboard::DashboardRFC3339(created_at)));
  AppendIndentedField(out, first, "source", Quoted("manifest"));
  out += "\n}\n";
  return out;
}

Status StorePreviewGitHubAppManifestConfig(std::string_view data_dir, core::UTCTime now,
                                           const GitHubAppManifestConversion& app) {
  std::string dir(gocompat::TrimSpace(data_dir));
  if (dir.empty()) return Fail(Error::New("preview data directory is not configured"));
  if (auto st = fsutil::MkdirAll(dir, kPreviewDataDirMode); !st) {
    return Fail(Error::Wrap("prepare preview data directory", st.error()));
  }
  const std::string key_path = fsutil::Join(dir, kPreviewGitHubAppKeyFile);
  const std::string config_path = fsutil::Join(dir, kPreviewGitHubAppConfigFile);

  if (auto st = RefuseStoredApp(dir); !st) return st;

  // The key first: a configuration without its key would name an App the
  // gateway cannot act as.
  if (auto st = fsutil::WriteFileNoOverwrite(key_path, app.PEM, kPreviewGitHubAppFileMode); !st) {
    return Fail(Error::Wrap("write preview github app pem", st.error()));
  }
  std::string config = EncodePreviewGitHubAppConfig(app, now);
  if (auto st = fsutil::WriteFileNoOverwrite(config_path, config, kPreviewGitHubAppFileMode); !st) {
    (void)fsutil::Remove(key_path);
    return Fail(Error::Wrap("write preview github app config", st.error()));
  }
  return {};
}

GitHubAppManifestCompleter::GitHubAppManifestCompleter(std::string data_dir, Env env,
                                                       std::shared_ptr<ReloadableGitHubAdapter> reloader,
                                                       GitHubAppManifestCompleterOptions options)
    : data_dir_(std::move(data_dir)),
      env_(std::move(env)),
      reloader_(std::move(reloader)),
      options_(std::move(options)) {}

core::UTCTime GitHubAppManifestCompleter::Now() const {
  if (options_.now) return options_.now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Result<GitHubAppManifestConversion> GitHubAppManifestCompleter::ExchangeCode(const Context& ctx,
                                                                             std::string_view code) const {
  github::ClientOptions client = options_.github;
  client.user_agent = std::string(kGitHubAppManifestUserAgent);
  client.limits.max_response_bytes = kGitHubAppManifestConversionMaxBytes;
  client.limits.max_error_response_bytes = kGitHubAppManifestConversionDrainBytes;
  if (client.api_base.empty()) client.api_base = std::string(github::kPublicAPIBase);
  // One bound for the whole exchange, on top of the caller's context.
  Context bounded = ctx.WithTimeout(options_.timeout);

  // The cause (an address, a curl text) is not kept: the answer reaches the
  // dashboard only as "could not be completed".
  auto sent = github::SendManifestConversion(bounded, code, client);
  if (!sent) return Fail(Error::New("github app manifest conversion failed"));
  if (sent->status < 200 || sent->status > 299) {
    return Fail(Error::New(fmt::format("github app manifest conversion returned status {}", sent->status)));
  }
  // A body cut by the limit decodes only when its first value ended before the cut.
  return DecodeGitHubAppManifestConversion(sent->body);
}

dashboard::DashboardConfiguredGitHubApp GitHubAppManifestCompleter::ConfiguredGitHubApp(const Context& /*ctx*/) {
  using dashboard::DashboardConfiguredGitHubApp;
  // A file that cannot even be examined counts as stored, as the status reads
  // it: the reset is the way out.
  std::string dir(gocompat::TrimSpace(data_dir_));
  if (!dir.empty() && !RefuseStoredApp(dir)) return DashboardConfiguredGitHubApp::kStored;
  if (ResolvePreviewManualGitHubAppConfig(env_).Usable()) return DashboardConfiguredGitHubApp::kEnvironment;
  return DashboardConfiguredGitHubApp::kNone;
}

Result<dashboard::DashboardGitHubAppManifestResult> GitHubAppManifestCompleter::CompleteGitHubAppManifest(
    const Context& ctx, std::string_view code) {
  std::string_view trimmed = gocompat::TrimSpace(code);
  if (!ValidManifestCode(trimmed)) return Fail(Error::New("invalid github app manifest code"));
  // Before the exchange: once GitHub has answered, the App exists there, and
  // with one configured here (or nowhere to store it) it would never be used.
  // The store checks the files again, for a completion racing this one.
  std::string dir(gocompat::TrimSpace(data_dir_));
  if (dir.empty()) return Fail(Error::New("preview data directory is not configured"));
  if (auto st = RefuseStoredApp(dir); !st) return Fail(st.error());
  if (ConfiguredGitHubApp(ctx) == dashboard::DashboardConfiguredGitHubApp::kEnvironment) {
    return Fail(Error::New("github app is already configured in the environment"));
  }

  auto app = ExchangeCode(ctx, trimmed);
  if (!app) return Fail(app.error());
  if (app->ID <= 0 || gocompat::TrimSpace(app->PEM).empty()) {
    return Fail(Error::New("github app manifest conversion was incomplete"));
  }
  auto adapter = github::NewGitHubAppAdapter(app->ID, app->PEM, options_.github);
  if (!adapter) return Fail(Error::New("github app manifest private key was not usable"));

  if (auto st = StorePreviewGitHubAppManifestConfig(data_dir_, Now(), *app); !st) return Fail(st.error());
  if (reloader_) reloader_->Set(*adapter);
  return dashboard::DashboardGitHubAppManifestResult{app->ID, app->Name, app->Slug};
}

Status GitHubAppManifestCompleter::ResetGitHubAppManifest(const Context& ctx) {
  std::string dir(gocompat::TrimSpace(data_dir_));
  if (dir.empty()) return Fail(Error::New("preview data directory is not configured"));
  if (Error e = ctx.Err()) return Fail(e);
  // The configuration first: a failure after it leaves a key alone, which
  // reads as a broken stored App that can be reset again.
  for (std::string_view name : {kPreviewGitHubAppConfigFile, kPreviewGitHubAppKeyFile}) {
    const std::string path = fsutil::Join(dir, name);
    auto st = fsutil::Remove(path);
    if (!st && !fsutil::IsNotExist(st.error())) {
      Error e = Error::Wrap("remove preview github app manifest file", st.error());
      // A directory is not removed for the operator; it is named instead.
      if (auto info = fsutil::Stat(path); info && info->is_dir) {
        e = Error(std::make_shared<dashboard::DashboardGitHubAppResetBlockedError>(path, e));
      }
      return Fail(e);
    }
  }
  return ReloadResolvedGitHubAppConfig();
}

Status GitHubAppManifestCompleter::ReloadResolvedGitHubAppConfig() {
  if (!reloader_) return {};
  auto resolved = ResolveGitHubAppConfigFromEnv(env_, true);
  if (!resolved) return Fail(resolved.error());
  if (!resolved->Usable()) {
    reloader_->Set(nullptr);
    return {};
  }
  auto adapter = NewGitHubAdapterFromConfig(*resolved, options_.github);
  if (!adapter) return Fail(adapter.error());
  reloader_->Set(*adapter);
  return {};
}

std::shared_ptr<GitHubAppManifestCompleter> NewGitHubAppManifestCompleterForConfig(
    bool preview_mode, const Env& env, std::shared_ptr<ReloadableGitHubAdapter> reloader,
    GitHubAppManifestCompleterOptions options) {
  if (!preview_mode) return nullptr;
  auto dir = PreviewDataDirFromEnv(env);
  if (!dir) return nullptr;
  return std::make_shared<GitHubAppManifestCompleter>(*dir, env, std::move(reloader), std::move(options));
}

}  // namespace gw::gateway
