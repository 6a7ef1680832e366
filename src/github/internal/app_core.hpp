#pragma once
// What the GitHub client's own files share: the App's signing core and the
// readers of GitHub's JSON answers.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/github_failure.hpp"
#include "core/json.hpp"
#include "github/client.hpp"
#include "github/internal/call_hold.hpp"

namespace gw::github::detail {

// A GitHub answer as read: the body and the value parsed from it, which views
// the body's text. The body lives on the heap so that moving the answer (into
// and out of a Result) keeps those views valid; a pull request or installation
// object of tens of KiB is read without a copy of each string in it.
struct Answer {
  std::unique_ptr<const std::string> body;
  json::Value value;
  operator const json::Value&() const { return value; }  // NOLINT: read like the value it holds
};

// A field of a JSON object; "" (0, false, null) when absent or of another type.
// Keys match byte for byte and the last of duplicate keys wins.
std::string StrField(const json::Value& j, std::string_view key);
int64_t IntField(const json::Value& j, std::string_view key);
bool BoolField(const json::Value& j, std::string_view key);
const json::Value& ObjField(const json::Value& j, std::string_view key);

// The body of a blob upload, {"content":"<content in Base64>","encoding":"base64"},
// made piece by piece as it is sent: as text it would be one more copy of a
// payload of several MiB. content must outlive the producer.
BodyProducer Base64BlobBody(std::string_view content);

// What a 2xx answer of this step lacks of the fields that decide ("" when it is
// usable, or when the caller checks a field itself and says so in its own
// words): one row per step, e.g. a tree read needs its `tree` entries and a
// non-blank `sha`, a pull request its number, state, head and base.
std::string_view AnswerLacks(core::GitHubStep step, const json::Value& answer);

struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An App token is reused only while more than this remains before its expiry,
// so one sent on a slow call or to a GitHub with a skewed clock still holds.
inline constexpr std::chrono::seconds kJWTReuseMargin{60};

struct AppCore {
  int64_t app_id = 0;
  std::shared_ptr<EVP_PKEY> key;
  ClientOptions options;
  std::string base;  // api_base without a trailing "/"
  // The waits GitHub named, for every client of this App.
  mutable CallHold hold;

 private:
  std::string SignJWT(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point* exp) const;

  mutable std::mutex jwt_mu_;
  mutable std::string jwt_;                                // "" until the first call
  mutable std::chrono::system_clock::time_point jwt_at_;   // when it was signed
  mutable std::chrono::system_clock::time_point jwt_exp_;  // its "exp" claim

 public:
  // The App token to send now: the last one signed while more than
  // kJWTReuseMargin of its validity remain, else a freshly signed one.
  // Signing is nearly all the CPU of an App call, and a write makes a dozen.
  std::string JWT() const;
  // One JSON call: non-2xx becomes a GitHubError; path and query already encoded.
  // Every failure comes back classified (core::GitHubFailure) for its step.
  // A call of a step that is safe to repeat goes again on a new connection when
  // the kept one died under it; `may_repeat` false keeps it to one send. A
  // redirect is followed only to the same resource: `repository_id` is GitHub's
  // id of the repository the path names (0 when not known), the one id its
  // /repositories/{id} form may carry.
  Result<Answer> Call(const Context& ctx, core::GitHubStep step, std::string_view method, const std::string& path,
                      const std::string& query, const std::string& authorization,
                      const std::optional<nlohmann::json>& body, bool may_repeat = true,
                      int64_t repository_id = 0) const;
  // The same with the body already encoded as JSON text, or made while it is sent.
  Result<Answer> CallEncoded(const Context& ctx, core::GitHubStep step, std::string_view method,
                             const std::string& path, const std::string& query, const std::string& authorization,
                             std::optional<std::string> body, std::optional<BodyProducer> producer = std::nullopt,
                             bool may_repeat = true, int64_t repository_id = 0) const;
  // A call with the App's own token, not made while one of `held_by` is held; a
  // wait GitHub names on it holds the App's own calls.
  Result<Answer> AppCall(const Context& ctx, core::GitHubStep step, std::string_view method, const std::string& path,
                         std::initializer_list<int64_t> held_by,
                         const std::optional<nlohmann::json>& body = std::nullopt) const;
};

}  // namespace gw::github::detail
