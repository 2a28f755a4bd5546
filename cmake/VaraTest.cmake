# vara_add_test(NAME SOURCES... LIBS lib... [LABELS label...] [LOCKS resource...]
#               [LOCKED filter])
# Builds one GoogleTest binary and registers its tests with CTest. Tests that hold a
# resource of LOCKS never run at the same time as others that hold it; with LOCKED, only
# the tests that the GoogleTest filter selects hold them.
include(GoogleTest)
function(vara_add_test name)
  cmake_parse_arguments(T "" "LOCKED" "SOURCES;LIBS;LABELS;LOCKS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set(props ENVIRONMENT "VARA_BIN_DIR=${CMAKE_BINARY_DIR}/apps")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_LOCKS AND T_LOCKED)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_LOCKED}"
                         PROPERTIES ${props})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_LOCKED}"
                         PROPERTIES ${props} RESOURCE_LOCK "${T_LOCKS}")
    return()
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
