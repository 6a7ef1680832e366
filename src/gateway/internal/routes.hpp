#pragma once
// The route table of the server, the root redirect and the preview-mode
// Markdown documents handler.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/handler.hpp"
#include "core/error.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"
#include "transport/router.hpp"

namespace gw::gateway {

inline constexpr std::string_view kDashboardDocsPrefix = "/dashboard/docs/velmora/";

// GET and HEAD on "/" itself: 302 to /dashboard; other paths 404; other methods 405.
void HandleRootRedirect(transport::ResponseWriter& w, const transport::Request& r);

// Serves docs_dir/NAME.md under kDashboardDocsPrefix, only when it is a regular
// file inside docs_dir once links are resolved: streamed, with ranges,
// conditional requests and HEAD as a single-file server answers them.
transport::HandlerFunc HandleDashboardMarkdownDocs(std::string_view docs_dir);

struct RouteHandlers {
  std::shared_ptr<const api::Handler> handler;  // submit, health and liveness
  transport::HandlerFunc submit;                // the submit handler behind its middleware
  // The submissions submit answers from memory (its refusals on sight), served on the loops.
  std::function<bool(const transport::Request&)> submit_never_blocks_if;
  transport::HandlerFunc dashboard;  // every dashboard route but the documents
  std::string docs_dir;              // preview mode only; "" registers no docs route
  bool require_local_host = false;   // the documents answer only local Host names
};

// Registers every route on router, in table order.
Status RegisterRoutes(transport::Router& router, const RouteHandlers& routes);

}  // namespace gw::gateway
