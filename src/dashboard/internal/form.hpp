#pragma once
// The form reading shared by the dashboard's form posts.

#include "transport/request.hpp"
#include "transport/response.hpp"
#include "transport/url.hpp"

namespace gw::dashboard {

struct FormParse {
  transport::Values body;
  bool ok = false;
  bool too_large = false;
};

// Reads the query and a URL-encoded body of at most kMaxDashboardFormBytes;
// only the body's fields are returned.
FormParse ParseDashboardForm(const transport::Request& r);

// For a body over the limit: whatever was left of it is not read, so the
// connection goes after the answer.
void CloseAfterOverlongForm(transport::ResponseWriter& w, const FormParse& form);

}  // namespace gw::dashboard
