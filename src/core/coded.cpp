// The text side of every Coded set, compiled once here, next to the tables.
#include "core/coded.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "core/outcome.hpp"
#include "core/record_status.hpp"

namespace gw::core {

template <typename E>
Coded<E> Coded<E>::FromText(std::string_view text) {
  Coded c;
  if (std::optional<E> code = CodedTexts<E>::FromText(text)) {
    c.code_ = *code;
  } else {
    c.code_ = E::kOther;
    c.other_ = std::string(text);
  }
  return c;
}

template <typename E>
std::string_view Coded<E>::Text() const {
  return code_ == E::kOther ? std::string_view(other_) : ToText(code_);
}

template class Coded<Decision>;
template class Coded<RejectStage>;
template class Coded<RequestStatus>;
template class Coded<WriteSetStage>;
template class Coded<MaterializationStatus>;
template class Coded<IdempotencyStatus>;

}  // namespace gw::core
