/*
 * Maps request paths to registered handlers. Handle fills two tables: exact_ for direct lookup and
 * subtrees_ for prefix search. Resolve is the one place that decides between an entry, a redirect
 * and no match; ServeHTTP, Handler and NeverBlocks all act on its result, so they agree on each
 * request. ServeHTTP and NeverBlocks deal with the "*" target before calling it.
 */
#include "transport/router.hpp"

#include <algorithm>

#include "transport/url.hpp"

namespace gw::transport {
namespace {

HandlerFunc RedirectHandler(std::string url, int status) {
  return [url = std::move(url), status](ResponseWriter& w, const Request& r) { Redirect(w, r, url, status); };
}

std::string PathWithQuery(std::string_view path, std::string_view raw_query) {
  // The path is escaped again for use in a URL, while the raw query is appended as it came.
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
  Entry e{std::move(handler), std::string(pattern), std::move(options)};
  if (pattern.back() == '/') {
    // Inserting before the first shorter pattern keeps the longest first: "/a/" goes between
    // "/a/b/" and "/". Match relies on this order.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const Entry& s) { return s.pattern.size() < e.pattern.size(); });
    // Copied here because the entry is moved into exact_ below.
    subtrees_.insert(pos, e);
  }
  exact_.emplace(e.pattern, std::move(e));
  return {};
}

// The first prefix hit in subtrees_ is the longest one. The pointer refers into the router's
// tables, so a later Handle call may invalidate it.
const Router::Entry* Router::Match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry& e : subtrees_) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

// True for "/a" when "/a/" is registered and "/a" is not; a handler registered for "/a" itself
// takes precedence.
bool Router::ShouldRedirect(std::string_view path) const {
  if (path.empty() || exact_.contains(path)) return false;
  std::string with_slash = std::string(path) + "/";
  return exact_.contains(with_slash) && path.back() != '/';
}

Router::Route Router::Resolve(const Request& r) const {
  // CONNECT paths are not canonicalized.
  if (r.method == "CONNECT") {
    if (ShouldRedirect(r.path)) {
      std::string p = r.path + "/";
      return {nullptr, PathWithQuery(p, r.raw_query), p};
    }
    return {Match(r.path), {}, {}};
  }
  std::string clean = CanonicalRequestPath(r.path);
  // Tested on the clean path first, so an unclean path that also lacks its slash needs one
  // redirect instead of two.
  if (ShouldRedirect(clean)) {
    std::string p = clean + "/";
    return {nullptr, PathWithQuery(p, r.raw_query), p};
  }
  // An unclean path is redirected even when nothing matches its clean form; the pattern is then
  // empty and the 404 comes on the next request.
  if (clean != r.path) {
    const Entry* e = Match(clean);
    return {nullptr, PathWithQuery(clean, r.raw_query), e ? e->pattern : std::string()};
  }
  return {Match(r.path), {}, {}};
}

std::pair<HandlerFunc, std::string> Router::Handler(const Request& r) const {
  Route route = Resolve(r);
  if (!route.redirect.empty()) return {RedirectHandler(std::move(route.redirect), 301), std::move(route.pattern)};
  if (route.entry == nullptr) return {NotFound, ""};
  // Returns a copy of the handler, unlike ServeHTTP, so the caller does not depend on the table
  // entry.
  return {route.entry->handler, route.entry->pattern};
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  // Served in place: copying the handler would copy everything it holds.
  const Route route = Resolve(r);
  if (!route.redirect.empty()) return Redirect(w, r, route.redirect, 301);
  if (route.entry == nullptr) return NotFound(w, r);
  route.entry->handler(w, r);
}

bool Router::NeverBlocks(const Request& r) const {
  // Everything but a registered handler is the router's own answer.
  if (r.target == "*") return true;
  const Route route = Resolve(r);
  // A null entry means a redirect or a 404, both written without a registered handler.
  if (route.entry == nullptr || route.entry->options.never_blocks) return true;
  // The predicate is optional, and calling an empty std::function would throw, so it is tested
  // first.
  return route.entry->options.never_blocks_if && route.entry->options.never_blocks_if(r);
}

std::function<bool(const Request&)> Router::NeverBlocksFunc() const {
  return [this](const Request& r) { return NeverBlocks(r); };
}

HandlerFunc Router::AsHandler() const {
  return [this](ResponseWriter& w, const Request& r) { ServeHTTP(w, r); };
}

}  // namespace gw::transport
