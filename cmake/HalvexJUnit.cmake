# JUnit 4 test classes of the Java layer (Debian: junit4, with its hamcrest),
# one ctest entry per class, named java.<Class>, so that `ctest -R` runs one
# class alone. Each entry runs the class in a VM of its own.
#
#   halvex_junit_tests(JAR <add_jar target> CLASSES <fully qualified> ...
#                      [CLASS_PATH <extra entries>...] [JVM_ARGS <arguments>...]
#                      [LABELS <labels>...] [TIMEOUT <seconds>])
find_jar(HALVEX_JUNIT_JAR NAMES junit4 PATHS /usr/share/java)
find_jar(HALVEX_HAMCREST_JAR NAMES hamcrest-core hamcrest PATHS /usr/share/java)
if(NOT HALVEX_JUNIT_JAR OR NOT HALVEX_HAMCREST_JAR)
  message(FATAL_ERROR "JUnit 4 or hamcrest not found in /usr/share/java "
    "(Debian: junit4; scripts/setup.sh installs it)")
endif()
set(HALVEX_JUNIT_CLASS_PATH "${HALVEX_JUNIT_JAR}:${HALVEX_HAMCREST_JAR}")

function(halvex_junit_tests)
  cmake_parse_arguments(ARG "" "JAR;TIMEOUT" "CLASSES;CLASS_PATH;JVM_ARGS;LABELS" ${ARGN})
  get_target_property(_jar ${ARG_JAR} JAR_FILE)
  set(_cp "${_jar}")
  foreach(_entry ${ARG_CLASS_PATH})
    string(APPEND _cp ":${_entry}")
  endforeach()
  string(APPEND _cp ":${HALVEX_JUNIT_CLASS_PATH}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  foreach(_class ${ARG_CLASSES})
    string(REGEX REPLACE "^.*\\." "" _name ${_class})
    add_test(NAME java.${_name}
      COMMAND ${Java_JAVA_EXECUTABLE} ${ARG_JVM_ARGS} -cp ${_cp} org.junit.runner.JUnitCore ${_class})
    set_tests_properties(java.${_name} PROPERTIES LABELS "jvm;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()
