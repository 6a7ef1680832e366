#!/usr/bin/env bash
# Runs clang-tidy (the checks in .clang-tidy) over every source file of the
# build's compile_commands.json, and fails on any finding.
#
#   scripts/tidy.sh [build-dir] [file-regex]
#
# clang-tidy 19 from Debian: version 14 cannot parse libstdc++ 12's
# <expected> in C++23 mode.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/release}"
filter="${2:-.*}"
tidy=clang-tidy-19
runner=run-clang-tidy-19

if ! command -v "$tidy" >/dev/null || ! command -v "$runner" >/dev/null; then
  echo "installing: clang-tidy-19"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends clang-tidy-19
fi

if [ ! -f "$build/compile_commands.json" ]; then
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 2
fi

# The compile commands are GCC's; clang does not know some of the warnings
# that GCC-only pragmas name (-Wrestrict).
"$runner" -quiet -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -j "${JOBS:-4}" \
  -extra-arg=-Wno-unknown-warning-option "$root/(src|tests|cmd|bench)/.*$filter"
