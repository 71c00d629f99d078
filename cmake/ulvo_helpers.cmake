# ulvo_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable per module; each test case becomes its own CTest test so that
# `ctest -j` spreads them over the cores.
function(ulvo_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ulvo_test_main ${ARG_LIBS})
  set(extra_props)
  if(ARG_LABELS)
    list(APPEND extra_props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_PROPERTIES)
    list(APPEND extra_props ${ARG_PROPERTIES})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${extra_props})
endfunction()
