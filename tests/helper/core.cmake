# Logger and wrappers, dynamic settings, paths, application directory, files
# and sizes, times, small conversions and libraries opened at run time.
korvex_test(helper_core_test
  SOURCES logger_test.cpp dynamic_settings_test.cpp paths_test.cpp app_dir_test.cpp
          files_test.cpp times_test.cpp utf8_test.cpp received_xml_test.cpp shared_library_test.cpp
  DEPS helper)
