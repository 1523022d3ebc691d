# Read by CTest after the discovered tests. Until the test binary is built,
# its placeholder carries the labels, so that `ctest -L e2e` fails then
# instead of selecting nothing.
if(halvex_e2e_tests_TESTS)
  foreach(t ${halvex_e2e_tests_TESTS})
    set_tests_properties(${t} PROPERTIES LABELS "jvm;e2e")
    # Five demo hosts and services at once: room on the machine for them.
    if(t STREQUAL "ShapedLinkTest.FifteenPercentLossFiveSessionsAtOnce")
      set_tests_properties(${t} PROPERTIES PROCESSORS 5)
    endif()
  endforeach()
else()
  set_tests_properties(halvex_e2e_tests_NOT_BUILT PROPERTIES LABELS "jvm;e2e")
endif()
