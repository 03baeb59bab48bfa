# The Debian package "korvex" (CPack): /usr/local/bin/korvex with its
# libraries, the development link korvex_dev, and the systemd unit, written at
# build time from the agent's own unit text.
#   cpack --config <build>/CPackConfig.cmake -B <folder>
# makes <folder>/${KORVEX_DEB_FILE}.

add_executable(korvex_unit_file ${PROJECT_SOURCE_DIR}/packaging/unit_file.cpp)
target_link_libraries(korvex_unit_file PRIVATE helper definitions)
set(KORVEX_UNIT_FILE ${CMAKE_BINARY_DIR}/packaging/korvex.service)
add_custom_command(OUTPUT ${KORVEX_UNIT_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND korvex_unit_file ${KORVEX_UNIT_FILE}
  DEPENDS korvex_unit_file
  COMMENT "Writing the systemd unit korvex.service")
add_custom_target(korvex_unit ALL DEPENDS ${KORVEX_UNIT_FILE})
install(FILES ${KORVEX_UNIT_FILE} DESTINATION /etc/systemd/system PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Started under this name the agent runs in development mode.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK korvex ${CMAKE_BINARY_DIR}/packaging/korvex_dev SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/korvex_dev DESTINATION ${CMAKE_INSTALL_BINDIR})

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KORVEX_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE arch_rc)
if(NOT arch_rc EQUAL 0 OR NOT KORVEX_DEB_ARCH)
  set(KORVEX_DEB_ARCH amd64)
endif()
set(KORVEX_DEB_FILE korvex_${PROJECT_VERSION}_${KORVEX_DEB_ARCH}.deb)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvex Support <support@korvex.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvex agent: database backups run for Korvex Cloud")
# The installed command is fixed (/usr/local/bin/korvex), whatever prefix a
# build was configured with; the unit's absolute path goes through DESTDIR too.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME ${KORVEX_DEB_FILE})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KORVEX_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
# The libraries' own packages from dpkg-shlibdeps, the agent's libraries found
# in the package's staging tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the agent runs: archivers, pgrep, setfacl, groupadd/usermod for
# the container's docker group, the CA store for https. The database clients
# are needed only for the engines a machine backs up.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "p7zip-full, zip, unzip, procps, acl, passwd, ca-certificates")
# libcurl and libssh are opened at run time, out of dpkg-shlibdeps' sight: the
# packages of their sonames (libcurl.so.4, libssh.so.4), at the versions built against.
string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libcurl4 (>= ${CURL_VERSION_STRING}), libssh-4 (>= ${LIBSSH_VERSION})")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-client, postgresql-client")
include(CPack)
