#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) in parallel over every source file
# of src/, tests/, cmd/, bench/ and fuzz/ in the build's compile_commands.json,
# and fails on any finding.
#
#   scripts/tidy.sh [build-dir] [file-regex]
#
# clang-tidy 19 (scripts/install-deps.sh installs it): version 14 cannot parse
# libstdc++ 12's <expected> in C++23 mode.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
filter="${2:-.*}"

if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 2
fi

# Our headers are reached through links under the build tree
# (build/include/<lib>/<lib> -> src/<lib>), so that path counts as ours too.
headers="^($root/(src|tests|cmd|bench|fuzz)|$build/include)/"

# The compile commands are GCC's: clang does not know some warnings that
# GCC-only pragmas name (-Wrestrict). libstdc++ 12's std::stable_sort calls
# get_temporary_buffer, which clang deprecates in C++23.
exec run-clang-tidy-19 -quiet -clang-tidy-binary "$(command -v clang-tidy-19)" -p "$build" -j "${JOBS:-4}" \
  -header-filter="$headers" -extra-arg=-Wno-unknown-warning-option -extra-arg=-Wno-deprecated-declarations \
  "$root/(src|tests|cmd|bench|fuzz)/.*$filter"
