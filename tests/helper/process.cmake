# Programs and child processes, the one-shot call and the stored-password cipher.
add_executable(helper_cipher_probe cipher_probe.cpp)
target_link_libraries(helper_cipher_probe PRIVATE helper)

korvex_test(helper_process_test
  SOURCES process_test.cpp process_streams_test.cpp oneshot_test.cpp cipher_test.cpp run_folder_test.cpp
  DEPS helper)
add_dependencies(helper_process_test helper_cipher_probe)
target_compile_definitions(helper_process_test PRIVATE
  KORVEX_CIPHER_PROBE="$<TARGET_FILE:helper_cipher_probe>")

korvex_test(helper_archive_test SOURCES archive_extract_test.cpp DEPS helper)
