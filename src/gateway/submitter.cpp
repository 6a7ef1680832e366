/*
 * Forwards the submit handler's calls to the admission service, passing arguments and results
 * through unchanged. It adds no checks or state beyond a shared pointer that keeps the service
 * alive as long as the submitter.
 */
#include "gateway/submitter.hpp"

namespace gw::gateway {

namespace {

class ServiceSubmitter final : public api::IntentSubmitter {
 public:
  // The overrides dereference service_ unchecked, so it must not be null; NewIntentSubmitter turns
  // null away before constructing.
  explicit ServiceSubmitter(std::shared_ptr<const app::IntentService> service) : service_(std::move(service)) {}
  core::EvidenceResult SubmitIntentWithKey(const Context& ctx, std::string_view body,
                                           std::string_view caller_idempotency_key) const override {
    return service_->SubmitIntentWithKey(ctx, body, caller_idempotency_key);
  }
  // The body is taken by value and moved on, not copied here; the key stays a view that the caller
  // must keep valid during the call.
  core::EvidenceResult SubmitOwnedIntentWithKey(const Context& ctx, std::string body,
                                                std::string_view caller_idempotency_key) const override {
    return service_->SubmitOwnedIntentWithKey(ctx, std::move(body), caller_idempotency_key);
  }
  core::SubmitAnswer SubmitOwnedIntentForAnswer(const Context& ctx, std::string body,
                                                std::string_view caller_idempotency_key) const override {
    return service_->SubmitOwnedIntentForAnswer(ctx, std::move(body), caller_idempotency_key);
  }

 private:
  std::shared_ptr<const app::IntentService> service_;
};

}  // namespace

std::shared_ptr<const api::IntentSubmitter> NewIntentSubmitter(std::shared_ptr<const app::IntentService> service) {
  if (!service) return nullptr;
  return std::make_shared<ServiceSubmitter>(std::move(service));
}

}  // namespace gw::gateway
