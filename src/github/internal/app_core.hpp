#pragma once
// What the GitHub client's own files share: the App's signing core and the
// readers of GitHub's JSON answers.

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "github/client.hpp"

namespace gw::github::detail {

// A field of a JSON object; "" (0, false, null) when absent or of another type.
std::string StrField(const nlohmann::json& j, std::string_view key);
int64_t IntField(const nlohmann::json& j, std::string_view key);
bool BoolField(const nlohmann::json& j, std::string_view key);
const nlohmann::json& ObjField(const nlohmann::json& j, std::string_view key);

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct AppCore {
  int64_t app_id = 0;
  std::shared_ptr<EVP_PKEY> key;
  ClientOptions options;
  std::string base;  // api_base without a trailing "/"

  std::string JWT() const;
  // One JSON call: non-2xx becomes a GitHubError; path and query already encoded.
  Result<nlohmann::json> Call(const Context& ctx, std::string_view method, const std::string& path,
                              const std::string& query, const std::string& authorization,
                              const std::optional<nlohmann::json>& body) const;
  // The same with the body already encoded as JSON text.
  Result<nlohmann::json> CallEncoded(const Context& ctx, std::string_view method, const std::string& path,
                                     const std::string& query, const std::string& authorization,
                                     std::optional<std::string> body) const;
};

}  // namespace gw::github::detail
