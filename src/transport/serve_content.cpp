/*
 * Serves an open file over HTTP with conditional requests and byte ranges. ServeContent first lets
 * CheckPreconditions answer with 304 or 412; otherwise that leaves the Range text to use, which
 * ParseRange turns into offsets. The chosen ranges, with multipart framing when there are several,
 * become segments of one SegmentStream, whose size also gives Content-Length. The checks read Etag
 * from the response headers, so the caller has to set it beforehand, and Content-Type too if the
 * parts are to carry it.
 */
#include "transport/serve_content.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <variant>

namespace gw::transport {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads at a given offset without moving the descriptor's own position, so readers sharing the
// file do not disturb each other. It may return fewer bytes than asked, and 0 at the end of the
// file.
Result<size_t> OpenFile::ReadAt(std::span<char> buf, uint64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    // A signal interrupted the call before any byte was read, so it is simply repeated.
    if (errno == EINTR) continue;
    return Fail(Error::New(fmt::format("read: {}", std::strerror(errno))));
  }
}

const Error& ErrRangeNoOverlap() {
  static const Error e = Error::New("invalid range: failed to overlap");
  return e;
}

namespace {

const Error& ErrInvalidRange() {
  static const Error e = Error::New("invalid range");
  return e;
}

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view TrimString(std::string_view s) {
  while (!s.empty() && IsTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, the whole text, within int64.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus sign, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the parse to end at the end of the text rejects "12x".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One entity tag at the start of s (W/"x" or "x") and what follows it; empty
// when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimString(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // A space, a control byte or DEL inside the quotes makes the tag malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

std::string_view WithoutWeak(std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; }

enum class Cond { kNone, kTrue, kFalse };

// Walks a list of entity tags: "*" or a tag that `matches` decides.
template <typename Match>
Cond ScanTagList(std::string_view list, Cond on_match, Match matches) {
  for (;;) {
    list = TrimString(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return on_match;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (matches(tag)) return on_match;
    list = rest;
  }
  return on_match == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfMatch(const Header& out, const Request& r) {
  const std::string im = r.header.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  const std::string etag = out.Get("Etag");
  // Strong comparison: a weak tag starts with 'W', not a quote, and so does not match even an
  // identical Etag.
  return ScanTagList(im, Cond::kTrue, [&](std::string_view t) { return t == etag && t.front() == '"'; });
}

Cond CheckIfNoneMatch(const Header& out, const Request& r) {
  const std::string inm = r.header.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  const std::string etag = out.Get("Etag");
  // Weak comparison: W/"a" and "a" count as the same tag.
  return ScanTagList(inm, Cond::kFalse, [&](std::string_view t) { return WithoutWeak(t) == WithoutWeak(etag); });
}

// Not modified since the date: the file's time, to the second, is not after it.
Cond CheckDate(const Request& r, std::string_view name, std::time_t modtime, Cond not_after) {
  const std::string v = r.header.Get(name);
  // A modtime of 0 means the time is unknown, so the header is treated as absent, and so is a date
  // that does not parse.
  if (v.empty() || modtime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::kNone;
  if (modtime <= *t) return not_after;
  return not_after == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

Cond CheckIfRange(const Header& out, const Request& r, std::time_t modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  const std::string ir = r.header.Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  // If-Range holds either a tag or a date; text without a leading tag is tried as a date.
  if (auto [tag, rest] = ScanETag(ir); !tag.empty()) {
    const std::string etag = out.Get("Etag");
    return tag == etag && tag.front() == '"' ? Cond::kTrue : Cond::kFalse;
  }
  if (modtime == 0) return Cond::kFalse;
  auto t = ParseHTTPDate(ir);
  // The date must equal the file's time exactly, unlike in CheckDate, because the client will join
  // the new bytes to a copy it already has.
  return t && *t == modtime ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  auto& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // With an Etag the client can identify its copy by that alone; without one, Last-Modified stays.
  if (!h.Get("Etag").empty()) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// The preconditions in the order RFC 7232 section 6 gives; true when they
// answered. `range` is left empty when If-Range says the whole file.
bool CheckPreconditions(ResponseWriter& w, const Request& r, std::time_t modtime, std::string& range) {
  Cond ch = CheckIfMatch(w.Header(), r);
  // The date is consulted only when If-Match is absent; If-None-Match takes precedence over
  // If-Modified-Since in the same way below.
  if (ch == Cond::kNone) ch = CheckDate(r, "If-Unmodified-Since", modtime, Cond::kTrue);
  if (ch == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (CheckIfNoneMatch(w.Header(), r)) {
    case Cond::kFalse:
      // For GET and HEAD a match means the client's copy is current; for other methods it means
      // the condition for acting failed.
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (IsGetOrHead(r) && CheckDate(r, "If-Modified-Since", modtime, Cond::kFalse) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = r.header.Get("Range");
  if (!range.empty() && CheckIfRange(w.Header(), r, modtime) == Cond::kFalse) range.clear();
  return false;
}

std::string ContentRange(const ByteRange& ra, uint64_t size) {
  // The last position is inclusive: start 0 and length 100 of 500 give "bytes 0-99/500".
  return fmt::format("bytes {}-{}/{}", ra.start, ra.start + ra.length - 1, size);
}

// The body: literal text (the multipart framing) and ranges of the file, in order.
class SegmentStream final : public BodyStream {
 public:
  using Segment = std::variant<std::string, ByteRange>;

  SegmentStream(std::shared_ptr<const OpenFile> file, std::vector<Segment> segments)
      : file_(std::move(file)), segments_(std::move(segments)) {
    for (const auto& s : segments_) size_ += SegmentSize(s);
  }

  uint64_t Size() const override { return size_; }

  Result<size_t> Read(std::span<char> buf) override {
    // Steps over finished segments, and over empty ones, which would otherwise yield a 0 that
    // reads as a cut body.
    while (index_ < segments_.size() && offset_ == SegmentSize(segments_[index_])) {
      ++index_;
      offset_ = 0;
    }
    if (index_ == segments_.size() || buf.empty()) return size_t{0};
    const Segment& s = segments_[index_];
    // One call stays within one segment, so a piece can be shorter than the buffer although more
    // follows.
    const uint64_t want = std::min<uint64_t>(buf.size(), SegmentSize(s) - offset_);
    size_t n = 0;
    if (const auto* text = std::get_if<std::string>(&s)) {
      n = text->copy(buf.data(), static_cast<size_t>(want), static_cast<size_t>(offset_));
    } else {
      auto got = file_->ReadAt(buf.first(static_cast<size_t>(want)), std::get<ByteRange>(s).start + offset_);
      if (!got) return Fail(got.error());
      n = *got;
    }
    // Advances by what was really read. If the file has shrunk, ReadAt gives 0 and the position
    // stays, which the caller sees as a cut body.
    offset_ += n;
    return n;
  }

 private:
  static uint64_t SegmentSize(const Segment& s) {
    if (const auto* text = std::get_if<std::string>(&s)) return text->size();
    return std::get<ByteRange>(s).length;
  }

  // Shared ownership keeps the descriptor open until the stream is gone, even after ServeContent
  // has returned.
  std::shared_ptr<const OpenFile> file_;
  std::vector<Segment> segments_;
  uint64_t size_ = 0;
  size_t index_ = 0;
  uint64_t offset_ = 0;  // within segments_[index_]
};

// Returns 60 hexadecimal digits from 30 random bytes, so that the boundary is not expected to
// occur in the file's own data.
std::string RandomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    // The call may deliver fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's generator does not fail once the system runs
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

// Turns a Range value into offsets, in the order given: for 500 bytes, "bytes=0-99,-50" gives
// start 0 length 100 and start 450 length 50. An empty list means the whole file. One malformed
// range fails the entire header, while one that lies past the end is only left out.
Result<std::vector<ByteRange>> ParseRange(std::string_view s, uint64_t size) {
  if (s.empty()) return std::vector<ByteRange>{};
  constexpr std::string_view kBytes = "bytes=";
  if (!s.starts_with(kBytes)) return Fail(ErrInvalidRange());
  std::vector<ByteRange> ranges;
  bool no_overlap = false;
  const auto total = static_cast<int64_t>(size);
  for (std::string_view rest = s.substr(kBytes.size());;) {
    const size_t comma = rest.find(',');
    std::string_view ra = TrimString(rest.substr(0, comma));
    // Empty elements are skipped, so "bytes=,0-1" is accepted.
    if (!ra.empty()) {
      const size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return Fail(ErrInvalidRange());
      std::string_view start = TrimString(ra.substr(0, dash)), end = TrimString(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        // A suffix: the last `end` bytes.
        if (end.empty() || end.front() == '-') return Fail(ErrInvalidRange());
        auto n = ParseInt(end);
        if (!n || *n < 0) return Fail(ErrInvalidRange());
        if (*n == 0) {
          // No byte is asked for: nothing of the file overlaps.
          no_overlap = true;
        } else {
          // A suffix longer than the file is cut to it: of 500 bytes, "-900" selects all 500 from
          // start 0.
          const int64_t len = std::min(*n, total);
          r.start = static_cast<uint64_t>(total - len);
          r.length = static_cast<uint64_t>(len);
          ranges.push_back(r);
        }
      } else {
        auto first = ParseInt(start);
        if (!first || *first < 0) return Fail(ErrInvalidRange());
        if (*first >= total) {
          no_overlap = true;
        } else {
          r.start = static_cast<uint64_t>(*first);
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = ParseInt(end);
            if (!last || *first > *last) return Fail(ErrInvalidRange());
            // An end past the file is cut to its last byte: "490-900" of 500 ends at 499 and has
            // length 10.
            const int64_t l = std::min(*last, total - 1);
            r.length = static_cast<uint64_t>(l - *first + 1);
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Fails only when every range was out of reach; if one overlaps, the others are dropped
  // silently.
  if (no_overlap && ranges.empty()) return Fail(ErrRangeNoOverlap());
  return ranges;
}

void ServeContent(ResponseWriter& w, const Request& r, std::time_t modtime, uint64_t size,
                  std::shared_ptr<const OpenFile> file) {
  // Set before the preconditions so that a 304 can carry it.
  if (modtime != 0) w.Header().Set("Last-Modified", FormatHTTPDate(modtime));
  std::string range_header;
  if (CheckPreconditions(w, r, modtime, range_header)) return;

  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    if (ranges.error() == ErrRangeNoOverlap() && size == 0) {
      // Some clients send a Range with every request; an empty file is sent whole.
      ranges = std::vector<ByteRange>{};
    } else {
      if (ranges.error() == ErrRangeNoOverlap()) w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      WriteError(w, ranges.error().Message(), 416);
      return;
    }
  }
  uint64_t asked = 0;
  // Overlapping ranges count twice: "0-99,0-99" asks for 200 bytes, so a file of 150 is sent
  // whole.
  for (const auto& ra : *ranges) asked += ra.length;
  // More bytes than the file holds: a broken or hostile client; send it whole.
  if (asked > size) ranges->clear();

  int status = 200;
  std::vector<SegmentStream::Segment> segments;
  if (ranges->size() == 1) {
    const ByteRange& ra = ranges->front();
    status = 206;
    w.Header().Set("Content-Range", ContentRange(ra, size));
    segments.emplace_back(ra);
  } else if (ranges->size() > 1) {
    status = 206;
    // Read before the header is replaced by the multipart type below, because each part repeats
    // the original type.
    const std::string type = w.Header().Get("Content-Type");
    const std::string boundary = RandomBoundary();
    for (size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& ra = (*ranges)[i];
      // The line break before a boundary belongs to the framing, so the first part goes without
      // it.
      segments.emplace_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i ? "\r\n" : "",
                                        boundary, ContentRange(ra, size), type));
      segments.emplace_back(ra);
    }
    segments.emplace_back(fmt::format("\r\n--{}--\r\n", boundary));
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else {
    segments.emplace_back(ByteRange{0, size});
  }
  auto body = std::make_unique<SegmentStream>(std::move(file), std::move(segments));
  w.Header().Set("Accept-Ranges", "bytes");
  // The size includes the multipart framing. When a Content-Encoding is set, no length is given
  // here.
  if (w.Header().Get("Content-Encoding").empty()) w.Header().Set("Content-Length", std::to_string(body->Size()));
  w.WriteHeader(status);
  // HEAD gets the same status and headers as GET, which is why the stream is built even when it is
  // not sent.
  if (r.method != "HEAD") (void)w.WriteStream(std::move(body));
}

}  // namespace gw::transport
