#pragma once
// What one stage of a pipeline hands back: either the final answer, which ends the
// road there, or what the next stage goes on with (by default the evidence so far).

#include <type_traits>
#include <utility>
#include <variant>

#include "core/types.hpp"

namespace gw::app {

template <class Next = core::EvidenceResult, class Final = core::EvidenceResult>
class StageResult {
 public:
  using NextType = Next;
  using FinalType = Final;

  static StageResult Proceed(Next next) { return StageResult(std::in_place_index<0>, std::move(next)); }
  static StageResult Finish(Final answer) { return StageResult(std::in_place_index<1>, std::move(answer)); }

  bool IsFinal() const { return value_.index() == 1; }
  // Only the one held may be taken, once.
  Next TakeNext() && { return std::get<0>(std::move(value_)); }
  Final TakeFinal() && { return std::get<1>(std::move(value_)); }

  // The next stage run on what this one handed on; a final answer passes through.
  template <class Stage>
  auto Then(Stage&& stage) && {
    using Result = std::invoke_result_t<Stage, Next>;
    static_assert(std::is_same_v<typename Result::FinalType, Final>, "stages of one road end in one kind of answer");
    if (IsFinal()) return Result::Finish(std::move(*this).TakeFinal());
    return std::forward<Stage>(stage)(std::move(*this).TakeNext());
  }

 private:
  template <size_t I, class T>
  StageResult(std::in_place_index_t<I> at, T&& value) : value_(at, std::forward<T>(value)) {}

  std::variant<Next, Final> value_;
};

}  // namespace gw::app
