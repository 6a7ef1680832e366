#pragma once
// Small text helpers shared by every layer: trimmed copies and the first
// non-empty of several candidate values.

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace gw::core {

// gocompat::TrimSpace as an owned string.
std::string Trimmed(std::string_view s);

// The first value that is not empty after trimming, returned trimmed; "" when none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values);

// The first value that is not 0; 0 when none.
int64_t FirstNonZero(std::initializer_list<int64_t> values);

// Escapes & < > " ' as &amp; &lt; &gt; &#34; &#39;, for HTML element text and
// quoted attribute values, as Go's html.EscapeString does.
std::string EscapeHTML(std::string_view text);

// Go's path.Clean: the shortest lexically equal slash-separated path (repeated
// slashes collapsed, "." dropped, ".." resolved; a rooted ".." stays at the root);
// "." for an empty result.
std::string CleanPath(std::string_view path);

// An HTTP date in any of the three forms HTTP allows (IMF-fixdate, RFC 850,
// asctime), as Unix seconds; nothing when it is none of them.
std::optional<std::time_t> ParseHTTPDate(std::string_view text);

// An RFC 3339 time ("2026-12-18T07:14:19Z", a fraction of a second and an offset
// "+01:00" allowed), as Unix seconds; nothing when it is not one.
std::optional<std::time_t> ParseRFC3339(std::string_view text);

}  // namespace gw::core
