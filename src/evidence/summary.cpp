// Fitting a check-run summary into GitHub's size limit, so that a long card is
// published shortened instead of failing the publication.

#include "evidence/render.hpp"

namespace gw::evidence {

namespace {

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string ShortenCheckRunSummary(std::string_view summary) {
  if (summary.size() <= kMaxCheckRunSummaryBytes) return std::string(summary);
  size_t cut = kMaxCheckRunSummaryBytes - kSummaryShortenedNote.size();
  // Step back to the first byte of a character (at most three continuation
  // bytes; beyond that the text is not UTF-8 and any byte boundary will do).
  for (int i = 0; i < 3 && cut > 0 && IsContinuationByte(static_cast<unsigned char>(summary[cut])); ++i) --cut;
  std::string out;
  out.reserve(cut + kSummaryShortenedNote.size());
  out.append(summary.substr(0, cut));
  out.append(kSummaryShortenedNote);
  return out;
}

}  // namespace gw::evidence
