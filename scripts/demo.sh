#!/usr/bin/env bash
# Builds bytepatch and runs it on a scratch copy of the sample file, so that
# the repository's own copy stays as it is and this can be run again.
set -eu
cd "$(dirname "$0")/.."
top=$PWD

cmake -S . -B build/demo -DCMAKE_BUILD_TYPE=Release -DBYTEPATCH_TESTS=OFF -DBYTEPATCH_BENCHMARKS=OFF >/dev/null
cmake --build build/demo -j 2 --target bytepatch >/dev/null

scratch=$(mktemp -d)
cp -p samples/sample.bin "$scratch/"
echo "== sample.bin before"
od -A x -t x1z "$scratch/sample.bin"
echo "== bytepatch sample.bin"
code=0
(cd "$scratch" && "$top/build/demo/bytepatch" sample.bin </dev/null) || code=$?
echo "== sample.bin after (exit code $code)"
od -A x -t x1z "$scratch/sample.bin"
echo "== the files are in $scratch"
ls -l --time-style=full-iso "$scratch"
exit "$code"
