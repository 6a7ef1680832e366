#pragma once
// Plain sanity checks on new file content before anything is written: no
// executable images in any mode; in the stricter modes only UTF-8 text, and YAML
// and JSON files that parse.

#include <string_view>

#include "core/error.hpp"
#include "core/yaml.hpp"

namespace gw::core {

const Error& ErrContentSanityRejectedExecutable();   // "content sanity rejected executable content"
const Error& ErrContentSanityRejectedBinary();       // "content sanity rejected binary content"
const Error& ErrContentSanityRejectedInvalidYAML();  // "content sanity rejected invalid yaml content"
const Error& ErrContentSanityRejectedInvalidJSON();  // "content sanity rejected invalid json content"

// Deepest YAML nesting accepted; deeper documents are refused as invalid YAML.
inline constexpr int kMaxYAMLNestingDepth = yaml::kMaxNestingDepth;

// ".yaml"/".yml" and ".json" extensions of the path's last element, any letter case.
bool IsYAMLPath(std::string_view path);
bool IsJSONPath(std::string_view path);

// No error means the content is acceptable under the mode ("" means "guarded").
Status ValidateContentSanity(std::string_view path, std::string_view payload, std::string_view mode);

}  // namespace gw::core
