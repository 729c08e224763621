#!/usr/bin/env bash
# Installs every Debian 12 package Kova needs to build, run and test. Safe to run again.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build ccache pkg-config git lld
  clang-16 libclang-rt-16-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libmongoc-dev libbson-dev
  libcurl4-openssl-dev libssl-dev openssl libcrypt-dev uuid-dev zlib1g-dev
  libspdlog-dev libfmt-dev
  libxlsxwriter-dev libminizip-dev libexpat1-dev libstb-dev
  libvips-dev libvips-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest python3-requests python3-websocket python3-pymongo
  nginx-light wrk
  nodejs chromium chromium-driver python3-selenium
  libldns-dev iproute2 libyaml-cpp-dev
  clang-tidy-16 clang-format
)
# npm comes with some nodejs builds (NodeSource's); Debian's nodejs needs its own npm package.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
