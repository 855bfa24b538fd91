#!/usr/bin/env bash
# Coverage-guided fuzzing with AFL++ (Debian package afl++): runs a fuzz target of
# tests/fuzz for the given time, starting from its corpus, then minimises the old corpus and
# everything new into tests/fuzz/corpus/TARGET again (afl-cmin). Stops with status 1 when the
# run saved a crash or a hang (kept in build-fuzz/afl/TARGET/default/{crashes,hangs}).
#
#   bench/fuzz.sh TARGET SECONDS      # TARGET: a fuzz_*.cpp name, or "all" (one after another)
#
# The targets are built in build-fuzz with AddressSanitizer and UndefinedBehaviorSanitizer,
# the target and the library it tests with GCC's -fsanitize-coverage=trace-pc, linked with
# AFL++'s driver (persistent mode) and tests/fuzz/AflCoverage.cpp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 2 ]; then
  echo "usage: bench/fuzz.sh TARGET|all SECONDS" >&2
  exit 2
fi
seconds=$2
build=${FUZZ_BUILD:-$root/build-fuzz}
if [ "$1" = all ]; then
  targets=$(cd "$root/tests/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//')
else
  targets=$1
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCALLVANE_SANITIZE=ON \
  -DCALLVANE_AFL=ON -DCALLVANE_BENCH=OFF >/dev/null

# AFL++ sets the sanitizer options it needs (abort on the first report, no symbolising).
unset ASAN_OPTIONS UBSAN_OPTIONS
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_QUIET=1

stat() { awk -v key="$1" '$1 == key { print $3 }' "$2"; }

status=0
for target in $targets; do
  cmake --build "$build" -j2 --target "$target" >/dev/null
  binary=$build/tests/fuzz/$target
  corpus=$root/tests/fuzz/corpus/$target
  work=$build/afl/$target
  rm -rf "$work"
  mkdir -p "$work"
  nice afl-fuzz -m none -t 1000 -i "$corpus" -o "$work/out" -V "$seconds" -- "$binary" \
    >"$work/afl-fuzz.log" 2>&1 || { tail -20 "$work/afl-fuzz.log" >&2; status=1; continue; }
  stats=$work/out/default/fuzzer_stats

  # The old corpus and the queue, minimised to the inputs that keep every edge seen. Named
  # seeds keep their names; new inputs are named by their content.
  mkdir -p "$work/all" "$work/min"
  cp "$corpus"/* "$work/all/"
  for file in "$work"/out/default/queue/id:*; do
    [ -f "$file" ] && cp "$file" "$work/all/q-$(sha1sum "$file" | cut -c1-12)"
  done
  nice afl-cmin -m none -t 1000 -i "$work/all" -o "$work/min" -- "$binary" >"$work/afl-cmin.log" 2>&1
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp "$work"/min/* "$corpus/"

  crashes=$(stat saved_crashes "$stats")
  hangs=$(stat saved_hangs "$stats")
  printf '%s: %s s, %s execs (%s/s), edges %s (map %s), corpus %s -> %s files, crashes %s, hangs %s\n' \
    "$target" "$(stat run_time "$stats")" "$(stat execs_done "$stats")" \
    "$(stat execs_per_sec "$stats")" "$(stat edges_found "$stats")" "$(stat bitmap_cvg "$stats")" \
    "$(stat corpus_count "$stats")" "$(ls "$corpus" | wc -l)" "$crashes" "$hangs"
  if [ "${crashes:-0}" != 0 ] || [ "${hangs:-0}" != 0 ]; then
    status=1
  fi
done
exit "$status"
