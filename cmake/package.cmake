# The Debian package "korvex" (CPack): /usr/bin/korvex with its libraries in
# /usr/lib/korvex, the development link korvex_dev, the systemd unit (written
# at build time from the agent's own unit text) with its hardening drop-in,
# the log rotation, the manual page korvex(1) (written at build time from the
# console command table) and the maintainer scripts of packaging/debian, which
# make the link /usr/local/bin/korvex: a package places no file under
# /usr/local, and so owns no folder there either. packaging/README.md tells why.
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

set(KORVEX_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
install(FILES ${KORVEX_PACKAGING}/hardening.conf DESTINATION /etc/systemd/system/korvex.service.d
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KORVEX_PACKAGING}/korvex.logrotate DESTINATION /etc/logrotate.d RENAME korvex
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The manual page and the package's documents, compressed as Debian wants
# them (gzip -9n: no name or time stamp, so builds are reproducible).
add_executable(korvex_manual_page ${KORVEX_PACKAGING}/manual_page.cpp)
target_link_libraries(korvex_manual_page PRIVATE cli_catalog definitions)
set(KORVEX_DOC_DIR ${CMAKE_BINARY_DIR}/packaging/doc)
configure_file(${KORVEX_PACKAGING}/changelog.in ${KORVEX_DOC_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${KORVEX_DOC_DIR}/korvex.1.gz ${KORVEX_DOC_DIR}/changelog.gz
  COMMAND korvex_manual_page ${KORVEX_DOC_DIR}/korvex.1 ${PROJECT_VERSION}
  COMMAND gzip -9nf ${KORVEX_DOC_DIR}/korvex.1
  COMMAND gzip -9nc ${KORVEX_DOC_DIR}/changelog > ${KORVEX_DOC_DIR}/changelog.gz
  DEPENDS korvex_manual_page ${KORVEX_DOC_DIR}/changelog
  COMMENT "Writing the manual page korvex(1)")
add_custom_target(korvex_docs ALL DEPENDS ${KORVEX_DOC_DIR}/korvex.1.gz ${KORVEX_DOC_DIR}/changelog.gz)
set(doc_mode PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${KORVEX_DOC_DIR}/korvex.1.gz DESTINATION share/man/man1 ${doc_mode})
install(FILES ${KORVEX_DOC_DIR}/changelog.gz ${KORVEX_PACKAGING}/copyright DESTINATION share/doc/korvex ${doc_mode})

# Started under this name the agent runs in development mode; its manual page
# is the agent's.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK korvex ${CMAKE_BINARY_DIR}/packaging/korvex_dev SYMBOLIC)
file(CREATE_LINK korvex.1.gz ${CMAKE_BINARY_DIR}/packaging/korvex_dev.1.gz SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/korvex_dev DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/korvex_dev.1.gz DESTINATION share/man/man1)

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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "database backup agent of the Korvex Cloud service")
set(CPACK_PACKAGE_DESCRIPTION "The agent registers this computer with the Korvex Cloud web service and runs
the backup jobs the service defines: it dumps MySQL, MS SQL Server and
PostgreSQL databases with their own client tools, directly or through an SSH
tunnel, compresses and encrypts the dumps with zip or 7z, uploads them to
folders, FTP, FTPS, SFTP, S3, Azure Blob, Google Drive and OneDrive, removes
backups past their retention, and restores and downloads backups on request.
.
It runs as the systemd service korvex; the same program is a console tool
(korvex --help, korvex(1)).")
# The installed paths are fixed, whatever prefix a build was configured with;
# the absolute paths in /etc go through DESTDIR too.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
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
# Rotates the log (/etc/logrotate.d/korvex); part of every standard system.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KORVEX_PACKAGING}/debian/conffiles ${KORVEX_PACKAGING}/debian/postinst
    ${KORVEX_PACKAGING}/debian/prerm ${KORVEX_PACKAGING}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
