# The engine suite as objects an engine's test program links (objects, so its
# test registrations are never dropped by the linker). Included by each
# engine's tests; defined once.
if(NOT TARGET korvex_engine_suite)
  add_library(korvex_engine_suite OBJECT ${CMAKE_CURRENT_LIST_DIR}/engine_suite.cpp)
  target_link_libraries(korvex_engine_suite PUBLIC korvex_test_main helper)
endif()
