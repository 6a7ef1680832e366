#pragma once
// GoogleTest prints a closed-set value by its type and text ("MaterializationStatus
// \"pending\"") instead of its bytes. Every test unit sees these declarations
// through the tests' precompiled header, so a value prints alike wherever it is
// compared. The enums are only declared here: a test that never names a set does
// not rebuild when the set changes; enum_printers.cpp holds the one list and
// fails to compile if a declaration here no longer matches its enum.

#include <cstdint>
#include <iosfwd>

namespace gw::core {

enum class Decision : uint8_t;
enum class RejectStage : uint8_t;
enum class RequestStatus : uint8_t;
enum class NextAction : uint8_t;
enum class Operation : uint8_t;
enum class MaterializationStatus : uint8_t;
enum class IdempotencyStatus : uint8_t;
enum class WriteSetStage : uint8_t;
enum class GitHubEffect : uint8_t;
enum class GitHubFailureKind : uint8_t;
enum class GitHubStep : uint8_t;
enum class GitHubImpact : uint8_t;
enum class GitHubVerdict : uint8_t;

void PrintTo(Decision value, std::ostream* os);
void PrintTo(RejectStage value, std::ostream* os);
void PrintTo(RequestStatus value, std::ostream* os);
void PrintTo(NextAction value, std::ostream* os);
void PrintTo(Operation value, std::ostream* os);
void PrintTo(MaterializationStatus value, std::ostream* os);
void PrintTo(IdempotencyStatus value, std::ostream* os);
void PrintTo(WriteSetStage value, std::ostream* os);
void PrintTo(GitHubEffect value, std::ostream* os);
void PrintTo(GitHubFailureKind value, std::ostream* os);
void PrintTo(GitHubStep value, std::ostream* os);
void PrintTo(GitHubImpact value, std::ostream* os);
void PrintTo(GitHubVerdict value, std::ostream* os);

}  // namespace gw::core
