# Read by CTest after the discovered tests. Until the test binary is built,
# its placeholder carries the labels, so that `ctest -L e2e` fails then
# instead of selecting nothing.
if(halvex_e2e_tests_TESTS)
  foreach(t ${halvex_e2e_tests_TESTS})
    set_tests_properties(${t} PROPERTIES LABELS "jvm;e2e")
  endforeach()
else()
  set_tests_properties(halvex_e2e_tests_NOT_BUILT PROPERTIES LABELS "jvm;e2e")
endif()
