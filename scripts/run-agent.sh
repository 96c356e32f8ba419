#!/usr/bin/env bash
# The main job: installs what is needed, builds every program and runs it.
# Until the agent can run end to end against the local test gateway, this prints the
# version output of each program that exists.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
found=0
for prog in corvaned corvaneh corvane corvane-diag; do
  exe=$(find build/release -type f -name "$prog" -perm -u+x 2>/dev/null | head -n 1)
  if [ -n "$exe" ]; then
    found=1
    echo "== $prog"
    "$exe" version || "$exe" --version
  fi
done
[ "$found" = 1 ] || echo "no program is built yet"
