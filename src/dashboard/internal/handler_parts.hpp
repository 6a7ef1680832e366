#pragma once
// The handler's pieces: security headers, tokens, the origin test and the
// JSON answer (the APIs' own pieces are in internal/api.hpp).

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "dashboard/handler.hpp"
#include "dashboard/status.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::dashboard {

// What the handler's tests read of its state.
struct DashboardHandler::Internal {
  static size_t FlowTokenCount(DashboardHandler& h) { return h.FlowTokenCount(); }
};

void SetDashboardSecurityHeaders(transport::ResponseWriter& w, std::string_view nonce);
std::string DashboardNonce();      // 16 random bytes, standard Base64 without padding
std::string DashboardFlowToken();  // 16 random bytes, URL-safe Base64 without padding
// Constant time over the trimmed texts of equal length.
bool DashboardSetupTokenMatches(std::string_view expected, std::string_view given);
bool DashboardSameOriginRequest(const transport::Request& r);
bool DashboardSameLoopbackOrigin(std::string_view origin_scheme, std::string_view origin_host,
                                 std::string_view request_host);
std::pair<std::string, std::string> DashboardHostPort(std::string_view host_port, std::string_view scheme);
bool DashboardIsLoopbackHost(std::string_view host);
void WriteDashboardJSON(transport::ResponseWriter& w, int status, std::string_view json);

}  // namespace gw::dashboard
