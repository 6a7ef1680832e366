#include "gateway/internal/routes.hpp"

#include <ctime>

#include "core/gocompat.hpp"
#include "dashboard/handler.hpp"
#include "gateway/internal/fsutil.hpp"

namespace gw::gateway {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A small single-file server: Last-Modified with If-Modified-Since, HEAD
// without a body; a preset Content-Type stays.
void ServeFile(transport::ResponseWriter& w, const transport::Request& r, const std::string& path) {
  auto info = fsutil::Stat(path);
  if (!info || info->is_dir) {
    transport::NotFound(w, r);
    return;
  }
  auto data = fsutil::ReadFile(path);
  if (!data) {
    transport::WriteError(w, "500 Internal Server Error", 500);
    return;
  }
  std::string modified = transport::FormatHTTPDate(info->mtime);
  w.Header().Set("Last-Modified", modified);
  if (r.header.Get("If-Modified-Since") == modified) {
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Length");
    w.WriteHeader(304);
    return;
  }
  w.Header().Set("Content-Length", std::to_string(data->size()));
  w.WriteHeader(200);
  if (r.method != "HEAD") (void)w.Write(*data);
}

}  // namespace

void HandleRootRedirect(transport::ResponseWriter& w, const transport::Request& r) {
  if (r.path != "/") {
    transport::NotFound(w, r);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    transport::WriteError(w, "method not allowed", 405);
    return;
  }
  transport::Redirect(w, r, "/dashboard", 302);
}

transport::HandlerFunc HandleDashboardMarkdownDocs(std::string_view docs_dir) {
  std::string dir(gocompat::TrimSpace(docs_dir));
  return [dir](transport::ResponseWriter& w, const transport::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      transport::WriteError(w, "method not allowed", 405);
      return;
    }
    std::string_view name = r.path;
    if (name.substr(0, kDashboardDocsPrefix.size()) == kDashboardDocsPrefix) {
      name.remove_prefix(kDashboardDocsPrefix.size());
    }
    // A NUL would cut the name short at the file calls ("secret\0.md" opening
    // "secret"), so it is a bad name like any other.
    if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
        !EndsWith(name, ".md")) {
      transport::NotFound(w, r);
      return;
    }
    std::string path = fsutil::Join(dir, name);
    auto info = fsutil::Stat(path);
    if (!info || info->is_dir) {
      transport::NotFound(w, r);
      return;
    }
    w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    ServeFile(w, r, path);
  };
}

Status RegisterRoutes(transport::Router& router, const RouteHandlers& routes) {
  auto handle = [&](std::string_view pattern, transport::HandlerFunc h,
                    transport::RouteOptions options = {}) -> Status {
    if (!h) return {};
    return router.Handle(pattern, std::move(h), options);
  };
  // Answered from memory alone, so they may run on the event loops; everything
  // else may touch SQLite, GitHub, files or the log and runs on the workers
  // (/healthz too: it queries the database).
  constexpr transport::RouteOptions kNeverBlocks{.never_blocks = true};
  if (auto st = handle("/", HandleRootRedirect, kNeverBlocks); !st) return st;
  for (const auto& route : dashboard::DashboardHandler::Routes()) {
    if (auto st = handle(route.path, routes.dashboard); !st) return st;
  }
  if (!routes.docs_dir.empty()) {
    transport::HandlerFunc docs = HandleDashboardMarkdownDocs(routes.docs_dir);
    if (routes.require_local_host) {
      docs = [inner = std::move(docs)](transport::ResponseWriter& w, const transport::Request& r) {
        if (!dashboard::DashboardLocalHostAllowed(r.host)) {
          transport::WriteError(w, dashboard::kDashboardHostRefused, 403);
          return;
        }
        inner(w, r);
      };
    }
    if (auto st = handle(kDashboardDocsPrefix, std::move(docs)); !st) return st;
  }
  if (routes.handler) {
    if (auto st = handle("/livez", api::LivezHandlerFunc(routes.handler), kNeverBlocks); !st) return st;
    if (auto st = handle("/healthz", api::HealthzHandlerFunc(routes.handler)); !st) return st;
  }
  if (auto st = handle("/api/v1/submit", routes.submit); !st) return st;
  return {};
}

}  // namespace gw::gateway
