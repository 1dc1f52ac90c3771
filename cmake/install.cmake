# What an install puts where (CMAKE_INSTALL_PREFIX, DESTDIR), and the
# Debian packages made of it (cpack in the build tree, always under /usr):
#   zarndrv      the driver and its tools, with Qt Core only;
#   zarndrv-gui  the windows' module (Qt Widgets), loaded when installed;
#   a tool named in ZARN_OWN_PACKAGES, when built: a package of its own, as
#   it brings libraries a site without it should not get.
# A man page (docs/man/NAME.S) and a unit (dist/systemd/NAME@.service[.in],
# with its drop-ins NAME@.service.d/) go to the package of the program NAME.
include(GNUInstallDirs)

set(ZARN_PACKAGE_MAINTAINER "" CACHE STRING
    "Name <address> of the packages' maintainer (default: DEBFULLNAME <DEBEMAIL>)")
if(NOT ZARN_PACKAGE_MAINTAINER AND DEFINED ENV{DEBEMAIL})
  set(name "$ENV{DEBFULLNAME}")
  if(NOT name)
    set(name "zarndrv maintainers")
  endif()
  set(ZARN_PACKAGE_MAINTAINER "${name} <$ENV{DEBEMAIL}>")
endif()
if(NOT ZARN_PACKAGE_MAINTAINER)
  set(ZARN_PACKAGE_MAINTAINER "zarndrv maintainers <maintainers@zarndrv.example.org>")
endif()

set(ZARN_DEB_VERSION ${PROJECT_VERSION}-1)
set(ZARN_DRIVER_PROGRAMS zarndrv zarn-dde zarnsim zarn-status)
set(ZARN_OWN_PACKAGES zarn-mqtt)
set(ZARN_UNITDIR lib/systemd/system)
set(dist ${PROJECT_BINARY_DIR}/dist)

# The component (package) of program NAME; empty: a program not built here.
function(zarn_component_of program out)
  if(program IN_LIST ZARN_OWN_PACKAGES)
    if(TARGET ${program})
      set(${out} ${program} PARENT_SCOPE)
    else()
      set(${out} "" PARENT_SCOPE)
    endif()
  else()
    set(${out} driver PARENT_SCOPE)
  endif()
endfunction()

# Files every package carries in its own doc directory, and lintian's
# overrides where a warning is wrong for it (dist/debian/lintian.md).
function(zarn_package_docs component package)
  install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright ${dist}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(overrides ${PROJECT_SOURCE_DIR}/dist/debian/${package}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${package} COMPONENT ${component})
  endif()
endfunction()

install(TARGETS ${ZARN_DRIVER_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT driver)
foreach(program ${ZARN_OWN_PACKAGES})
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${program})
  endif()
endforeach()
# The windows' module, where the driver looks for it: bin/../lib/zarndrv/.
install(TARGETS zarn_window_qt LIBRARY DESTINATION lib/zarndrv COMPONENT gui)

