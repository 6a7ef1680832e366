#!/usr/bin/env bash
# The write benchmark of another revision and of this tree, run by turns: the
# way to show that a change made the gateway faster or slower on a shared
# machine. The other revision's sources are exported (git archive) into a
# scratch directory and its benchmark built there; this tree's is built in its
# own build directory. Then N rounds run both, in forward and reverse order by
# turns, and each figure is printed as this tree's value over the other's: the
# median ratio over the rounds with the lowest and highest in parentheses. Both
# run this tree's benchmark (its bench/ directory is copied over the other
# revision's, with the fake GitHub of tests/support), so that each phase and
# figure exists on both sides; set COMPARE_OWN_BENCH=1 to build the other
# revision's own benchmark instead.
#
#   bash bench/compare.sh REV [ROUNDS]
#
# Environment: JOBS (parallel compile jobs, default 2), BENCH_BUILD (this
# tree's build directory, default build/release), COMPARE_DIR (where other
# revisions are built, default build/compare; a revision built before is
# reused), COMPARE_CPUS (a taskset list both runs are pinned to, default none),
# BENCH_WRITE_SECONDS (passed on to write_bench).
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: bash bench/compare.sh REV [ROUNDS]" >&2
  exit 2
fi
root=$(git rev-parse --show-toplevel)
cd "$root"
rev=$(git rev-parse --verify "$1^{commit}")
rounds="${2:-5}"
jobs="${JOBS:-2}"
ours_build="${BENCH_BUILD:-build/release}"
scratch="${COMPARE_DIR:-build/compare}/$rev"
pin=()
if [ -n "${COMPARE_CPUS:-}" ]; then pin=(taskset -c "$COMPARE_CPUS"); fi

configure() {  # source dir, build dir
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGATEWAY_BENCH=ON >"$2.configure.log" 2>&1 ||
    { cat "$2.configure.log" >&2; exit 1; }
}

echo "compare: building write_bench of ${rev:0:12} in $scratch"
if [ ! -d "$scratch/src" ] || [ ! -f "$scratch/build/build.ninja" ]; then
  rm -rf "$scratch/src"
  mkdir -p "$scratch/src" "$scratch/build"
  git archive "$rev" | tar -x -C "$scratch/src"
  configure "$scratch/src" "$scratch/build"
fi
rm -rf "$scratch/src/bench"
if [ "${COMPARE_OWN_BENCH:-0}" = 1 ]; then
  git archive "$rev" bench tests/support | tar -x -C "$scratch/src"
else
  # The fake GitHub too: the benchmark reads what it records.
  cp -r bench "$scratch/src/bench"
  cp tests/support/fake_github* "$scratch/src/tests/support/"
fi
cmake --build "$scratch/build" -j "$jobs" --target write_bench >"$scratch/build.log" 2>&1 ||
  { tail -40 "$scratch/build.log" >&2; exit 1; }
echo "compare: building this tree's write_bench in $ours_build"
mkdir -p "$ours_build"
configure . "$ours_build"
cmake --build "$ours_build" -j "$jobs" --target write_bench >"$ours_build/compare-build.log" 2>&1 ||
  { tail -40 "$ours_build/compare-build.log" >&2; exit 1; }

# The figures read from each run's output: a name, and the text that ends in
# the figure (the first number after it is taken).
names=("admitted writes per second" "gateway CPU per write" "gateway CPU per write over HTTPS"
  "peak memory growth, 8 large writes" "gateway CPU per MiB of a 1 MiB write" "gateway CPU per MiB of a 5 MiB write"
  "gateway CPU per write, 64 clients over HTTPS" "connections per write, 64 clients over HTTPS"
  "gateway CPU per write, 256 clients" "gateway CPU per write over its floor" "threads after the burst"
  "resident memory after the burst" "sockets after the burst" "writes admitted in the HTTPS bursts"
  "CPU per write of a burst on idle workers over warm ones")
patterns=("^write_bench: submissions per second: " "^write_bench: gateway CPU per submission: "
  "^write_bench: gateway CPU per submission over HTTPS [^:]*: " "^write_bench: peak memory growth over idle for 8 large writes: "
  "^write_bench: gateway CPU per MiB of a 1 MiB write: " "^write_bench: gateway CPU per MiB of a 5 MiB write: "
  "^write_bench: gateway CPU per submission at 64 clients over HTTPS: "
  "^write_bench: connections to GitHub per submission at 64 clients over HTTPS: "
  "^write_bench: gateway CPU per submission at 256 clients: "
  "^write_bench: gateway CPU per submission over its floor: "
  "^write_bench: threads [0-9]+ s after the burst: "
  "^write_bench: resident memory [0-9]+ s after the burst: "
  "^write_bench: sockets [0-9]+ s after the burst: "
  "^write_bench: writes admitted in [0-9]+ bursts [^:]*: "
  "^write_bench: gateway CPU per submission of a burst on idle workers over warm ones: ")

figure() {  # output file, pattern
  sed -nE "s/$2([0-9.]+).*/\1/p" "$1" | head -1
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
declare -A left_out=()  # the rounds with a failed run
run() {  # which (ours|theirs), round
  local exe="$ours_build/bench/write_bench"
  [ "$1" = theirs ] && exe="$scratch/build/bench/write_bench"
  # A failed run is reported and leaves its round out of every figure.
  if ! "${pin[@]}" "$exe" >"$out/$1.$2" 2>"$out/$1.$2.err"; then
    echo "compare: $1's write_bench failed in round $2 (the round is left out):" >&2
    tail -5 "$out/$1.$2.err" >&2
    : >"$out/$1.$2"
    left_out[$2]=1
  fi
}

for ((r = 1; r <= rounds; r++)); do
  if ((r % 2 == 1)); then order=(theirs ours); else order=(ours theirs); fi
  echo "compare: round $r of $rounds (${order[0]} first)"
  for who in "${order[@]}"; do run "$who" "$r"; done
done

counted=$((rounds - ${#left_out[@]}))
echo "compare: this tree over ${rev:0:12}, median of the $counted of $rounds rounds without a failed run" \
  "(lowest-highest); below 1 is less"
for i in "${!names[@]}"; do
  ratios=()
  ours_values=()
  theirs_values=()
  for ((r = 1; r <= rounds; r++)); do
    a=$(figure "$out/ours.$r" "${patterns[$i]}")
    b=$(figure "$out/theirs.$r" "${patterns[$i]}")
    [ -n "$a" ] && [ -n "$b" ] || continue
    ours_values+=("$a")
    theirs_values+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { if (b == 0) print "inf"; else printf "%.3f", a / b }')")
  done
  if [ ${#ratios[@]} -eq 0 ]; then
    echo "compare: ${names[$i]}: not printed by both"
    continue
  fi
  summary() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3g (%.3g-%.3g)", m, v[1], v[NR] }'; }
  printf 'compare: %s: %s; this tree %s, %s %s\n' "${names[$i]}" "$(summary "${ratios[@]}")" \
    "$(summary "${ours_values[@]}")" "${rev:0:12}" "$(summary "${theirs_values[@]}")"
done
