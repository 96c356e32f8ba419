#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then runs each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
# Line tables are all a sanitizer report needs, and full debug information costs about a
# seventh of the compile time. (In a working tree, `cmake --preset asan -DCMAKE_CXX_FLAGS_DEBUG=-g`
# brings it back for a debugger.)
cmake --preset asan -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
./scripts/fuzz.sh
