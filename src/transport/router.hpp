#pragma once
// A path router with the classic ServeMux rules: a pattern without a trailing
// "/" matches that path exactly, a pattern ending in "/" matches its whole
// subtree, the longest matching pattern wins, so "/" takes every path no other
// pattern takes. Unclean paths ("//", "/./", "/../") are redirected (301) to
// their clean form, and a subtree root asked for without its trailing slash is
// redirected to it. Routes are registered before serving; lookups are then
// read-only and safe from any thread.
//
// A route registered as never blocking (or a request its predicate picks) may
// be served on the event loop that read its request (see
// ServerOptions::runs_on_loop); everything else runs on the worker pool.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::transport {

struct RouteOptions {
  // The handler answers from memory alone: no file, database or network, no
  // lock that another thread may hold for long; at most one log line, written
  // whole with one write. Such a handler runs on an event loop, where blocking
  // would stall every connection of the loop.
  bool never_blocks = false;
  // Where only some requests of a route answer that way: true for those.
  // Called on the event loop with the whole request, so it must itself never block.
  std::function<bool(const Request&)> never_blocks_if;
};

class Router {
 public:
  // Fails for an empty pattern, one not starting with "/", a missing handler or
  // a pattern registered twice.
  Status Handle(std::string_view pattern, HandlerFunc handler, RouteOptions options = {});

  // Serves r with the matching handler (404 "404 page not found" when none).
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

  // The handler that would serve r and its pattern ("" when none matches).
  // Redirects for unclean or slashless paths come back as redirect handlers.
  std::pair<HandlerFunc, std::string> Handler(const Request& r) const;

  // A handler serving through this router; the router must outlive it.
  HandlerFunc AsHandler() const;

  // Whether serving r never blocks: its route was registered never_blocks or
  // its never_blocks_if picks r, or the router answers it itself (404 without a
  // matching route, the redirects, the "*" target).
  bool NeverBlocks(const Request& r) const;
  // NeverBlocks as a function for ServerOptions::runs_on_loop; the router must
  // outlive it.
  std::function<bool(const Request&)> NeverBlocksFunc() const;

 private:
  struct Entry {
    HandlerFunc handler;
    std::string pattern;
    RouteOptions options;
  };
  // What serves a request: a registered entry, or (entry null) a redirect to
  // `redirect` when that is set, else the 404 answer. `pattern` names the
  // redirect's route.
  struct Route {
    const Entry* entry = nullptr;
    std::string redirect;
    std::string pattern;
  };
  Route Resolve(const Request& r) const;
  const Entry* Match(std::string_view path) const;
  bool ShouldRedirect(std::string_view path) const;

  std::map<std::string, Entry, std::less<>> exact_;  // every pattern
  std::vector<Entry> subtrees_;                      // patterns ending in "/", longest first
};

}  // namespace gw::transport
