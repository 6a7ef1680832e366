#include "core/match.hpp"

#include "core/gocompat.hpp"

namespace gw::core {

const Error& ErrBadPattern() {
  static const Error err = Error::New("syntax error in pattern");
  return err;
}

namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the literal/class run up to the next star
// outside a class.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool in_range = false;
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      // A trailing backslash is reported by MatchChunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      in_range = true;
    } else if (ch == ']') {
      in_range = false;
    } else if (ch == '*' && !in_range) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One class bound: a possibly escaped character. Rejects an empty bound,
// a bare "-" or "]", invalid UTF-8 and a class left open.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const gocompat::DecodedRune d = gocompat::DecodeRune(chunk);
  r = d.rune;
  chunk.remove_prefix(static_cast<std::size_t>(d.width));
  if (d.rune == gocompat::kRuneError && d.width == 1) return false;
  if (chunk.empty()) return false;
  return true;
}

struct ChunkResult {
  bool ok = false;
  std::string_view rest;
};

// Matches chunk against the start of s. After a mismatch it keeps reading the
// chunk, without reading s, so a malformed chunk is always reported.
Result<ChunkResult> MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          const gocompat::DecodedRune d = gocompat::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(static_cast<std::size_t>(d.width));
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0;
          if (!GetEsc(chunk, lo)) return Fail(ErrBadPattern());
          char32_t hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetEsc(chunk, hi)) return Fail(ErrBadPattern());
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?': {
        if (!failed) {
          if (s[0] == '/') failed = true;
          const gocompat::DecodedRune d = gocompat::DecodeRune(s);
          s.remove_prefix(static_cast<std::size_t>(d.width));
        }
        chunk.remove_prefix(1);
        break;
      }
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return Fail(ErrBadPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkResult{};
  return ChunkResult{true, s};
}

}  // namespace

Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star takes the rest unless it crosses a "/".
      return name.find('/') == std::string_view::npos;
    }
    auto m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; otherwise the star may still help.
    if (m && m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    if (!m) return Fail(m.error());
    bool advanced = false;
    if (c.star) {
      // Let the star take one more byte at a time, never a "/".
      for (std::size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t = MatchChunk(c.chunk, name.substr(i + 1));
        if (t && t->ok) {
          if (pattern.empty() && !t->rest.empty()) continue;
          name = t->rest;
          advanced = true;
          break;
        }
        if (!t) return Fail(t.error());
      }
    }
    if (advanced) continue;
    // No match: still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      auto check = MatchChunk(rest.chunk, "");
      if (!check) return Fail(check.error());
    }
    return false;
  }
  return name.empty();
}

}  // namespace gw::core
