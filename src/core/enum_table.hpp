#pragma once
// The one table of a closed set: a row per enumerator, in enum order, checked when
// the table is compiled. An enumerator added without its row, a row out of order
// and two rows with one text each stop the build at the table.
//
//   inline constexpr auto kColorTexts = MakeEnumTable<Color>({
//       {Color::kRed, "red"},
//       {Color::kGreen, "green"},
//   });
//
// A set whose last enumerator stands for a text outside it (kOther) names that
// enumerator after the rows; it has no row. The enum's enumerators run from 0 with
// no gaps, over a fixed underlying type. A row is any aggregate with the members
// `value` (the enumerator) and `text`; EnumText<E> is the plain one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace gw::core {

template <typename E>
struct EnumText {
  E value;
  std::string_view text;
};

// A column every row must fill: it has no default, so a row that leaves it out
// does not compile (an omitted member of an aggregate would otherwise be zero).
template <typename T>
struct Required {
  T value;
  constexpr Required(T v) : value(v) {}           // NOLINT(google-explicit-constructor): rows spell plain values
  constexpr operator T() const { return value; }  // NOLINT(google-explicit-constructor)
};

namespace enum_table_detail {

// Whether V is one of its enum's named enumerators. The language cannot count an
// enum's enumerators, and no Debian 12 package offers a library that does; but the
// compiler spells a template argument by its name when it has one and as a cast,
// "(E)3", when not (GCC and clang alike, scoped or not).
template <auto V>
constexpr bool Named() {
  constexpr std::string_view spelling = __PRETTY_FUNCTION__;
  constexpr std::size_t at = spelling.find("V = ");
  static_assert(at != std::string_view::npos, "unknown spelling of a template argument");
  return spelling[at + 4] != '(';
}

// A compiler that spells otherwise stops here instead of passing every table.
enum class SpellingCheck : uint8_t { kOnly };
static_assert(Named<SpellingCheck::kOnly>() && !Named<static_cast<SpellingCheck>(1)>());

template <typename E, std::size_t... I>
constexpr bool AllNamed(std::index_sequence<I...> /*unused*/) {
  return (Named<static_cast<E>(I)>() && ...);
}

enum class Fault : uint8_t {
  kNone,
  kOutOfOrder,       // row i is not the enumerator of value i
  kMissingRow,       // an enumerator has no row
  kTextRepeated,     // two rows share a text
  kUnlistedNotLast,  // the enumerator meant to have no row has one
};

template <typename E, std::size_t N, typename Row>
constexpr Fault Check(const std::array<Row, N>& rows, std::optional<E> unlisted) {
  static_assert(std::is_enum_v<E>);
  static_assert(std::is_same_v<decltype(Row::value), E>, "a row's `value` is the enumerator");
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(rows[i].value) != i) return Fault::kOutOfOrder;
  }
  if (!AllNamed<E>(std::make_index_sequence<N>())) return Fault::kOutOfOrder;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = i + 1; j < N; ++j) {
      if (std::string_view(rows[i].text) == std::string_view(rows[j].text)) return Fault::kTextRepeated;
    }
  }
  if (!unlisted) return Named<static_cast<E>(N)>() ? Fault::kMissingRow : Fault::kNone;
  const auto at = static_cast<std::size_t>(*unlisted);
  if (at < N) return Fault::kUnlistedNotLast;  // it has a row
  if (at > N) return Fault::kMissingRow;       // an enumerator before it has none
  return Named<static_cast<E>(N + 1)>() ? Fault::kMissingRow : Fault::kNone;
}

// Not constexpr: a table that fails its check calls one of these while it is
// compiled, and the compiler stops there, naming it.
void EveryEnumeratorNeedsItsRow();
void RowsFollowEnumOrder();
void EachRowHasATextOfItsOwn();
void TheEnumeratorWithoutRowIsTheLast();

}  // namespace enum_table_detail

template <typename E, typename Row, std::size_t N>
class EnumTable {
 public:
  // Every construction is checked; MakeEnumTable spells one.
  consteval EnumTable(const std::array<Row, N>& rows, std::optional<E> unlisted) : rows_(rows) {
    using enum enum_table_detail::Fault;
    switch (enum_table_detail::Check<E, N>(rows, unlisted)) {
      case kNone:
        break;
      case kOutOfOrder:
        enum_table_detail::RowsFollowEnumOrder();
        break;
      case kMissingRow:
        enum_table_detail::EveryEnumeratorNeedsItsRow();
        break;
      case kTextRepeated:
        enum_table_detail::EachRowHasATextOfItsOwn();
        break;
      case kUnlistedNotLast:
        enum_table_detail::TheEnumeratorWithoutRowIsTheLast();
        break;
    }
  }

  static constexpr std::size_t size() { return N; }
  constexpr auto begin() const { return rows_.begin(); }
  constexpr auto end() const { return rows_.end(); }

  // Whether e has a row: every enumerator but the one without.
  constexpr bool Listed(E e) const { return static_cast<std::size_t>(e) < N; }
  // The row of a listed e.
  constexpr const Row& operator[](E e) const { return rows_[static_cast<std::size_t>(e)]; }
  // The text of e; "" for the enumerator without a row.
  constexpr std::string_view Text(E e) const {
    return Listed(e) ? std::string_view(rows_[static_cast<std::size_t>(e)].text) : std::string_view();
  }
  // Exact match (letter case and blanks count); nullopt for a text outside the set.
  constexpr std::optional<E> FromText(std::string_view text) const {
    for (const Row& row : rows_) {
      if (std::string_view(row.text) == text) return row.value;
    }
    return std::nullopt;
  }

 private:
  std::array<Row, N> rows_;
};

// Every enumerator of E has its row.
template <typename E, typename Row = EnumText<E>, std::size_t N>
consteval EnumTable<E, Row, N> MakeEnumTable(const Row (&rows)[N]) {
  return EnumTable<E, Row, N>(std::to_array(rows), std::nullopt);
}

// Every enumerator but `unlisted`, the last, has its row.
template <typename E, typename Row = EnumText<E>, std::size_t N>
consteval EnumTable<E, Row, N> MakeEnumTable(const Row (&rows)[N], E unlisted) {
  return EnumTable<E, Row, N>(std::to_array(rows), unlisted);
}

}  // namespace gw::core
