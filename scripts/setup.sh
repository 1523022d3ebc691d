#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config binutils file
  rapidjson-dev libgtest-dev libgmock-dev libbenchmark-dev
  openjdk-17-jdk-headless libokhttp-java libokio-java proguard-cli
  clang lld libclang-rt-14-dev libc++-14-dev libc++abi-14-dev libunwind-14-dev
  g++-aarch64-linux-gnu qemu-user
  espeak-ng sox python3 python3-websockets python3-pocketsphinx pocketsphinx-en-us
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
