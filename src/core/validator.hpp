#pragma once
// Parsing and validation of the intent document; the rules of its fields are
// in intent_fields.hpp.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/intent_fields.hpp"
#include "core/json.hpp"
#include "core/types.hpp"

namespace gw::core {

// The declared keys of the intent document, and the one way any reader of a
// submission body (parser, authorizer, log line) finds a top-level key's value.
const std::vector<std::string_view>& IntentDocumentKeys();
// The raw JSON text of the member that `key` resolves to in a parsed body object,
// or empty when absent.
// Each document key maps to a declared key (exact match preferred, else simple case
// folding) and the later member wins, so `target_repo` and `Target_Repo` resolve to
// whichever comes last.
std::string_view ResolveIntentKey(const json::Value& body_object, std::string_view key);
// The same resolution, giving the parsed member value; null when absent.
const json::Value* ResolveIntentValue(const json::Value& body_object, std::string_view key);

Result<StructuredIntent> ParseAndValidate(std::string_view body);
// The same for a body handed over: a single write's payload is decoded in the
// body's own memory when its text holds no escape, so a payload of several MiB
// never sits beside its Base64 text.
Result<StructuredIntent> ParseAndValidateOwned(std::string body);

}  // namespace gw::core
