# Sanitizer builds: everything compiled here (the library, the stand-in host,
# the tests) is instrumented, so the runtime sees every access it could.
# No report is recoverable: the first one ends the process with an error.
set(HALVEX_SANITIZE "" CACHE STRING
    "Sanitizers to build with, as for -fsanitize= (address,undefined or thread); empty: none")
option(HALVEX_BUILD_FUZZERS "Build the libFuzzer targets (clang only)" OFF)

if(HALVEX_SANITIZE)
  add_compile_options(-fsanitize=${HALVEX_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${HALVEX_SANITIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/sanitizer_ignorelist.txt)
  endif()
endif()

if(HALVEX_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HALVEX_BUILD_FUZZERS needs clang (libFuzzer)")
  endif()
  # Coverage feedback for the fuzzers from the library's own code too.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
