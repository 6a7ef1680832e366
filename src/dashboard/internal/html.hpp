#pragma once
// The builder the dashboard's pages are written with. A string literal is
// markup of this code and goes in as written; every other text is escaped for
// element text and double-quoted attribute values. Text that must go in
// unescaped is asked for by name (Raw).

#include <cstddef>
#include <string>
#include <string_view>

#include "dashboard/safe_text.hpp"

namespace gw::dashboard {

class Html {
 public:
  explicit Html(size_t reserve = 0) { out_.reserve(reserve); }

  // Only a character array (a literal) binds here; a string object takes the
  // escaping overloads below, and a bare character pointer does not compile
  // (say which it is: std::string_view, or Raw).
  template <size_t N>
  Html& operator<<(const char (&markup)[N]) {
    out_.append(markup, N - 1);
    return *this;
  }
  Html& operator<<(std::string_view text) {
    out_ += EscapeHTML(text);
    return *this;
  }
  Html& operator<<(const std::string& text) { return *this << std::string_view(text); }

  // Unescaped: the page's own style sheet and script.
  Html& Raw(std::string_view trusted) {
    out_ += trusted;
    return *this;
  }

  std::string Take() && { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace gw::dashboard
