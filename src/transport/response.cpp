/*
 * Builds answers on top of the ResponseWriter interface and buffers them in ResponseRecorder. The
 * reply helpers share one order: set headers, write the status, then the body, since header
 * changes made after the status are not sent. They ignore the result of Write, so a status that
 * allows no body still goes out with its headers. Redirect also resolves a relative target against
 * the request path.
 */
#include "transport/response.hpp"

#include <algorithm>
#include <vector>

#include "core/http_status.hpp"
#include "core/text.hpp"
#include "transport/url.hpp"

namespace gw::transport {

const Error& ErrBodyNotAllowed() {
  static const Error e = Error::New("http: request method or response status code does not allow body");
  return e;
}

const Error& ErrBodyStreamCut() {
  static const Error e = Error::New("http: body stream ended early");
  return e;
}

Status ResponseWriter::WriteStream(std::unique_ptr<BodyStream> body) {
  std::vector<char> buf(64u << 10);
  for (uint64_t left = body->Size(); left > 0;) {
    // Asking for no more than is left keeps a stream that could give more from exceeding its size.
    auto n = body->Read(std::span<char>(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size()))));
    if (!n) return Fail(n.error());
    // A read of nothing leaves `left` unchanged, so without this return the loop would not end.
    if (*n == 0) return Fail(ErrBodyStreamCut());
    if (auto w = Write(std::string_view(buf.data(), *n)); !w) return Fail(w.error());
    left -= *n;
  }
  return {};
}

namespace {

// Go's url.Parse failure modes that matter for a redirect target: control
// bytes and malformed escapes.
bool ParsesAsURL(std::string_view url) {
  if (url.starts_with(':')) return false;  // "missing protocol scheme"
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  // Escapes are checked only before the '#'; a stray '%' in the fragment passes.
  std::string_view no_fragment = url.substr(0, url.find('#'));
  for (size_t i = 0; i < no_fragment.size(); ++i) {
    if (no_fragment[i] != '%') continue;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (i + 2 >= no_fragment.size() || !hex(no_fragment[i + 1]) || !hex(no_fragment[i + 2])) return false;
  }
  return true;
}

// Whether url has a scheme ("http:") or an authority ("//host").
bool HasSchemeOrHost(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    // "mailto:x" reaches its colon after letters and counts as a scheme; "/a:b" stops at the slash
    // and "1a:b" at the leading digit.
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (more && i > 0) continue;
    if (c == ':' && i > 0) return true;
    break;
  }
  // "//h" names a host, while "//", "///x" and "//?q" do not.
  std::string_view rest = url.substr(0, url.find('?'));
  return rest.starts_with("//") && !rest.starts_with("///") && rest.size() > 2;
}

}  // namespace

Header& ResponseRecorder::Header() {
  if (!wrote_header_) return header_;
  // The copy is made on the first call after the status and then reused, so later changes add up
  // in it while header_ stays as sent.
  if (!late_) late_ = header_;
  return *late_;
}

void ResponseRecorder::WriteHeader(int status) {
  if (wrote_header_) return;
  // A status outside three digits becomes 500 instead of being refused.
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  wrote_header_ = true;
}

Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  // With status 204, for example, the write fails and body_ stays empty.
  if (!core::BodyAllowedForStatus(status_)) return Fail(ErrBodyNotAllowed());
  body_.append(data);
  return data.size();
}

void WriteError(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
  std::string url(target);
  // A target that does not parse, or that has its own scheme or host, goes to Location without
  // being resolved or cleaned.
  if (ParsesAsURL(url) && !HasSchemeOrHost(url)) {
    std::string oldpath = r.path.empty() ? "/" : r.path;
    if (url.empty() || url[0] != '/') {
      // For the path "/a/b" and the target "../c?x=1" the directory is "/a/" and url becomes
      // "/a/../c?x=1". In a path without a slash, npos + 1 wraps to 0 and the directory is empty.
      std::string olddir = oldpath.substr(0, oldpath.rfind('/') + 1);
      url = olddir + url;
    }
    std::string query;
    // The query is set aside so that cleaning does not touch dots or slashes in it.
    if (size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    // Remembered because cleaning may drop the final slash, and "/a/" and "/a" can be different
    // routes.
    bool trailing = !url.empty() && url.back() == '/';
    url = core::CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }

  auto& h = w.Header();
  // Read before the header is set below: a handler that chose its own type gets neither the HTML
  // type nor the HTML body.
  const bool had_content_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(url));
  if (!had_content_type && (r.method == "GET" || r.method == "HEAD")) {
    h.Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!had_content_type && r.method == "GET") {
    std::string body =
        "<a href=\"" + core::EscapeHTML(url) + "\">" + std::string(core::HTTPStatusText(status)) + "</a>.\n\n";
    (void)w.Write(body);
  }
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  body.push_back('\n');
  (void)w.Write(body);
}

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // The day and month names follow the process's time locale, so the HTTP form needs the "C"
  // locale. The text is then 29 bytes, well within the buffer.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace gw::transport
