#!/usr/bin/env bash
# Installs what is missing, builds every target and runs every test.
set -eu
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The four deliverable builds, then the sanitizer and fuzzing builds.
presets=(linux64 linux32 win32 win64 sanitize fuzz)

failed=()
passed_tests=0
skipped_tests=0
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
  # ctest's summary: "N% tests passed, F tests failed out of T", where T
  # counts the skipped tests too, which it lists as "  N - name (Skipped)".
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$summary" ]; then
    failures=$(echo "$summary" | sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    total=$(echo "$summary" | sed -E 's/.*failed out of ([0-9]+).*/\1/')
    skips=$(grep -cE '^\s+[0-9]+ - .* \(Skipped\)$' "$log" || true)
    passed_tests=$((passed_tests + total - failures - skips))
    skipped_tests=$((skipped_tests + skips))
    failed_tests=$((failed_tests + failures))
  fi
  : > "$log"
  [ "$status" -eq 0 ] || failed+=("$preset")
done

echo "tests: $passed_tests passed, $skipped_tests skipped, $failed_tests failed"
# The win32 tests run only where the kernel starts 32-bit x86 programs; the
# probe that decides keeps its reason beside the build.
verdict=$(head -n 1 build/win32/i386-probe.txt 2>/dev/null || true)
if [[ " ${failed[*]-} " != *" win32 "* && "$verdict" == "no: "* ]]; then
  echo "test-all: win32: the 32-bit Windows program was built and its imports checked, but not run: ${verdict#no: }"
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "test-all: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test-all: every preset passed: ${presets[*]}"
