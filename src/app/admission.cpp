/*
 * Turns the comma-separated allow-list text into a set of normalized repository names, and admits
 * a submission only when its own name, put through the same normalization, is in that set.
 */
#include "app/admission.hpp"

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/validator.hpp"

namespace gw::app {

Result<RepoAllowlistAdmission> NewRepoAllowlistAdmission(std::string_view text) {
  RepoAllowlistAdmission admission;
  size_t start = 0;
  // The bound is <= so that a trailing comma just yields one blank piece: "a/b," is cut at starts
  // 0 and 4, then start is 5 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = gocompat::TrimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    if (piece.find('*') != std::string_view::npos) {
      return Fail(Error::New(
          fmt::format("invalid repo allowlist entry {}: wildcards are not supported", gocompat::Quote(piece))));
    }
    auto normalized = core::NormalizeTargetRepo(piece);
    if (!normalized) {
      return Fail(
          Error::Wrap(fmt::format("invalid repo allowlist entry {}", gocompat::Quote(piece)), normalized.error()));
    }
    admission.allowed_.insert(*normalized);
  }
  return admission;
}

Status RepoAllowlistAdmission::AdmitRepo(const Context& ctx, std::string_view target_repo) {
  if (Error err = ctx.Err()) return Fail(err);
  // An empty list admits no repository.
  if (allowed_.empty()) return Fail(ErrRepoNotAllowed());
  auto normalized = core::NormalizeTargetRepo(target_repo);
  if (!normalized || !allowed_.contains(*normalized)) return Fail(ErrRepoNotAllowed());
  return {};
}

}  // namespace gw::app
