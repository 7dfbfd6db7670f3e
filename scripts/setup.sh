#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12: the Debian packages
# (through apt-get as root, otherwise through sudo) and the npm packages of
# package-lock.json. Quick and silent when everything is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl libsqlite3-dev sqlite3 libcrypt-dev libcurl4-openssl-dev
  libgumbo-dev libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libgif-dev libexpected-dev
  libsrtp2-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev g++-mingw-w64-x86-64
  chromium chromium-driver opus-tools iproute2 util-linux curl procps nftables
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node.js 20 may come from outside Debian; only install Debian's when there is none.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "setup: installing ${missing[*]}"
    apt_get=(apt-get)
  else
    echo "setup: installing ${missing[*]} through sudo (not running as root)"
    apt_get=(sudo apt-get)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${apt_get[@]}" update -qq
  "${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
fi

# npm packages: reinstall only when the lock file changed since the last install.
stamp=node_modules/.package-lock.json
if [[ ! -f $stamp || package-lock.json -nt $stamp ]]; then
  echo "setup: npm ci"
  npm ci --no-audit --no-fund --loglevel=error
  touch "$stamp"
fi
