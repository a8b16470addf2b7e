#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test.
set -eu
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The four deliverable builds, then the sanitizer and fuzzing builds.
presets=(linux64 linux32 win32 win64 sanitize fuzz)

failed=()
for preset in "${presets[@]}"; do
  echo "=== $preset"
  if cmake --preset "$preset" >/dev/null &&
     cmake --build --preset "$preset" -j 2 &&
     ctest --preset "$preset"; then
    :
  else
    failed+=("$preset")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "test-all: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-all: every preset passed: ${presets[*]}"
