/*
 * Answers one request for a file on disk. ServeFile turns the path into a stat result, reads the
 * whole file into memory, then settles preconditions, range and headers in that order before it
 * writes a status. Each refusal or 304 is a complete answer followed by a return, so later steps
 * may assume the earlier ones passed. The helpers before it parse or format values without
 * touching the response, apart from WriteNotModified. The entity tag is not computed here: it is
 * whatever Etag header the caller put on the response beforehand.
 */
#include "transport/serve_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace gw::transport {
namespace {

// Uses gmtime_r because the format ends in a literal GMT; time 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string FormatHTTPTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The three date forms HTTP allows (RFC 1123, RFC 850, asctime).
std::optional<std::time_t> ParseHTTPTime(const std::string& s) {
  // Each form starts from a fresh tm, since a failed strptime may leave fields half filled.
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The form must consume the whole string, so trailing text rejects it; timegm then reads the
    // fields as UTC rather than local time. An empty string matches no form and gives nullopt.
    if (end != nullptr && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits an entity-tag list ("W/\"a\", \"b\"" or "*"); nullopt when malformed.
std::optional<std::vector<std::string>> ETagList(std::string_view v) {
  std::vector<std::string> out;
  while (true) {
    v = TrimOWS(v);
    while (!v.empty() && v.front() == ',') v = TrimOWS(v.substr(1));
    // An empty or comma-only value gives an empty list, not nullopt.
    if (v.empty()) return out;
    if (v.front() == '*') {
      out.emplace_back("*");
      v.remove_prefix(1);
      continue;
    }
    // Skips a weak prefix only to find the opening quote; the stored tag keeps prefix and quotes,
    // which ETagMatch needs. For W/"a" start is 2, close is 4, and the first five characters are
    // kept.
    size_t start = v.starts_with("W/") ? 2 : 0;
    if (v.size() <= start || v[start] != '"') return std::nullopt;
    size_t close = v.find('"', start + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.emplace_back(v.substr(0, close + 1));
    v.remove_prefix(close + 1);
  }
}

// Strong comparison fails if either tag is weak; weak comparison ignores the prefix, so W/"a"
// equals "a" only when strong is false. An empty tag matches nothing, which keeps a response
// without an Etag from matching.
bool ETagMatch(std::string_view a, std::string_view b, bool strong) {
  auto weak = [](std::string_view t) { return t.starts_with("W/"); };
  if (strong && (weak(a) || weak(b))) return false;
  if (weak(a)) a.remove_prefix(2);
  if (weak(b)) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Looks up the lower-cased text from the last dot on, dot included, so "Photo.JPG" is found as
// ".jpg". The result is empty for an unknown extension; otherwise it views a string literal and
// stays valid.
std::string_view TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : name.substr(dot)) ext.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return {};
}

std::string_view SniffType(std::string_view data) {
  std::string_view s = data.substr(0, 512);
  // For content that is empty or all blanks, find_first_not_of returns npos, and substr would
  // throw on it; min turns that into an empty view.
  std::string_view t = s.substr(std::min(s.size(), s.find_first_not_of(" \t\r\n\f")));
  if (t.starts_with("<!DOCTYPE") || t.starts_with("<html") || t.starts_with("<HTML")) return "text/html; charset=utf-8";
  if (t.starts_with("%PDF-")) return "application/pdf";
  if (t.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  // Looks for control bytes in the untrimmed prefix. Tab, line feed, form feed, carriage return
  // and escape are let through, so they do not make text binary; empty content counts as plain
  // text.
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// A range already fitted to the content: start + length never exceeds the size given to
// ParseRanges.
struct Range {
  uint64_t start;
  uint64_t length;
};

// Parses "bytes=a-b,c-" against size. Empty when the header is absent;
// nullopt when invalid or when no range overlaps the content.
std::optional<std::vector<Range>> ParseRanges(std::string_view header, uint64_t size, std::string& error) {
  std::vector<Range> out;
  if (header.empty()) return out;
  if (!header.starts_with("bytes=")) {
    error = "invalid range";
    return std::nullopt;
  }
  // Remembers that a well-formed range missed the content. It becomes an error only if no other
  // range was kept: against 1000 bytes, "bytes=5000-,0-9" still yields the first ten.
  bool no_overlap = false;
  std::string_view rest = header.substr(6);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = TrimOWS(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      error = "invalid range";
      return std::nullopt;
    }
    std::string_view a = TrimOWS(item.substr(0, dash)), b = TrimOWS(item.substr(dash + 1));
    auto num = [](std::string_view v, uint64_t& n) {
      // Nineteen digits stay below 2^64, so the sum cannot overflow; longer numbers are refused
      // even when they are zero-padded.
      if (v.empty() || v.size() > 19) return false;
      n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    Range r{};
    if (a.empty()) {
      // The last b bytes.
      uint64_t n;
      if (b.empty() || !num(b, n)) {
        error = "invalid range";
        return std::nullopt;
      }
      if (n == 0) {
        no_overlap = true;
        continue;
      }
      // A suffix longer than the content means all of it. With size 1000, "-200" gives start 800
      // and length 200, while "-5000" gives the whole 1000.
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      uint64_t start;
      if (!num(a, start)) {
        error = "invalid range";
        return std::nullopt;
      }
      // Also catches empty content, so size - 1 below cannot wrap around.
      if (start >= size) {
        no_overlap = true;
        continue;
      }
      uint64_t end = size - 1;
      if (!b.empty()) {
        // The order is checked before the end is clamped, so "5-3" is invalid, whereas "900-5000"
        // of 1000 bytes becomes 900-999.
        if (!num(b, end) || start > end) {
          error = "invalid range";
          return std::nullopt;
        }
        if (end >= size) end = size - 1;
      }
      // Both ends are inclusive, hence the + 1: "0-99" is 100 bytes.
      r = {start, end - start + 1};
    }
    out.push_back(r);
  }
  if (out.empty() && no_overlap) {
    error = "invalid range: failed to overlap";
    return std::nullopt;
  }
  return out;
}

// A 304 carries no body, so the fields describing one are removed; Last-Modified goes too when an
// Etag already identifies the version.
void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  if (h.Has("Etag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

}  // namespace

// Headers already on w are input: Etag feeds the tag comparisons, Content-Type is kept, and
// Content-Encoding suppresses Content-Length.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  if (r.path.ends_with("/index.html")) {
    // Like a directory request: "./" relative to the request path.
    w.Header().Set("Location", "./" + (r.raw_query.empty() ? std::string() : "?" + r.raw_query));
    w.WriteHeader(301);
    return;
  }
  // The system calls would stop at a NUL and open another file; the platform
  // refuses such a name as an invalid argument, which is a 500 here.
  if (path.find('\0') != std::string::npos) return WriteError(w, "500 Internal Server Error", 500);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == EACCES) return WriteError(w, "403 Forbidden", 403);
    if (errno == ENOENT || errno == ENOTDIR) return WriteError(w, "404 page not found", 404);
    return WriteError(w, "500 Internal Server Error", 500);
  }
  if (S_ISDIR(st.st_mode)) return WriteError(w, "404 page not found", 404);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return WriteError(w, errno == EACCES ? "403 Forbidden" : "500 Internal Server Error", errno == EACCES ? 403 : 500);
  std::ostringstream buf;
  // An empty file makes this insertion set failbit on buf, which is harmless because str() still
  // returns an empty string.
  buf << in.rdbuf();
  const std::string content = buf.str();
  // Taken from the bytes read, not from st_size, so lengths and ranges fit what is sent even if
  // the file changed after stat.
  const uint64_t size = content.size();
  const std::time_t modtime = st.st_mtime;

  auto& h = w.Header();
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  const std::string etag = h.Get("Etag");

  // Preconditions, in the standard order.
  enum class Cond { kNone, kTrue, kFalse };
  // kNone means the header is absent, and only then is the date header consulted instead.
  Cond if_match = Cond::kNone;
  if (const std::string* im = r.header.Find("If-Match")) {
    auto tags = ETagList(*im);
    // A present header fails until a tag matches, so a malformed list ends in 412. "*" matches
    // even without an Etag, since the file exists.
    if_match = Cond::kFalse;
    if (tags) {
      for (const auto& t : *tags) {
        if (t == "*" || ETagMatch(t, etag, true)) if_match = Cond::kTrue;
      }
    }
  }
  if (if_match == Cond::kNone) {
    if (auto ius = ParseHTTPTime(r.header.Get("If-Unmodified-Since")); ius && modtime > *ius) if_match = Cond::kFalse;
  }
  if (if_match == Cond::kFalse) return WriteError(w, "412 Precondition Failed", 412);

  Cond if_none_match = Cond::kNone;
  if (const std::string* inm = r.header.Find("If-None-Match")) {
    // The opposite default from If-Match: a malformed list counts as no match and the file is
    // sent. Being present, the header still switches off If-Modified-Since below.
    if_none_match = Cond::kTrue;
    if (auto tags = ETagList(*inm)) {
      for (const auto& t : *tags) {
        if (t == "*" || ETagMatch(t, etag, false)) if_none_match = Cond::kFalse;
      }
    }
  }
  if (if_none_match == Cond::kFalse) {
    if (get_or_head) return WriteNotModified(w);
    return WriteError(w, "412 Precondition Failed", 412);
  }
  if (if_none_match == Cond::kNone && get_or_head) {
    if (auto ims = ParseHTTPTime(r.header.Get("If-Modified-Since")); ims && modtime <= *ims) return WriteNotModified(w);
  }

  // If-Range: the range applies only to the same version of the file.
  std::string range_header = get_or_head ? r.header.Get("Range") : std::string();
  if (!range_header.empty()) {
    if (const std::string* ir = r.header.Find("If-Range")) {
      bool same = false;
      if (ir->starts_with("\"") || ir->starts_with("W/")) {
        // Strong comparison, because the client will join these bytes to a part it already holds.
        same = ETagMatch(*ir, etag, true);
      } else if (auto t = ParseHTTPTime(*ir)) {
        same = modtime <= *t;
      }
      // An empty header makes ParseRanges return no ranges, so a changed file, or an If-Range that
      // does not parse, gets the whole content with 200.
      if (!same) range_header.clear();
    }
  }

  if (!h.Has("Content-Type")) {
    std::string_view ctype = TypeByExtension(path);
    if (ctype.empty()) ctype = SniffType(content);
    h.Set("Content-Type", ctype);
  }
  if (modtime > 0) h.Set("Last-Modified", FormatHTTPTime(modtime));

  std::string error;
  auto ranges = ParseRanges(range_header, size, error);
  if (!ranges) {
    // Tells the client the real length so that it can ask again.
    h.Set("Content-Range", fmt::format("bytes */{}", size));
    return WriteError(w, error, 416);
  }
  h.Set("Accept-Ranges", "bytes");
  std::string_view send = content;
  int status = 200;
  // With no range or several, send stays the whole content and the status 200.
  if (ranges->size() == 1) {
    const Range& rg = ranges->front();
    send = send.substr(rg.start, rg.length);
    h.Set("Content-Range", fmt::format("bytes {}-{}/{}", rg.start, rg.start + rg.length - 1, size));
    status = 206;
  }
  // Set before the body is written, so HEAD reports the same length as GET.
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(send.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") (void)w.Write(send);
}

}  // namespace gw::transport
