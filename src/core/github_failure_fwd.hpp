#pragma once
// The names of core/github_failure.hpp, declared only: a header that merely
// passes a failure's step or reading on includes this, so it does not rebuild
// when the rules or their tables change. github_failure.hpp includes it, so a
// declaration here that strays from its definition does not compile.

#include <cstdint>

namespace gw::core {

enum class GitHubEffect : uint8_t;
enum class GitHubFailureKind : uint8_t;
enum class GitHubVerdict : uint8_t;
enum class GitHubStep : uint8_t;
enum class GitHubTransport : uint8_t;
enum class GitHubImpact : uint8_t;

class GitHubFailure;
struct GitHubProgress;
struct GitHubImpactReading;

}  // namespace gw::core
