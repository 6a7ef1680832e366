#pragma once
// A value of a closed set as answered and stored: a listed value, or under
// E::kOther a text outside the set, kept exactly, so every value round-trips byte
// for byte. Only its shape lives here: the texts come from the set's table, which
// this header does not include, nor the enumerators, so a record that holds a
// Coded value does not rebuild when a set or its table changes. What names an
// enumerator or a text is compiled once, with the tables (core/coded.cpp), for
// every set named in an `extern template` beside its declaration.

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace gw::core {

// How Coded<E> finds the texts of E: one specialization per closed set, next to
// its table.
template <typename E>
struct CodedTexts;

// Built from a listed value (implicitly) or from a text (FromText); equal values
// have equal texts.
template <typename E>
class Coded {
 public:
  // No value: E::kEmpty where "" is a listed text, else kOther with no text. Out
  // of line, with the tables, like everything that names an enumerator: a
  // header that holds a value sees the set declared only.
  Coded();
  Coded(E code);  // NOLINT(google-explicit-constructor)

  static Coded FromText(std::string_view text);

  constexpr E Code() const { return code_; }
  std::string_view Text() const;
  bool Empty() const;
  void Clear() { *this = Coded(); }

  friend bool operator==(const Coded& a, const Coded& b) = default;
  friend constexpr bool operator==(const Coded& a, E b) { return a.code_ == b; }
  friend std::ostream& operator<<(std::ostream& os, const Coded& c) { return os << c.Text(); }

 private:
  E code_;
  std::string other_;
};

}  // namespace gw::core

template <typename E>
struct fmt::formatter<gw::core::Coded<E>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const gw::core::Coded<E>& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(c.Text(), ctx);
  }
};
