#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   ./scripts/fuzz.sh            a fixed number of runs with a fixed seed, at most a minute each (CI)
#   ./scripts/fuzz.sh SECONDS    explores for that long with a random seed
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
  limit=(-max_total_time="$1")
else
  # A target whose runs are slow (a whole multiplexer session per input) stops at the time cap.
  limit=(-runs="${FUZZ_RUNS:-20000}" -seed=1 -max_total_time="${FUZZ_MAX_SECONDS:-60}")
fi
cmake --preset fuzz >/dev/null
targets=$(cmake --build --preset fuzz --target help | sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p')
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build --preset fuzz -j "$(nproc)" --target $targets
# The last coverage figure ("cov: N") libFuzzer printed.
coverage() { sed -n 's/.* cov: \([0-9][0-9]*\) .*/\1/p' | tail -n 1; }
empty=$(mktemp -d)
trap 'rm -rf "$empty"' EXIT
flat=()
for t in $targets; do
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=$(find . -path ./build -prune -o -type d -path "*/testdata/$t" -print | head -n 1)
  echo "fuzzing $t (${limit[*]})"
  # What the empty input alone reaches: a target whose fuzzing reaches no further refuses
  # every input before its code runs.
  base=$("$exe" -runs=0 "$empty" 2>&1 | coverage)
  out=$("$exe" "${limit[@]}" -print_final_stats=0 "$corpus" ${seeds:+"$seeds"} 2>&1) || {
    echo "$out" | tail -n 40
    exit 1
  }
  echo "$out" | tail -n 2
  final=$(echo "$out" | coverage)
  echo "coverage of $t: ${base:-?} edges from the empty input, ${final:-?} after fuzzing"
  if [ -z "$final" ] || [ -z "$base" ] || [ "$final" -le "$base" ]; then flat+=("$t"); fi
done
if [ ${#flat[@]} -gt 0 ]; then
  echo "coverage stayed flat: ${flat[*]}"
  exit 1
fi
