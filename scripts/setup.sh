#!/usr/bin/env bash
# Installs the Debian packages a command needs; safe to run again, it installs
# only what is missing.
#
#   scripts/setup.sh demo    what ./scripts/demo.sh needs
#   scripts/setup.sh         everything: the tests, every CI stage, the benchmarks
set -euo pipefail

# The demo's build configures the tests beside the tools, so it needs
# GoogleTest, ProGuard and readelf (binutils) too; it leaves out the
# benchmarks.
demo_packages=(
  build-essential binutils cmake ninja-build rapidjson-dev libgtest-dev
  openjdk-17-jdk-headless libokhttp-java libokio-java libandroid-json-java proguard-cli junit4
  espeak-ng sox python3 python3-websockets python3-pocketsphinx pocketsphinx-en-us
  openssl
)
# The rest of CI: the benchmarks, the libc++ and fuzzing builds with clang, the
# 64-bit ARM build and its emulator.
test_packages=(
  pkg-config file libgmock-dev libbenchmark-dev
  clang lld libclang-rt-14-dev libc++-14-dev libc++abi-14-dev libunwind-14-dev
  g++-aarch64-linux-gnu qemu-user
  android-libnativehelper-dev  # Android's jni.h
  iproute2 nftables vde2  # the shaped links of the end-to-end tests (network namespaces)
)

case ${1:-all} in
  demo) packages=("${demo_packages[@]}") for_what="the demo needs" ;;
  all) packages=("${demo_packages[@]}" "${test_packages[@]}") for_what="the build and the tests need" ;;
  *) echo "usage: setup.sh [demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "== setup: the Debian packages $for_what are installed"
  exit 0
fi

echo "== setup: installing the Debian packages $for_what: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
log=$(mktemp /tmp/halvex-setup.XXXXXX.log)
start=$SECONDS
{
  "${sudo[@]}" apt-get update &&
    # Slim images drop the man directories, where the JDK's alternatives link.
    "${sudo[@]}" mkdir -p /usr/share/man/man1 &&
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y --no-install-recommends "${missing[@]}"
} >"$log" 2>&1 || {
  tail -n 30 "$log"
  echo "== setup: apt-get failed; its whole output is in $log" >&2
  exit 1
}
echo "== setup: installed in $((SECONDS - start)) s ($(grep -c '^Setting up ' "$log") packages with their dependencies)"
rm -f "$log"