# Man pages: one roff source each in docs/man, given the version, and
# compressed as Debian's are (gzip -9n: the same bytes at every build).
set(VERSION ${PROJECT_VERSION})
file(GLOB man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
set(compressed)
foreach(source ${man_sources})
  get_filename_component(page ${source} NAME)
  string(REGEX REPLACE "\\.[1-8]$" "" program ${page})
  zarn_component_of(${program} component)
  if(NOT component)
    continue()
  endif()
  string(REGEX REPLACE ".*\\." "" section ${page})
  configure_file(${source} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${dist}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dist}/man
    COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/man/${page} > ${dist}/man/${page}.gz
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page} VERBATIM)
  list(APPEND compressed ${dist}/man/${page}.gz)
  install(FILES ${dist}/man/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()

configure_file(${PROJECT_SOURCE_DIR}/dist/debian/changelog ${dist}/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${dist}/changelog.Debian.gz
  COMMAND gzip -9n -c ${dist}/changelog.Debian > ${dist}/changelog.Debian.gz
  DEPENDS ${dist}/changelog.Debian VERBATIM)
add_custom_target(zarn_dist_files ALL DEPENDS ${compressed} ${dist}/changelog.Debian.gz)

# systemd's own directories under the prefix (/usr/lib/... for a package).
# A unit's ExecStart names the program where this install puts it, so the
# unit is written at install time, when the prefix is known.
file(GLOB unit_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/dist/systemd/*.service
     ${PROJECT_SOURCE_DIR}/dist/systemd/*.service.in)
foreach(source ${unit_sources})
  get_filename_component(file ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" unit ${file})
  string(REGEX REPLACE "@?\\.service$" "" program ${unit})
  zarn_component_of(${program} component)
  if(NOT component)
    continue()
  endif()
  list(APPEND ZARN_UNITS_${component} ${unit})
  if(file MATCHES "\\.in$")
    install(CODE "set(ZARN_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      configure_file(\"${source}\" \"${dist}/units/${unit}\" @ONLY)" COMPONENT ${component})
    install(FILES ${dist}/units/${unit} DESTINATION ${ZARN_UNITDIR} COMPONENT ${component})
  else()
    install(FILES ${source} DESTINATION ${ZARN_UNITDIR} COMPONENT ${component})
  endif()
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/dist/systemd/${unit}.d)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/dist/systemd/${unit}.d DESTINATION ${ZARN_UNITDIR}
            COMPONENT ${component} FILES_MATCHING PATTERN "*.conf")
  endif()
endforeach()
install(FILES dist/sysusers.d/zarndrv.conf DESTINATION lib/sysusers.d COMPONENT driver)
install(FILES dist/tmpfiles.d/zarndrv.conf DESTINATION lib/tmpfiles.d COMPONENT driver)

install(FILES README.md docs/dde-protocol.md docs/zarnsim.md docs/benchmarks.md docs/durability.md docs/fuzzing.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT driver)
install(FILES dist/examples/config.neb DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT driver)
install(PROGRAMS docs/examples/zarn_peer.py DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT driver)

# The packages.
set(CPACK_PACKAGE_NAME zarndrv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_CONTACT "${ZARN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "zarndrv")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Programs stripped; with debug information built, it goes to NAME-dbgsym
# packages (.ddeb) beside them.
if(CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/repair-dbgsym.cmake)
else()
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_GENERATOR DEB)

# Each package: its name, summary, description (dist/debian/NAME.description,
# lines as control wants them), dependencies beyond its libraries, and its
# maintainer scripts, written from dist/debian/*.in for its units.
function(zarn_package component package depends)
  string(TOUPPER ${component} c)
  set(text ${PROJECT_SOURCE_DIR}/dist/debian/${package}.description)
  if(EXISTS ${text})
    file(READ ${text} description)
    string(STRIP "${description}" description)
  else()
    set(description "${package}, a tool of the zarndrv terminal network driver\nSee ${package}(1).")
  endif()
  set(CPACK_DEBIAN_${c}_PACKAGE_NAME ${package} PARENT_SCOPE)
  set(CPACK_COMPONENT_${c}_DESCRIPTION "${description}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${c}_PACKAGE_DEPENDS "${depends}" PARENT_SCOPE)
  zarn_package_docs(${component} ${package})
  set(ZARN_UNITS "${ZARN_UNITS_${component}}")
  set(ZARN_SETUP "")
  if(EXISTS ${PROJECT_SOURCE_DIR}/dist/debian/${package}.setup)
    file(READ ${PROJECT_SOURCE_DIR}/dist/debian/${package}.setup ZARN_SETUP)
    string(STRIP "${ZARN_SETUP}" ZARN_SETUP)
    set(ZARN_SETUP "    ${ZARN_SETUP}")
  endif()
  set(scripts)
  if(ZARN_UNITS OR ZARN_SETUP)
    foreach(script postinst prerm postrm)
      configure_file(${PROJECT_SOURCE_DIR}/dist/debian/${script}.in ${dist}/debian/${package}/${script} @ONLY
                     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
      list(APPEND scripts ${dist}/debian/${package}/${script})
    endforeach()
  endif()
  set(CPACK_DEBIAN_${c}_PACKAGE_CONTROL_EXTRA "${scripts}" PARENT_SCOPE)
endfunction()

set(same "(= ${ZARN_DEB_VERSION})")
zarn_package(driver zarndrv "adduser")
zarn_package(gui ${ZARN_GUI_PACKAGE} "zarndrv ${same}")
set(CPACK_COMPONENTS_ALL driver gui)
foreach(program ${ZARN_OWN_PACKAGES})
  if(TARGET ${program})
    zarn_package(${program} ${program} "zarndrv ${same}")
    list(APPEND CPACK_COMPONENTS_ALL ${program})
  endif()
endforeach()
set(CPACK_DEBIAN_DRIVER_PACKAGE_SUGGESTS "${ZARN_GUI_PACKAGE}, python3")
include(CPack)
