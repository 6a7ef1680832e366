#include "core/content_sanity.hpp"

#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/gocompat.hpp"
#include "core/json.hpp"
#include "core/policy.hpp"

namespace gw::core {

const Error& ErrContentSanityRejectedExecutable() {
  static const Error err = Error::New("content sanity rejected executable content");
  return err;
}
const Error& ErrContentSanityRejectedBinary() {
  static const Error err = Error::New("content sanity rejected binary content");
  return err;
}
const Error& ErrContentSanityRejectedInvalidYAML() {
  static const Error err = Error::New("content sanity rejected invalid yaml content");
  return err;
}
const Error& ErrContentSanityRejectedInvalidJSON() {
  static const Error err = Error::New("content sanity rejected invalid json content");
  return err;
}

namespace {

std::string_view Extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// yaml-cpp parses nested collections by recursion, and a payload of a few MiB can
// nest far deeper than any stack allows. YAMLNestingExceeds estimates the nesting
// from the text alone before the parser sees it: the stack of strictly increasing
// block indentation (where "- ", "? " and ": " at the start of a line each open a
// level) plus the open flow collections. Quotes, flow brackets and block scalars
// count only where a node starts, as in YAML itself, so that text inside scalars
// neither hides nor invents levels. Any doubt errs towards a higher estimate.
class YAMLDepthScanner {
 public:
  explicit YAMLDepthScanner(int limit) : limit_(limit) {}

  bool Exceeds(std::string_view text) {
    std::size_t start = 0;
    while (true) {
      std::size_t end = text.find('\n', start);
      const bool last = end == std::string_view::npos;
      if (last) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (Line(line)) return true;
      if (last) return false;
      start = end + 1;
    }
  }

 private:
  static constexpr long kNone = -2;  // no open block or plain scalar

  bool TooDeep() const { return static_cast<long>(indents_.size()) + flow_ > limit_; }

  // The indentation a node's continuation lines must exceed: the level below the
  // node when it opened a level of its own on this line, else the current level.
  long ParentOf(std::size_t node_col) const {
    if (indents_.empty()) return -1;
    if (node_col == indents_.back()) {
      return indents_.size() >= 2 ? static_cast<long>(indents_[indents_.size() - 2]) : -1;
    }
    return static_cast<long>(indents_.back());
  }

  bool Line(std::string_view line) {
    std::size_t col = 0;
    // The parser counts a tab as one column, so leading tabs count as indentation.
    while (col < line.size() && IsBlank(line[col])) ++col;
    const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
    std::size_t pos = 0;
    bool continuation = false;

    if (quote_ == 0 && flow_ == 0) {
      if (scalar_parent_ != kNone) {
        if (blank || static_cast<long>(col) > scalar_parent_) return false;  // block scalar text
        scalar_parent_ = kNone;
      }
      if (blank || line[col] == '#') return false;
      if (plain_parent_ != kNone && static_cast<long>(col) > plain_parent_) {
        continuation = true;  // a multi-line plain scalar goes on
      } else {
        plain_parent_ = kNone;
      }
      pos = col;
      if (col == 0 && (line.starts_with("---") || line.starts_with("...")) && (line.size() == 3 || IsBlank(line[3]))) {
        indents_.clear();  // document marker
        pos = 3;
        while (pos < line.size() && IsBlank(line[pos])) ++pos;
        if (pos == line.size()) return false;
        continuation = false;
        plain_parent_ = kNone;
      }
      while (!indents_.empty() && indents_.back() >= pos) indents_.pop_back();
      indents_.push_back(pos);
      if (TooDeep()) return true;
      if (continuation) {
        expect_node_ = false;
        plain_ = true;
      } else {
        while (pos < line.size() && (line[pos] == '-' || line[pos] == '?' || line[pos] == ':') &&
               (pos + 1 == line.size() || IsBlank(line[pos + 1]))) {
          ++pos;
          while (pos < line.size() && IsBlank(line[pos])) ++pos;
          if (pos == line.size() || line[pos] == '#') break;
          indents_.push_back(pos);
          if (TooDeep()) return true;
        }
        expect_node_ = true;
        plain_ = false;
      }
      adjacent_colon_ = false;
    }

    std::size_t plain_start = pos;
    for (std::size_t i = pos; i < line.size(); ++i) {
      const char c = line[i];
      if (quote_ == '"') {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          quote_ = 0;
          adjacent_colon_ = true;
        }
        continue;
      }
      if (quote_ == '\'') {
        if (c == '\'') {
          if (i + 1 < line.size() && line[i + 1] == '\'') {
            ++i;
          } else {
            quote_ = 0;
            adjacent_colon_ = true;
          }
        }
        continue;
      }
      if (IsBlank(c)) continue;
      const bool after_blank = i == 0 || IsBlank(line[i - 1]);
      if (c == '#' && after_blank) break;
      const bool next_blank = i + 1 == line.size() || IsBlank(line[i + 1]);
      if (expect_node_) {
        if (c == '&' || c == '!') {  // anchor or tag before the node
          while (i + 1 < line.size() && !IsBlank(line[i + 1])) ++i;
          continue;
        }
        if (c == '"' || c == '\'') {
          quote_ = c;
          expect_node_ = false;
          plain_ = false;
          continue;
        }
        if (c == '[' || c == '{') {
          ++flow_;
          if (TooDeep()) return true;
          continue;
        }
        if (flow_ > 0 && (c == ']' || c == '}')) {
          --flow_;
          expect_node_ = false;
          adjacent_colon_ = true;
          continue;
        }
        if (flow_ > 0 && c == ',') continue;
        if (flow_ == 0 && (c == '|' || c == '>')) {
          scalar_parent_ = ParentOf(i);
          return false;
        }
        if ((c == '?' || c == ':' || c == '-') && next_blank) continue;
        expect_node_ = false;
        plain_ = true;
        plain_start = i;
        adjacent_colon_ = false;
        continue;
      }
      if (flow_ > 0) {
        if (c == ',') {
          expect_node_ = true;
          plain_ = false;
          continue;
        }
        if (c == '[' || c == '{') {
          ++flow_;
          expect_node_ = true;
          plain_ = false;
          if (TooDeep()) return true;
          continue;
        }
        if (c == ']' || c == '}') {
          --flow_;
          plain_ = false;
          adjacent_colon_ = true;
          continue;
        }
        if (c == ':' &&
            (next_blank || adjacent_colon_ || std::string_view(",[]{}").find(line[i + 1]) != std::string_view::npos)) {
          expect_node_ = true;
          plain_ = false;
          continue;
        }
      } else if (c == ':' && (next_blank || adjacent_colon_)) {
        expect_node_ = true;
        plain_ = false;
        continue;
      }
      adjacent_colon_ = false;
    }

