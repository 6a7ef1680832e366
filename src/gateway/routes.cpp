#include "gateway/internal/routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "core/gocompat.hpp"
#include "dashboard/handler.hpp"
#include "gateway/internal/fsutil.hpp"
#include "transport/serve_content.hpp"

namespace gw::gateway {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Opens name in dir when, once every symlink is resolved, it is a regular file
// inside dir (a link to another document there is fine). Nothing else is
// opened: a FIFO or a device is never opened at all, and the type is checked
// again on the opened descriptor, which O_NONBLOCK keeps from waiting on a FIFO
// swapped in meanwhile. The failure: EACCES for a document that may not be
// read (403, as a single-file server answers), ENOENT for anything else (404).
struct OpenedDocument {
  std::shared_ptr<const transport::OpenFile> file;
  struct stat info {};
};
std::expected<OpenedDocument, int> OpenDocument(const std::string& dir, std::string_view name) {
  char resolved_dir[PATH_MAX];
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved_dir) == nullptr) return std::unexpected(ENOENT);
  const std::string path = fsutil::Join(dir, name);
  if (::realpath(path.c_str(), resolved) == nullptr) return std::unexpected(ENOENT);
  const std::string inside = std::string(resolved_dir) + (std::string_view(resolved_dir) == "/" ? "" : "/");
  if (!std::string_view(resolved).starts_with(inside)) return std::unexpected(ENOENT);
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(ENOENT);
  const int fd = ::open(resolved, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno == EACCES ? EACCES : ENOENT);
  OpenedDocument doc{std::make_shared<const transport::OpenFile>(fd)};
  if (::fstat(fd, &doc.info) != 0 || !S_ISREG(doc.info.st_mode)) return std::unexpected(ENOENT);
  return doc;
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
    auto doc = OpenDocument(dir, name);
    if (!doc) {
      if (doc.error() == EACCES) {
        transport::WriteError(w, "403 Forbidden", 403);
      } else {
        transport::NotFound(w, r);
      }
      return;
    }
    w.Header().Set("Content-Type", "text/markdown; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    transport::ServeContent(w, r, doc->info.st_mtime, static_cast<uint64_t>(doc->info.st_size), std::move(doc->file));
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
  // (/healthz too: it queries the database), but for the submissions refused on
  // sight.
  const transport::RouteOptions kNeverBlocks{.never_blocks = true};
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
  if (auto st = handle("/api/v1/submit", routes.submit, {.never_blocks_if = routes.submit_never_blocks_if}); !st) {
    return st;
  }
  return {};
}

}  // namespace gw::gateway
