// Requests made up for the dashboard handler and its recorded answers, shared
// by the dashboard's tests.
#pragma once

#include <string>

#include "dashboard/handler.hpp"
#include "transport/request.hpp"
#include "transport/response.hpp"

namespace gw::dashboard::testing {

struct Answer {
  int status;
  transport::Header header;
  std::string body;
};

// A request as the server hands it over: path and query split from the target,
// a form body typed as one.
inline transport::Request DashboardRequest(std::string method, const std::string& target, std::string body,
                                           std::string host) {
  transport::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.host = std::move(host);
  if (!body.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.SetBody(std::move(body));
  return r;
}

inline Answer Serve(DashboardHandler& h, const transport::Request& r) {
  transport::ResponseRecorder w;
  h.ServeHTTP(w, r);
  return {w.Status(), w.SentHeader(), w.Body()};
}

}  // namespace gw::dashboard::testing
