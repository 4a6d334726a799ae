#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config ca-certificates python3
  libcurl4-openssl-dev libssl-dev zlib1g-dev libre2-dev nlohmann-json3-dev
  libgoogle-perftools-dev libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  tinyproxy dante-server
  # the Debian package and its test: dpkg-shlibdeps, file and readelf for
  # CPack; systemd-analyze and systemd-tmpfiles
  dpkg-dev file binutils systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
