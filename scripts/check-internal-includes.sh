#!/usr/bin/env bash
# Fails when a header under src/<lib>/internal/ is included from anywhere but
# that library's own sources (src/<lib>/) and its tests (tests/<lib>/, the fuzz
# targets under fuzz/ and the benchmarks under bench/, which measure
# internals), or from one of the library's public headers (which would hand it
# to every user).
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
status=0
while IFS= read -r hit; do
  file="${hit%%:*}"
  lib="$(sed -E 's/.*#include "([^/]+)\/internal\/.*/\1/' <<<"$hit")"
  case "$file" in
    src/"$lib"/internal/* | src/"$lib"/*.cpp | tests/"$lib"/* | fuzz/* | bench/*) ;;
    src/"$lib"/*)
      echo "$hit: public header of $lib includes an internal one"
      status=1
      ;;
    *)
      echo "$hit: internal header of $lib included outside src/$lib and tests/$lib"
      status=1
      ;;
  esac
done < <(grep -rnE '#include "[^/"]+/internal/' src tests bench cmd fuzz 2>/dev/null || true)
exit "$status"
