#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a few seconds (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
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
  echo "fuzzing $t for ${seconds}s"
  "$exe" -max_total_time="$seconds" -print_final_stats=0 "$corpus" ${seeds:+"$seeds"} 2>&1 | tail -n 3
done
