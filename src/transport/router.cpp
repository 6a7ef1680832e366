#include "transport/router.hpp"

#include <algorithm>

#include "transport/url.hpp"

namespace gw::transport {
namespace {

HandlerFunc RedirectHandler(std::string url, int status) {
  return [url = std::move(url), status](ResponseWriter& w, const Request& r) { Redirect(w, r, url, status); };
}

std::string PathWithQuery(std::string_view path, std::string_view raw_query) {
  std::string url = EscapePath(path);
  if (!raw_query.empty()) {
    url.push_back('?');
    url.append(raw_query);
  }
  return url;
}

}  // namespace

Status Router::Handle(std::string_view pattern, HandlerFunc handler, RouteOptions options) {
  if (pattern.empty()) return Fail(Error::New("http: invalid pattern"));
  if (pattern[0] != '/') return Fail(Error::New("http: pattern must start with \"/\": " + std::string(pattern)));
  if (!handler) return Fail(Error::New("http: nil handler"));
  if (exact_.contains(pattern)) return Fail(Error::New("http: multiple registrations for " + std::string(pattern)));
  Entry e{std::move(handler), std::string(pattern), options.never_blocks};
  if (pattern.back() == '/') {
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const Entry& s) { return s.pattern.size() < e.pattern.size(); });
    subtrees_.insert(pos, e);
  }
  exact_.emplace(e.pattern, std::move(e));
  return {};
}

const Router::Entry* Router::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry& e : subtrees_) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

bool Router::ShouldRedirect(std::string_view path) const {
  if (path.empty() || exact_.contains(path)) return false;
  std::string with_slash = std::string(path) + "/";
  return exact_.contains(with_slash) && path.back() != '/';
}

std::pair<HandlerFunc, std::string> Router::Handler(const Request& r) const {
  auto found = [](const Entry* e) -> std::pair<HandlerFunc, std::string> {
    if (e == nullptr) return {NotFound, ""};
    return {e->handler, e->pattern};
  };
  // CONNECT paths are not canonicalized.
  if (r.method == "CONNECT") {
    if (ShouldRedirect(r.path)) {
      std::string p = r.path + "/";
      return {RedirectHandler(PathWithQuery(p, r.raw_query), 301), p};
    }
    return found(Match(r.path));
  }
  std::string clean = CanonicalRequestPath(r.path);
  if (ShouldRedirect(clean)) {
    std::string p = clean + "/";
    return {RedirectHandler(PathWithQuery(p, r.raw_query), 301), p};
  }
  if (clean != r.path) {
    const Entry* e = Match(clean);
    std::string pattern = e ? e->pattern : std::string();
    return {RedirectHandler(PathWithQuery(clean, r.raw_query), 301), pattern};
  }
  return found(Match(r.path));
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto [h, pattern] = Handler(r);
  h(w, r);
}

bool Router::NeverBlocks(const Request& r) const {
  // Mirrors Handler and ServeHTTP: everything but a registered handler is the
  // router's own answer.
  if (r.target == "*") return true;
  if (r.method == "CONNECT") {
    if (ShouldRedirect(r.path)) return true;
  } else {
    std::string clean = CanonicalRequestPath(r.path);
    if (ShouldRedirect(clean) || clean != r.path) return true;
  }
  const Entry* e = Match(r.path);
  return e == nullptr || e->never_blocks;
}

std::function<bool(const Request&)> Router::NeverBlocksFunc() const {
  return [this](const Request& r) { return NeverBlocks(r); };
}

HandlerFunc Router::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

}  // namespace gw::transport
