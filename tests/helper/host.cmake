# Host-facing helpers: processes, package and machine queries, service unit,
# release tooling; and the SSH tunnel against the loopback sshd.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
find_package(Threads REQUIRED)

korvex_test(helper_host_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp ${CMAKE_CURRENT_LIST_DIR}/release_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/proc_control_test.cpp ${CMAKE_CURRENT_LIST_DIR}/machine_info_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/service_unit_test.cpp
  DEPS helper PkgConfig::CPP_HTTPLIB PkgConfig::PUGIXML Threads::Threads)
target_include_directories(helper_host_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)

korvex_test(helper_ssh_tunnel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssh_tunnel_test.cpp
  DEPS helper Threads::Threads
  LABELS sshd FIXTURES sshd)
