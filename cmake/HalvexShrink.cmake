# Shrinks, optimises and obfuscates jars with Debian's ProGuard, as an app's
# release build does, to test the layer's shipped rules.
find_program(HALVEX_PROGUARD proguard)
if(NOT HALVEX_PROGUARD)
  message(FATAL_ERROR "proguard not found (Debian: proguard-cli; scripts/setup.sh installs it)")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The platform the shrunk code runs on: the Java 8 API, as javac --release 8
# sees it (ProGuard 6 reads no class files newer than Java 13, which rules
# out the JDK's own modules).
get_filename_component(_jdk_bin ${Java_JAVAC_EXECUTABLE} DIRECTORY)
get_filename_component(_jdk ${_jdk_bin} DIRECTORY)
set(HALVEX_JAVA8_PLATFORM_JAR ${PROJECT_BINARY_DIR}/java8-platform.jar)
if(NOT TARGET halvex_java8_platform)
  add_custom_command(OUTPUT ${HALVEX_JAVA8_PLATFORM_JAR}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/java8_platform_jar.py
      ${_jdk}/lib/ct.sym ${HALVEX_JAVA8_PLATFORM_JAR}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/java8_platform_jar.py ${_jdk}/lib/ct.sym
    COMMENT "The Java 8 platform API for the shrinker"
    VERBATIM)
  add_custom_target(halvex_java8_platform DEPENDS ${HALVEX_JAVA8_PLATFORM_JAR})
endif()

# halvex_shrink_jar(<target> OUTPUT <jar> CONFIG <app rules>... INJARS <jar>...
#                   [LIBRARYJARS <jar>...] DEPENDS <target>...)
# LIBRARYJARS: what the platform provides beside the Java API (kept out).
function(halvex_shrink_jar target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT" "CONFIG;INJARS;LIBRARYJARS;DEPENDS")
  set(args)
  foreach(cfg ${arg_CONFIG})
    list(APPEND args "@${cfg}")
  endforeach()
  set(filter "")
  foreach(jar ${arg_INJARS})
    list(APPEND args -injars ${jar}${filter})
    set(filter "(!META-INF/MANIFEST.MF)")  # one manifest in the output
  endforeach()
  list(APPEND args -libraryjars ${HALVEX_JAVA8_PLATFORM_JAR})
  foreach(jar ${arg_LIBRARYJARS})
    list(APPEND args -libraryjars ${jar})
  endforeach()
  add_custom_command(OUTPUT ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${arg_OUTPUT}
    COMMAND ${HALVEX_PROGUARD} ${args} -outjars ${arg_OUTPUT} -printmapping ${arg_OUTPUT}.map
    DEPENDS ${arg_CONFIG} ${arg_INJARS} ${arg_LIBRARYJARS} ${arg_DEPENDS} ${HALVEX_JAVA8_PLATFORM_JAR}
    COMMENT "Shrinking ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${arg_OUTPUT})
  add_dependencies(${target} halvex_java8_platform ${arg_DEPENDS})
endfunction()
