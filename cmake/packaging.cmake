# Install rules (GNUInstallDirs) and the Debian package that scripts/package builds from them.
include(GNUInstallDirs)
set(PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(PACKAGE_NAME skyloom-desktop)
set(PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_NAME})

install(TARGETS skyloom-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PACKAGING_DIR}/${ZELKOR_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PACKAGING_DIR}/${ZELKOR_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${ICON_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${ICON_SIZES})
  install(FILES ${ICON_DIR}/hicolor/${size}x${size}/apps/${ZELKOR_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# Debian reads the changelog and manual gzip-compressed at the highest level, without name or
# time stamp.
set(PACKAGE_GZ_FILES)
foreach(file changelog skyloom-desktop.1)
  set(gz ${CMAKE_BINARY_DIR}/packaging/${file}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9nc '${PACKAGING_DIR}/${file}' > '${gz}'"
    DEPENDS ${PACKAGING_DIR}/${file} VERBATIM)
  list(APPEND PACKAGE_GZ_FILES ${gz})
endforeach()
add_custom_target(package_docs ALL DEPENDS ${PACKAGE_GZ_FILES})
install(FILES ${PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${PACKAGE_DOC_DIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/skyloom-desktop.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quarrowind <skyloom@quarrowind.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SkyLoom desktop shell — thin wrapper over `zelkor web`")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Zelkor turns the Zelkor engine into a desktop application: one window\n"
  "that installs the engine with uv when it is missing, starts it on a\n"
  "loopback port, shows its page and restarts it when it stops.")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quarrowind.com/skyloom")
# The libraries come from dpkg-shlibdeps; curl fetches the uv installer; the pages are Chinese;
# WebKit's page sandbox runs bubblewrap and the D-Bus proxy.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "curl, fonts-noto-cjk | fonts-wqy-microhei, bubblewrap, xdg-dbus-proxy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
