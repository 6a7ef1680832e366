#pragma once
// The glue between the HTTP submit handler and the admission service: the
// handler knows only IntentSubmitter, so that the server links no service code.

#include <memory>

#include "api/handler.hpp"
#include "app/service.hpp"

namespace gw::gateway {

// The service seen as the submit handler's IntentSubmitter; null for null.
std::shared_ptr<const api::IntentSubmitter> NewIntentSubmitter(std::shared_ptr<const app::IntentService> service);

}  // namespace gw::gateway
