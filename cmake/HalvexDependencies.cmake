# Dependencies, found the CMake way.

# RapidJSON is header-only; its config sets RAPIDJSON_INCLUDE_DIRS only.
find_package(RapidJSON CONFIG QUIET)
if(NOT RapidJSON_FOUND OR NOT RAPIDJSON_INCLUDE_DIRS)
  # Cross toolchains confine the search to their sysroot; the headers are
  # target-independent, so the build machine's copy serves.
  find_path(RAPIDJSON_INCLUDE_DIRS rapidjson/document.h
    HINTS ${RAPIDJSON_ROOT} ENV RAPIDJSON_ROOT PATHS /usr/include /usr/local/include
    NO_CMAKE_FIND_ROOT_PATH)
endif()
if(NOT RAPIDJSON_INCLUDE_DIRS)
  message(FATAL_ERROR "RapidJSON not found (Debian: rapidjson-dev)")
endif()

# JNI: the NDK sysroot has jni.h; elsewhere a JDK's. JAVA_HOME (a CMake or an
# environment variable) names the JDK; without it, the JDK of the javac on
# PATH is the hint, since a Debian JDK lies behind an alternatives link that
# the JDK modules do not follow.
if(ANDROID)
  set(HALVEX_JNI_INCLUDE_DIRS "")
else()
  if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
    find_program(HALVEX_JAVAC javac NO_CMAKE_FIND_ROOT_PATH)
    if(HALVEX_JAVAC)
      file(REAL_PATH ${HALVEX_JAVAC} _halvex_javac)
      get_filename_component(_halvex_jdk_bin ${_halvex_javac} DIRECTORY)
      get_filename_component(JAVA_HOME ${_halvex_jdk_bin} DIRECTORY)
    endif()
  endif()
  if(HALVEX_WITH_JVM)
    # The VM only: AWT's libjawt is not in the headless JDK that set-up installs.
    find_package(JNI REQUIRED COMPONENTS JVM)
    find_package(Java 17 REQUIRED COMPONENTS Development)
    include(UseJava)
    # The reference Java layer's WebSocket client (Debian: libokhttp-java,
    # libokio-java), and the shrinker its rules are tested with (proguard-cli).
    find_jar(HALVEX_OKHTTP_JAR NAMES okhttp PATHS /usr/share/java)
    find_jar(HALVEX_OKIO_JAR NAMES okio PATHS /usr/share/java)
    if(NOT HALVEX_OKHTTP_JAR OR NOT HALVEX_OKIO_JAR)
      message(FATAL_ERROR "OkHttp 3 or Okio not found in /usr/share/java "
        "(Debian: libokhttp-java libokio-java; scripts/setup.sh installs them)")
    endif()
    # org.json as Android has it built in (Debian: libandroid-json-java, the
    # platform's own implementation): on the desktop class path, never in an
    # app's jar.
    find_jar(HALVEX_ORG_JSON_JAR NAMES com.android.json PATHS /usr/share/java)
    if(NOT HALVEX_ORG_JSON_JAR)
      message(FATAL_ERROR "org.json not found in /usr/share/java "
        "(Debian: libandroid-json-java; scripts/setup.sh installs it)")
    endif()
  else()
    # Headers only; they are the same for every Linux target.
    find_path(HALVEX_JNI_H jni.h HINTS ${JAVA_HOME} ENV JAVA_HOME
      PATH_SUFFIXES include NO_CMAKE_FIND_ROOT_PATH)
    find_path(HALVEX_JNI_MD_H jni_md.h HINTS ${JAVA_HOME} ENV JAVA_HOME
      PATH_SUFFIXES include/linux NO_CMAKE_FIND_ROOT_PATH)
    if(NOT HALVEX_JNI_H OR NOT HALVEX_JNI_MD_H)
      message(FATAL_ERROR "jni.h not found: set JAVA_HOME to a JDK")
    endif()
    set(JNI_INCLUDE_DIRS ${HALVEX_JNI_H} ${HALVEX_JNI_MD_H})
  endif()
  set(HALVEX_JNI_INCLUDE_DIRS ${JNI_INCLUDE_DIRS})
endif()
