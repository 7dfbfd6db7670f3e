#!/usr/bin/env bash
# Runs every benchmark and prints its figures. Benchmarks never fail on timing.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELMAR_BUILD_DIR:-build/default}
export PELMAR_SERVER_BIN=$PWD/$build/src/app/pelmar-server
for b in "$build"/bench/bench_*; do
  [[ -x $b ]] || continue
  echo "== $(basename "$b")"
  "$b"
done
shopt -s nullglob
for b in bench/*.bench.mjs; do
  echo "== $b"
  node "$b"
done
