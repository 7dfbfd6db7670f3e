#!/usr/bin/env bash
# Runs the test suites against an existing build: C++ unit tests through CTest,
# then the Node integration tests and the browser end-to-end tests, which start
# the real server themselves. `test.sh unit` runs only the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELMAR_BUILD_DIR:-build/default}
export PELMAR_SERVER_BIN=$PWD/$build/src/app/pelmar-server
what=${1:-all}

echo "== Windows service layer (cross-compiled)"
scripts/check-windows.sh

echo "== unit tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
[[ $what == unit ]] && exit 0

shopt -s nullglob
web=(tests/web/*.test.mjs)
if ((${#web[@]})); then
  echo "== browser client unit tests"
  node --test "${web[@]}"
fi
integration=(tests/integration/*.test.mjs)
if ((${#integration[@]})); then
  echo "== integration tests"
  node --test --test-concurrency=2 "${integration[@]}"
fi
e2e=(tests/e2e/*.test.mjs)
if ((${#e2e[@]})); then
  echo "== end-to-end tests"
  node --test --test-concurrency=1 "${e2e[@]}"
fi
