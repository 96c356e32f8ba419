#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one.
#   ./scripts/fuzz.sh            a fixed, repeatable number of runs with a fixed seed (CI)
#   ./scripts/fuzz.sh SECONDS    explores for that long with a random seed
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -ge 1 ]; then
  limit=(-max_total_time="$1")
else
  limit=(-runs="${FUZZ_RUNS:-20000}" -seed=1)
fi
cmake --preset fuzz >/dev/null
targets=$(cmake --build --preset fuzz --target help | sed -n 's/^\([a-z0-9_]*_fuzz\): .*/\1/p')
if [ -z "$targets" ]; then
  echo "no fuzz targets"
  exit 0
fi
cmake --build --preset fuzz -j "$(nproc)" --target $targets
for t in $targets; do
  exe=$(find build/fuzz -type f -name "$t" -perm -u+x | head -n 1)
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  seeds=$(find . -path ./build -prune -o -type d -path "*/testdata/$t" -print | head -n 1)
  echo "fuzzing $t (${limit[*]})"
  "$exe" "${limit[@]}" -print_final_stats=0 "$corpus" ${seeds:+"$seeds"} 2>&1 | tail -n 2
done
