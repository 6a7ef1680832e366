// The glue from the submit handler to the real admission service.

#include "gateway/submitter.hpp"

#include <gtest/gtest.h>

#include "api/handler.hpp"

namespace gw::gateway::submitter_test {
namespace {

// Posts a body that is not JSON through the submit handler to an intent service built with five
// null dependencies, so the 400 answer has to come from validation alone.
transport::Request SubmitRequest(std::string body) {
  transport::Request r;
  r.method = "POST";
  r.path = "/api/v1/submit";
  r.target = "/api/v1/submit";
  r.header.Set("Content-Type", "application/json");
  r.SetBody(std::move(body));
  return r;
}

TEST(NewIntentSubmitter, RealServiceAnswersUnparsableIntent) {
  auto service = app::NewIntentService(nullptr, nullptr, nullptr, nullptr, nullptr);
  auto handler = api::NewHandlerWithHealth(NewIntentSubmitter(service), {});
  transport::ResponseRecorder w;
  handler->HandleSubmit(w, SubmitRequest("not json"));
  EXPECT_EQ(w.Status(), 400);
  // Matched as raw text, so the two fields must stay adjacent and in this order.
  EXPECT_NE(w.Body().find(R"("decision":"Blocked","reject_stage":"core_validation")"), std::string::npos) << w.Body();
}

// Null passes through as null, so a caller can test the submitter itself.
TEST(NewIntentSubmitter, NoServiceIsNoSubmitter) { EXPECT_EQ(NewIntentSubmitter(nullptr), nullptr); }

}  // namespace
}  // namespace gw::gateway::submitter_test
