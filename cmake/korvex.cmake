# korvex_library(<name> SOURCES <files...> DEPS <targets...>)
# One shared library per deliverable; headers are included as "<module>/<file>.h"
# relative to src/. Linked with -z defs: a symbol that no library in DEPS (or
# the C/C++ runtime) defines fails the link, so a module cannot lean on a
# library it does not name.
function(korvex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  target_link_options(${name} PRIVATE "LINKER:-z,defs")
  install(TARGETS ${name} LIBRARY DESTINATION ${KORVEX_LIBDIR})
endfunction()

# korvex_test(<name> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>]
#             [FIXTURES <fixtures...>] [TIMEOUT <seconds>])
# A GoogleTest executable whose cases CTest runs one by one. LABELS must hold
# "unit" for tests that need no service, else the names of the services used;
# FIXTURES names the CTest fixtures (tests/services) that start those services.
function(korvex_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE korvex_test_main ${A_DEPS})
  set(props LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "KORVEX_SERVICES_ENV=${KORVEX_SERVICES_ENV}")
  if(A_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${A_FIXTURES}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()
