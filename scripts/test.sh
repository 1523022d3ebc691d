#!/usr/bin/env bash
# The test command: installs what is missing, then runs every CI stage in turn
# (see docs/testing.md). The first failing stage
# stops the run; the time of each stage is printed as it ends and at the end.
#
#   scripts/test.sh                 all stages
#   scripts/test.sh release tsan    only the stages named
#   FUZZ_SECONDS=600 scripts/test.sh fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

jobs=${JOBS:-$(nproc)}  # other work on the machine may ask for fewer
fuzz_seconds=${FUZZ_SECONDS:-60}
all_stages=(release host-sdk makefiles android-jni asan-ubsan tsan libcxx aarch64 fuzz soak)
stages=("$@")
((${#stages[@]})) || stages=("${all_stages[@]}")

# Every sanitizer report ends the test with an error.
common_asan="halt_on_error=1:abort_on_error=0:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
# HotSpot touches guard pages and polls safepoints through SIGSEGV, so ASan
# must leave that signal to it; the VM's own allocations live until exit and
# are not leaks of ours.
jvm_asan="$common_asan:detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"

configure() {  # build-dir, cmake arguments...
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -Wno-dev "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
}

run_ctest() {  # build-dir, ctest arguments...
  local dir=$1
  shift
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" "$@"
}

stage_release() {
  configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build build/release -j "$jobs"
  run_ctest build/release -LE soak
}

# The library as built to ship, against a host SDK library given from outside
# (here a copy of the stand-in without a SONAME, the hard case): it must need
# the host library by name and carry no search path of this machine.
stage_host-sdk() {
  local dir=build/host-sdk
  mkdir -p "$dir/sdk"
  c++ -std=c++17 -shared -fPIC -I. -o "$dir/sdk/libzorvan-rtc-sdk-jni.so" \
    tools/standin_host/standin_host.cpp
  configure "$dir/lib" -DCMAKE_BUILD_TYPE=Release -DHALVEX_BUILD_TESTS=OFF \
    -DHALVEX_BUILD_BENCHMARKS=OFF -DHALVEX_WITH_JVM=OFF \
    -DHALVEX_HOST_SDK_LIBRARY="$root/$dir/sdk/libzorvan-rtc-sdk-jni.so"
  cmake --build "$dir/lib" -j "$jobs"
  local lib=$dir/lib/libZorvanHalvexExtension.so
  bash tests/binary/check_library.sh "$lib"
  if readelf -W -d "$lib" | grep -E '\((RUNPATH|RPATH)\)'; then
    echo "FAIL: $lib carries a search path of the build machine"
    return 1
  fi
}

# A contributor's first build, as the README gives it: CMake's default
# generator (Unix Makefiles, not the Ninja of the other stages), no build type,
# an empty build folder, every test. Makefiles make no folder for a custom
# command's output, where Ninja does.
stage_makefiles() {
  local dir=build/makefiles
  rm -rf "$dir"
  mkdir -p "$dir"
  # A CMAKE_GENERATOR in the environment would choose for the default.
  env -u CMAKE_GENERATOR cmake -S . -B "$dir" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  grep -qx 'CMAKE_GENERATOR:INTERNAL=Unix Makefiles' "$dir/CMakeCache.txt" ||
    { echo "FAIL: the default generator here is not Unix Makefiles"; return 1; }
  cmake --build "$dir" -j "$jobs"
  run_ctest "$dir"
}

# The library's own sources against Android's jni.h (Debian:
# android-libnativehelper-dev) in place of the JDK's, with the NDK's compiler
# and C++ runtime (clang, libc++) and our warnings as errors: a JNI declaration
# the NDK would refuse fails here. Bionic, the NDK's sysroot and toolchain
# file are not here; only an NDK build checks those.
stage_android-jni() {
  local dir=build/android-jni
  local android_jni=/usr/include/android/nativehelper
  configure "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/clang-libcxx.cmake" \
    -DHALVEX_BUILD_TESTS=OFF -DHALVEX_WITH_JVM=OFF -DHALVEX_BUILD_BENCHMARKS=OFF \
    -DHALVEX_JNI_INCLUDE_DIR="$android_jni"
  cmake --build "$dir" -j "$jobs"
  # The headers each object was compiled with, as the compiler reported them:
  # Android's jni.h, and no other.
  local headers
  headers=$(ninja -C "$dir" -t deps | sed -n 's/^ *//; /\/jni\(_md\)\?\.h$/p' | sort -u)
  if [ "$headers" != "$android_jni/jni.h" ]; then
    printf 'FAIL: the library was compiled against these JNI headers:\n%s\n' "${headers:-(none)}"
    return 1
  fi
}

stage_asan-ubsan() {
  # The standard library's own bounds checks come along.
  configure build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-D_GLIBCXX_ASSERTIONS \
    -DHALVEX_SANITIZE=address,undefined -DHALVEX_BUILD_BENCHMARKS=OFF
  cmake --build build/asan -j "$jobs"
  ASAN_OPTIONS="$common_asan:detect_leaks=1" run_ctest build/asan -LE jvm
  # Tests that run a JVM as their process (java loading the library) need the
  # runtime loaded before everything else; preloading it is harmless for the
  # test binaries that create a VM, as they are linked with it first anyway.
  LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS="$jvm_asan" \
    run_ctest build/asan -L jvm
}

stage_tsan() {
  configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVEX_SANITIZE=thread -DHALVEX_WITH_JVM=OFF -DHALVEX_BUILD_BENCHMARKS=OFF
  cmake --build build/tsan -j "$jobs"
  run_ctest build/tsan -LE jvm
}

stage_libcxx() {
  configure build/libcxx -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/clang-libcxx.cmake" \
    -DHALVEX_WITH_JVM=OFF -DHALVEX_BUILD_BENCHMARKS=OFF
  cmake --build build/libcxx -j "$jobs"
  run_ctest build/libcxx -LE jvm
}

stage_aarch64() {
  configure build/aarch64 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
    -DHALVEX_BUILD_BENCHMARKS=OFF
  cmake --build build/aarch64 -j "$jobs"
  run_ctest build/aarch64 -LE jvm
}

stage_fuzz() {
  configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DHALVEX_SANITIZE=address,undefined -DHALVEX_BUILD_FUZZERS=ON \
    -DHALVEX_WITH_JVM=OFF -DHALVEX_BUILD_BENCHMARKS=OFF
  cmake --build build/fuzz -j "$jobs" --target halvex_fuzzers
  ASAN_OPTIONS="$common_asan:detect_leaks=1" \
    bash fuzz/run.sh build/fuzz "$fuzz_seconds"
}

stage_soak() {
  [ -f build/release/CMakeCache.txt ] || stage_release
  run_ctest build/release -L soak
}

timings=()
report() {
  local rc=$?
  ((${#timings[@]})) && printf '%s\n' "== stage times:" "${timings[@]}"
  ((rc == 0)) || echo "== FAILED (exit $rc)"
}
trap report EXIT

for s in "${stages[@]}"; do
  declare -F "stage_$s" >/dev/null || { echo "unknown stage: $s" >&2; exit 2; }
  echo "== stage $s"
  start=$SECONDS
  "stage_$s"
  timings+=("$(printf '  %-11s %4d s' "$s" $((SECONDS - start)))")
  echo "== stage $s passed in $((SECONDS - start)) s"
done
