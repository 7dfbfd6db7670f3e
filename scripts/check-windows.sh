#!/usr/bin/env bash
# Compile-checks the Windows translation units of the service layer with the
# mingw-w64 cross compiler: they cannot run here, but they must build.
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=x86_64-w64-mingw32-g++-posix
command -v "$cxx" >/dev/null || { echo "check-windows: $cxx is missing (scripts/setup.sh installs it)" >&2; exit 1; }
# Only the header-only result type comes from the host's headers.
inc=$(mktemp -d)
trap 'rm -rf "$inc"' EXIT
ln -s /usr/include/tl "$inc/tl"
for f in src/platform/service_windows.cpp src/platform/service_log.cpp; do
  "$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror -Isrc -isystem "$inc" -c "$f" -o /dev/null
done
echo "check-windows: ok"
