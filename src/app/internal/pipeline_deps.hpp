#pragma once
// What every pipeline of the service works with: the five ports, the settings and
// the environment, the submission locks, and the steps the pipelines share. Built
// once by the service and handed to each pipeline.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app/internal/keyed_mutex.hpp"
#include "app/internal/verification.hpp"
#include "app/service.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/materialization.hpp"
#include "core/operation.hpp"
#include "core/types.hpp"
#include "ports/ports.hpp"

namespace gw::app {

struct PipelineDeps {
  // A missing clock, environment or random source is the system's.
  PipelineDeps(std::shared_ptr<ports::TargetReader> reader, std::shared_ptr<ports::RepoAdmission> admission,
               std::shared_ptr<ports::TargetWriter> writer, std::shared_ptr<ports::PolicyProvider> policy,
               std::shared_ptr<ports::IdempotencyStore> store, IntentServiceConfig config, ServiceEnvironment env);

  std::shared_ptr<ports::TargetReader> reader;
  std::shared_ptr<ports::RepoAdmission> admission;
  std::shared_ptr<ports::TargetWriter> writer;
  std::shared_ptr<ports::PolicyProvider> policy;
  std::shared_ptr<ports::IdempotencyStore> store;
  IntentServiceConfig config;
  ServiceEnvironment env;
  // Two submissions under one idempotency key, or of one requested effect, never run
  // from their lookups to the store at the same time, so neither acts on GitHub
  // unseen by the other. Shared by the pipelines that act on GitHub.
  mutable SubmissionLocks submission_locks;

  // The repository allow-list; without an admission port nothing is admitted.
  Status AdmitRepo(const Context& ctx, const core::StructuredIntent& intent) const;
  // The ports a single write needs; the write set's admission needs no writer.
  Status ValidateDependencies() const;
  Status ValidateWriteSetDryRunDependencies() const;

  void RecordGatewayActivityBestEffort(const Context& ctx, core::Operation operation, std::string_view target_repo,
                                       const core::EvidenceResult& evidence) const;
  core::EvidenceResult ReturnWithStructuredActivity(const Context& ctx, core::Operation operation,
                                                    std::string_view target_repo, core::EvidenceResult evidence) const;

  std::string NewRequestID() const;
  std::chrono::nanoseconds IdempotencyTTL() const;
  core::UTCTime Now() const { return env.now(); }

  // Null when a materialization may start now; else why not (the context is done, or
  // too little of its deadline is left).
  Error MaterializationStartBlocker(const Context& ctx) const;
  // Confirmation of what was materialized, by the writer's verifier.
  Result<core::MaterializationVerificationResult> VerifyMaterialization(
      const Context& ctx, const core::MaterializationVerificationRequest& request) const;
};

}  // namespace gw::app
