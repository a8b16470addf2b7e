#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test.
set -eu
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The four deliverable builds, then the sanitizer and fuzzing builds.
presets=(linux64 linux32 win32 win64 sanitize fuzz)

failed=()
passed_tests=0
failed_tests=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for preset in "${presets[@]}"; do
  echo "=== $preset"
  status=0
  if cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j 2; then
    ctest --preset "$preset" 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
  else
    status=1
  fi
  # ctest's summary: "N% tests passed, F tests failed out of T"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$summary" ]; then
    failures=$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$summary" | sed -E 's/.*failed out of ([0-9]+).*/\1/')
    passed_tests=$((passed_tests + total - failures))
    failed_tests=$((failed_tests + failures))
  fi
  : > "$log"
  [ "$status" -eq 0 ] || failed+=("$preset")
done

echo "tests: $passed_tests passed, $failed_tests failed"
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-all: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-all: every preset passed: ${presets[*]}"
