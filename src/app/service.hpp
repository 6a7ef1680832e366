#pragma once
// The admission service: takes the raw body of one submission and returns one
// evidence result for it, whatever happens. It keeps no state between calls;
// everything it remembers goes through its ports.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/answer_wait.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

struct PipelineDeps;
class SingleWritePipeline;
class WriteSetPipeline;
class FollowUpPipeline;

// What the service reads from outside itself, injectable so tests are deterministic.
struct ServiceEnvironment {
  std::function<core::UTCTime()> now;                                  // UTC
  std::function<std::optional<std::string>(std::string_view)> getenv;  // nullopt when unset
  std::function<bool(unsigned char*, size_t)> random;                  // false on failure

  static ServiceEnvironment System();
};

// The longest a submission's request may run before its answer must be written (the
// HTTP server's write time-out).
inline constexpr std::chrono::seconds kSubmitWriteDeadline{120};

struct IntentServiceConfig {
  bool enable_write_set_materialization = false;
  // A materialization is not started with less than this left before the request's
  // deadline: once started it runs to its end whatever the deadline, so starting
  // late would leave the agent without an answer.
  std::chrono::nanoseconds materialization_deadline_margin = std::chrono::seconds(30);
  // The longest a request that owns a pending write-set record can still be running:
  // a repeat takes over a record left pending for longer than this plus a grace.
  std::chrono::nanoseconds write_deadline = kSubmitWriteDeadline;
};

// The entry of every submission: parses and validates the intent and hands it to
// the pipeline of its operation, which owns every stage from there.
class IntentService {
 public:
  IntentService(std::shared_ptr<ports::TargetReader> reader, std::shared_ptr<ports::RepoAdmission> admission,
                std::shared_ptr<ports::TargetWriter> writer, std::shared_ptr<ports::PolicyProvider> policy,
                std::shared_ptr<ports::IdempotencyStore> store, IntentServiceConfig config, ServiceEnvironment env);
  ~IntentService();

  core::EvidenceResult SubmitIntentWithKey(const Context& ctx, std::string_view body,
                                           std::string_view caller_idempotency_key) const;
  // The same, freeing the body once the intent is read: a body of up to 5 MiB
  // need not stay beside its decoded payload while GitHub is called.
  core::EvidenceResult SubmitOwnedIntentWithKey(const Context& ctx, std::string body,
                                                std::string_view caller_idempotency_key) const;
  // The same, with the seconds the answer asks the agent to wait, when it names any.
  core::SubmitAnswer SubmitOwnedIntentForAnswer(const Context& ctx, std::string body,
                                                std::string_view caller_idempotency_key) const;

  bool EnableWriteSetMaterialization() const;

 private:
  core::EvidenceResult Submit(const Context& ctx, std::string_view caller_idempotency_key,
                              const std::function<Result<core::StructuredIntent>()>& parse) const;

  std::shared_ptr<const PipelineDeps> deps_;
  std::unique_ptr<const SingleWritePipeline> single_write_;
  std::unique_ptr<const WriteSetPipeline> write_set_;
  std::unique_ptr<const FollowUpPipeline> follow_up_;
};

// Reads ENABLE_WRITE_SET_MATERIALIZATION once and builds the service. Any port may be null.
std::shared_ptr<IntentService> NewIntentService(std::shared_ptr<ports::TargetReader> reader,
                                                std::shared_ptr<ports::TargetWriter> writer,
                                                std::shared_ptr<ports::PolicyProvider> policy,
                                                std::shared_ptr<ports::IdempotencyStore> store,
                                                std::shared_ptr<ports::RepoAdmission> admission,
                                                ServiceEnvironment env = ServiceEnvironment::System());
std::shared_ptr<IntentService> NewIntentServiceWithConfig(std::shared_ptr<ports::TargetReader> reader,
                                                          std::shared_ptr<ports::TargetWriter> writer,
                                                          std::shared_ptr<ports::PolicyProvider> policy,
                                                          std::shared_ptr<ports::IdempotencyStore> store,
                                                          std::shared_ptr<ports::RepoAdmission> admission,
                                                          IntentServiceConfig config,
                                                          ServiceEnvironment env = ServiceEnvironment::System());

// ENABLE_WRITE_SET_MATERIALIZATION trimmed and lower-cased is "1" or "true".
bool EnableWriteSetMaterializationFromEnv(const ServiceEnvironment& env);
// CORVANE_IDEMPOTENCY_TTL_HOURS as a positive number of hours, else 24 hours.
std::chrono::nanoseconds IdempotencyTTLFromEnv(const ServiceEnvironment& env);

}  // namespace gw::app
