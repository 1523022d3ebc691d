# The shape of the Android NDK's toolchain on the build machine: clang, LLVM's
# libc++/libc++abi as the C++ runtime, and lld.
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)

set(CMAKE_CXX_FLAGS_INIT "-stdlib=libc++")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-stdlib=libc++ -fuse-ld=lld")
endforeach()

# Debian's prebuilt GoogleTest is built against libstdc++.
set(HALVEX_GTEST_FROM_SOURCE ON CACHE BOOL "")
