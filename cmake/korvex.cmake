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
  # clang links the sanitizers' runtime into the programs only, which the
  # libraries' references reach at load time: no -z defs in the fuzz build.
  if(NOT KORVEX_FUZZ)
    target_link_options(${name} PRIVATE "LINKER:-z,defs")
  endif()
  # Installed side by side: each library finds the others in its own folder.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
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
  list(GET A_LABELS 0 first_label)
  set(props LABELS "${first_label}" TIMEOUT ${A_TIMEOUT}
      ENVIRONMENT "KORVEX_SERVICES_ENV=${KORVEX_SERVICES_ENV}")
  if(A_FIXTURES)
    list(GET A_FIXTURES 0 first_fixture)
    list(APPEND props FIXTURES_REQUIRED "${first_fixture}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
  # Discovery flattens list values, so further labels or fixtures are set on
  # the discovered tests by a script CTest reads after the discovery's own.
  list(LENGTH A_LABELS label_count)
  list(LENGTH A_FIXTURES fixture_count)
  if(label_count GREATER 1 OR fixture_count GREATER 1)
    set(lists ${CMAKE_CURRENT_BINARY_DIR}/${name}_lists.cmake)
    file(WRITE ${lists} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES "
                        "LABELS \"${A_LABELS}\" FIXTURES_REQUIRED \"${A_FIXTURES}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lists})
  endif()
endfunction()
