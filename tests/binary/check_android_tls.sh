#!/usr/bin/env bash
# Compiles the library's sources with clang for Android arm64 below API 29,
# where every access to a thread_local becomes a call of the emulated-TLS
# runtime, which allocates on a thread's first use, and fails if an object
# refers to it. The NDK is not here: the C++ headers are LLVM's libc++, the
# C headers the arm64 glibc ones in place of bionic's, jni.h Android's own.
# Objects are compiled, not linked.
#
#   check_android_tls.sh CLANG++ JNI_INCLUDE_DIR INCLUDE_DIR... -- SOURCE...
set -euo pipefail

cxx=${1:?usage: check_android_tls.sh CLANG++ JNI_INCLUDE_DIR INCLUDE_DIR... -- SOURCE...}
shift
includes=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  includes+=(-isystem "$1")
  shift
done
shift
target=aarch64-linux-android24
libcxx=$("$cxx" -print-resource-dir)/../../../include/c++/v1
c_headers=/usr/aarch64-linux-gnu/include
nm=$(dirname "$(readlink -f "$(command -v "$cxx")")")/llvm-nm
[ -x "$nm" ] || nm=llvm-nm
for dir in "$libcxx" "$c_headers"; do
  [ -d "$dir" ] || { echo "FAIL: no headers at $dir (scripts/setup.sh installs them)"; exit 1; }
done
flags=(--target=$target -std=c++17 -O2 -fPIC -nostdinc++ -isystem "$libcxx" -isystem "$c_headers"
  "${includes[@]}" -DHALVEX_ASR_HOST='"asr.invalid"' -DHALVEX_EVAL_HOST='"eval.invalid"')
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The check means something only if this compiler emulates TLS here.
printf 'thread_local int n;\nint f() { return ++n; }\n' >"$out/probe.cpp"
"$cxx" "${flags[@]}" -c "$out/probe.cpp" -o "$out/probe.o"
"$nm" "$out/probe.o" | grep -q __emutls_get_address ||
  { echo "FAIL: $cxx does not emulate TLS for $target; the check would see nothing"; exit 1; }

failures=0
for src in "$@"; do
  obj=$out/$(basename "$src").o
  "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  if refs=$("$nm" "$obj" | grep __emutls); then
    echo "FAIL: $src uses emulated TLS on $target:"
    echo "$refs"
    failures=$((failures + 1))
  fi
done
((failures == 0)) && echo "OK: $# sources, no emulated TLS on $target"
((failures == 0))
