#!/usr/bin/env bash
# clang-format (the repo's .clang-format) over every tracked C++ file and the
# dashboard page's script (JavaScript).
#   scripts/format.sh check   fails on the first file that is not formatted
#   scripts/format.sh fix     rewrites the files in place
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-check}

case "$mode" in
  check) args=(--dry-run --Werror) ;;
  fix) args=(-i) ;;
  *)
    echo "usage: $0 check|fix" >&2
    exit 2
    ;;
esac

if ! git ls-files -z '*.cpp' '*.hpp' '*.h' '*.cc' '*.js' | xargs -0 -r -P "$(nproc)" -n 16 clang-format "${args[@]}"; then
  [ "$mode" = check ] && echo "some files are not formatted: \`make format\` rewrites them" >&2
  exit 1
fi
