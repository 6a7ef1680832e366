// Small text helpers shared by the renderers: selection rules, inline code,
// one-pass escapers and the two line writers.

#include <algorithm>

#include "core/gocompat.hpp"
#include "core/idempotency.hpp"
#include "evidence/internal/blocks.hpp"
#include "evidence/render.hpp"

namespace gw::evidence {

namespace {

constexpr std::string_view kCommentOpener = "<!--";
constexpr std::string_view kCommentOpenerEscaped = "&lt;!--";

using gocompat::TrimSpace;

// Length of the line break (CRLF, CR or LF) starting at i; 0 when none.
size_t LineBreakAt(std::string_view s, size_t i) {
  if (s[i] == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (s[i] == '\n') return 1;
  return 0;
}

bool CommentOpenerAt(std::string_view s, size_t i) { return s.substr(i, kCommentOpener.size()) == kCommentOpener; }

}  // namespace

std::string InlineCode(std::string_view text) {
  if (text.empty()) return "``";
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = (c == '`') ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  std::string out;
  out.reserve(text.size() + 2 * fence.size() + 2);
  out += fence;
  // A backtick next to the fence would merge with it.
  const bool pad = text.front() == '`' || text.back() == '`';
  if (pad) out += ' ';
  out += text;
  if (pad) out += ' ';
  out += fence;
  return out;
}

std::string RenderOptionalCode(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "None";
  return InlineCode(t);
}

std::string RenderRequestIDValue(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "not provided";
  return InlineCode(t);
}

std::string RenderShortCode(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return "not available";
  if (t.size() > 12) return InlineCode(std::string(t.substr(0, 12)) + "...");
  return InlineCode(t);
}

std::string PayloadHashForChange(const core::StructuredIntentChange& change) {
  return core::SHA256Hex(change.payload.View());
}

namespace {

// What an escape turns into markup-safe text besides comment openers, which
// every one of them neutralises.
struct EscapeRules {
  bool pipes = false;        // '|' becomes "\\|" (a table cell)
  bool line_breaks = false;  // each line break becomes "<br>"
};

std::string Escape(std::string_view text, EscapeRules rules) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    if (rules.pipes && text[i] == '|') {
      out += "\\|";
      ++i;
    } else if (rules.line_breaks && (n = LineBreakAt(text, i)) != 0) {
      out += "<br>";
      i += n;
    } else if (CommentOpenerAt(text, i)) {
      out += kCommentOpenerEscaped;
      i += kCommentOpener.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::string EscapeTableCell(std::string_view text) { return Escape(text, {.pipes = true, .line_breaks = true}); }

std::string EscapeMarkdownText(std::string_view text) { return Escape(text, {.line_breaks = true}); }

std::string NeutralizeCommentOpeners(std::string_view text) { return Escape(text, {}); }

void WriteBullet(std::string& buf, std::string_view label, std::string_view value) {
  buf += "- ";
  buf += label;
  buf += ": ";
  buf += value;
  buf += '\n';
}

void WriteStrongLine(std::string& buf, std::string_view label, std::string_view value) {
  buf += "**";
  buf += label;
  buf += ":** ";
  buf += value;
  buf += '\n';
}

}  // namespace gw::evidence
