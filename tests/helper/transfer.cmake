# The transfer layer against loopback HTTP(S) servers run inside the test.
if(NOT TARGET PkgConfig::CPP_HTTPLIB)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
find_package(Threads REQUIRED)

korvex_test(helper_transfer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_test.cpp
  DEPS helper PkgConfig::CPP_HTTPLIB Threads::Threads)

korvex_test(helper_transfer_ftp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_ftp_test.cpp
  DEPS helper
  LABELS ftp FIXTURES ftp)
target_include_directories(helper_transfer_ftp_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)

korvex_test(helper_transfer_sftp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_sftp_test.cpp
  DEPS helper
  LABELS sshd FIXTURES sshd)
target_include_directories(helper_transfer_sftp_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