    if (quote_ == 0 && flow_ == 0 && plain_ && !expect_node_ && plain_parent_ == kNone) {
      plain_parent_ = ParentOf(plain_start);
    }
    return false;
  }

  int limit_;
  std::vector<std::size_t> indents_;  // block indentation levels, strictly increasing
  int flow_ = 0;                      // open flow collections
  char quote_ = 0;                    // open quoted scalar: '"', '\'' or 0
  bool expect_node_ = true;           // the next token starts a node
  bool plain_ = false;                // inside a plain scalar
  bool adjacent_colon_ = false;       // after a quoted scalar or a closed collection
  long scalar_parent_ = kNone;        // open block scalar: deeper lines are its text
  long plain_parent_ = kNone;         // open plain scalar: deeper lines continue it
};

bool YAMLNestingExceeds(std::string_view text, int limit) { return YAMLDepthScanner(limit).Exceeds(text); }

Status CheckYAML(std::string_view path, std::string_view payload) {
  if (YAMLNestingExceeds(payload, kMaxYAMLNestingDepth)) {
    return Fail(Error::Detail(ErrContentSanityRejectedInvalidYAML(),
                              fmt::format("parse {}: exceeded max depth of {}", path, kMaxYAMLNestingDepth)));
  }
  try {
    (void)YAML::Load(std::string(payload));
  } catch (const std::exception& e) {
    return Fail(Error::Detail(ErrContentSanityRejectedInvalidYAML(), fmt::format("parse {}: {}", path, e.what())));
  }
  return {};
}

}  // namespace

bool IsYAMLPath(std::string_view path) {
  const std::string ext = gocompat::ToLower(Extension(path));
  return ext == ".yaml" || ext == ".yml";
}

bool IsJSONPath(std::string_view path) { return gocompat::ToLower(Extension(path)) == ".json"; }

Status ValidateContentSanity(std::string_view path, std::string_view payload, std::string_view mode) {
  auto normalized = NormalizeExecutionMode(mode);
  if (!normalized) return Fail(Error::Wrap("content sanity execution mode invalid", normalized.error()));

  if (payload.starts_with("MZ") || payload.starts_with("\x7f"
                                                       "ELF")) {
    return Fail(Error::Detail(ErrContentSanityRejectedExecutable(), path));
  }
  if (*normalized == kExecutionModeFast) return {};

  if (payload.find('\0') != std::string_view::npos || !gocompat::ValidUTF8(payload)) {
    return Fail(Error::Detail(ErrContentSanityRejectedBinary(), std::string(path) + " must be valid UTF-8 text"));
  }
  if (IsYAMLPath(path)) return CheckYAML(path, payload);
  if (IsJSONPath(path)) {
    if (!json::Valid(payload)) {
      return Fail(Error::Detail(ErrContentSanityRejectedInvalidJSON(), "parse " + std::string(path)));
    }
  }
  return {};
}

}  // namespace gw::core
