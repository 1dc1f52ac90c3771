# What an install puts where (CMAKE_INSTALL_PREFIX, DESTDIR), and the
# Debian package of it (cpack -G DEB in the build tree).
include(GNUInstallDirs)

set(ZARN_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${PROJECT_SOURCE_DIR}/dist/systemd/zarndrv@.service.in
               ${PROJECT_BINARY_DIR}/dist/zarndrv@.service @ONLY)

install(TARGETS zarndrv zarn-dde zarnsim zarn-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The windows' module, where the driver looks for it: bin/../lib/zarndrv/.
install(TARGETS zarn_window_qt LIBRARY DESTINATION lib/zarndrv)

# Man pages: one roff source each in docs/man, given the version here.
set(VERSION ${PROJECT_VERSION})
foreach(page zarndrv.8 zarn-dde.1 zarnsim.1 zarn-status.1 config.neb.5)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

# systemd's own directories under the prefix (/usr/lib/... for a package).
install(FILES ${PROJECT_BINARY_DIR}/dist/zarndrv@.service DESTINATION lib/systemd/system)
install(FILES dist/sysusers.d/zarndrv.conf DESTINATION lib/sysusers.d)
install(FILES dist/tmpfiles.d/zarndrv.conf DESTINATION lib/tmpfiles.d)

install(FILES README.md docs/dde-protocol.md docs/zarnsim.md docs/benchmarks.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(PROGRAMS docs/examples/zarn_peer.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME zarndrv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zarndrv maintainers <zarndrv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-line driver for a network of data terminals")
set(CPACK_PACKAGE_DESCRIPTION
    "zarndrv links a PC to up to 80 data terminals through one serial line and a network controller, serves their programs and archives, and carries their interactive messages to PC applications over a local DDE-style exchange. With zarn-status, zarn-dde, zarnsim and a systemd unit per site.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
