# Debian package: `cpack -G DEB` in the build directory. It passes Debian's
# own checker, lintian, with the overrides in packaging/debian/lintian-overrides
# only (tests/e2e/deb.test.mjs runs it).
include(GNUInstallDirs)
set(VORN_PACKAGE_MAINTAINER "vorn-node-v2 maintainers <maintainers@vorn-node.example>" CACHE STRING
    "Maintainer field of the Debian package (name <address>)")

set(VORN_DOC share/doc/vorn-node-v2)
set(VORN_GEN ${CMAKE_BINARY_DIR}/packaging)

# The manual page from the program's own usage text, and the changelog, both
# compressed as Debian wants them (gzip -9n: no name, no time stamp).
add_custom_command(
  OUTPUT ${VORN_GEN}/vorn-node-v2.8 ${VORN_GEN}/vorn-node-v2.8.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_GEN}
  COMMAND sh ${CMAKE_SOURCE_DIR}/packaging/debian/manpage.sh $<TARGET_FILE:vorn-node-v2>
          ${CMAKE_SOURCE_DIR}/packaging/debian/vorn-node-v2.8.in ${PROJECT_VERSION} ${VORN_GEN}/vorn-node-v2.8
  COMMAND gzip -9n -c ${VORN_GEN}/vorn-node-v2.8 > ${VORN_GEN}/vorn-node-v2.8.gz
  DEPENDS vorn-node-v2 ${CMAKE_SOURCE_DIR}/packaging/debian/manpage.sh
          ${CMAKE_SOURCE_DIR}/packaging/debian/vorn-node-v2.8.in
  COMMENT "Manual page vorn-node-v2(8)")
add_custom_command(
  OUTPUT ${VORN_GEN}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORN_GEN}
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${VORN_GEN}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(package_docs ALL DEPENDS ${VORN_GEN}/vorn-node-v2.8.gz ${VORN_GEN}/changelog.gz)

if(CMAKE_OBJCOPY)
  add_custom_command(TARGET vorn-node-v2 POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:vorn-node-v2> $<TARGET_FILE:vorn-node-v2>.debug
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.gnu_debuglink
            --add-gnu-debuglink=$<TARGET_FILE:vorn-node-v2>.debug $<TARGET_FILE:vorn-node-v2>
    COMMENT "Debug symbols of vorn-node-v2 in vorn-node-v2.debug")
endif()

# cpack packages what is built; it does not build the tests first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS vorn-node-v2 RUNTIME DESTINATION bin)
install(FILES packaging/debian/vorn-node-v2.service packaging/debian/vorn-node-v2.socket
        DESTINATION /lib/systemd/system)
install(PROGRAMS packaging/debian/vorn-node-v2-generator DESTINATION /lib/systemd/system-generators)
install(FILES packaging/debian/default DESTINATION /etc/default RENAME vorn-node-v2
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES packaging/nginx/vorn-node-v2.conf README.md packaging/debian/copyright
        packaging/monitoring/vorn-node-v2.grafana.json packaging/monitoring/vorn-node-v2.rules.yml
        ${VORN_GEN}/changelog.gz
        DESTINATION ${VORN_DOC})
install(FILES ${VORN_GEN}/vorn-node-v2.8.gz DESTINATION share/man/man8)
install(FILES packaging/debian/lintian-overrides DESTINATION share/lintian/overrides RENAME vorn-node-v2)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-node-v2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "node server: login relay, metered search API and management pages")
set(CPACK_PACKAGE_DESCRIPTION
"One node of a distributed service built around accounts of a mobile-game
companion platform. It keeps an SQLite database of node users and of the
companion accounts they logged in through it, and serves over plain HTTP,
behind a reverse proxy that terminates HTTPS:
 - a login relay to the central server (QR code or phone code);
 - a metered search API: an API token in, one of the caller's accounts
   picked, the call relayed to the power service and counted against a
   per-account hourly quota;
 - management pages and their JSON API, and a passthrough of other API
   calls to the central server.
The package runs it as a sandboxed systemd service behind a socket unit
that stays open across restarts, and ships a Grafana dashboard and
Prometheus alerting rules for its metrics.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, sqlite3")
# The packaged binary is stripped; its debug symbols stay in the build
# directory as vorn-node-v2.debug, which the binary names (.gnu_debuglink;
# the compilers' .comment goes, as Debian's own stripping does):
# copy it to /usr/lib/debug/usr/bin/ to debug a core. (CPack's own -dbgsym
# package lists its file under a wrong path in md5sums and has no copyright.)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
