#!/usr/bin/env bash
# A test build without GoogleTest must fail at configure time, naming the
# package, instead of building nothing and passing: configures a scratch
# build with GoogleTest hidden from CMake.
set -euo pipefail
src=$1
deps=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if cmake -S "$src" -B "$work" -DTOLVAREN_TESTS=ON -DTOLVAREN_DEPS_CACHE="$deps" \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/out.txt" 2>&1; then
  echo "FAIL: configuring the tests without GoogleTest succeeded"
  exit 1
fi
grep -q "libgtest-dev" "$work/out.txt" || { echo "FAIL: the error does not name libgtest-dev"; cat "$work/out.txt"; exit 1; }
# The program alone still configures without it.
cmake -S "$src" -B "$work/plain" -DTOLVAREN_TESTS=OFF -DTOLVAREN_DEPS_CACHE="$deps" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$work/plain.txt" 2>&1 || { echo "FAIL: program-only configure failed"; cat "$work/plain.txt"; exit 1; }
echo "no-gtest configure: ok"
