# Installation and the Debian package (scripts/package; cpack -G DEB in the build folder).
#
# Two packages: qvt (the programs, libvelquin with velquin-cli, the language and help files under
# share/qvt, the desktop entry, the icon, the man pages, the udev rules) and libvelquin-dev (headers,
# pkg-config and CMake files of velquin). An installed program finds its data in ../share/qvt from
# its own folder; in a build folder it finds it beside itself.
include(GNUInstallDirs)
# Installing (and so packaging) builds nothing itself: scripts/package builds what is installed, and
# the package test runs after the whole build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS qvt qvt-devsim qvt-pack qvt-results RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qvt)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/lang ${CMAKE_SOURCE_DIR}/help DESTINATION ${CMAKE_INSTALL_DATADIR}/qvt COMPONENT qvt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/70-qvt-dfu.rules DESTINATION lib/udev/rules.d COMPONENT qvt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/desktop/qvt.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT qvt)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/desktop/qvt.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT qvt)

# Man pages, compressed as Debian keeps them (no name or time stamp in the gzip header).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(_man_gz)
foreach(_page qvt qvt-devsim qvt-pack qvt-results)
  set(_gz ${CMAKE_BINARY_DIR}/man/${_page}.1.gz)
  add_custom_command(OUTPUT ${_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_SOURCE_DIR}/packaging/man/${_page}.1 > ${_gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${_page}.1 VERBATIM)
  list(APPEND _man_gz ${_gz})
endforeach()
add_custom_target(qvt_man_pages ALL DEPENDS ${_man_gz})
install(FILES ${_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT qvt)

set(CPACK_PACKAGE_NAME qvt)
set(CPACK_PACKAGE_VENDOR "Kestrova Automation")
set(CPACK_PACKAGE_CONTACT "Quorvane team <quorvane@kestrova.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware download for Zorvex gateways and field devices")
set(CPACK_PACKAGE_DESCRIPTION "qvt puts new firmware into field devices over a serial line, USB DFU and Ethernet, \
alone or unattended from the command line; qvt-pack makes and checks firmware packages; qvt-devsim plays the \
devices on a pseudo-terminal. Includes libvelquin, the AS-Interface host library, and velquin-cli. \
Serial ports belong to the group dialout: a user who downloads over a serial line must be in it \
(sudo usermod -aG dialout $USER, then log in again); the package changes no user's groups.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
set(CPACK_STRIP_FILES ON)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL qvt dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# velquin-cli needs libvelquin.so.1 from this very package: dpkg-shlibdeps finds it in the build.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_QVT_PACKAGE_NAME qvt)
# dfu-util writes USB DFU images; the Qt platform plugins draw the windows; the SQLite driver of Qt SQL
# keeps the records (the PostgreSQL driver only for a shared server).
set(CPACK_DEBIAN_QVT_PACKAGE_DEPENDS "dfu-util, qt6-qpa-plugins, libqt6sql6-sqlite")
set(CPACK_DEBIAN_QVT_PACKAGE_SUGGESTS "udev, libqt6sql6-psql")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelquin-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qvt (= ${PROJECT_VERSION}), qt6-base-dev")
set(CPACK_COMPONENT_QVT_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "velquin, the AS-Interface host library: headers, pkg-config and CMake files")
include(CPack)
