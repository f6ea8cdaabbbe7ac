# Installation and the Debian package (scripts/package.sh runs cpack).
#
# The programs, their templates and other run-time files sit together in one
# private folder, as in the build folder, so that each finds its siblings; the
# commands in /usr/bin are links into it. Nothing there is written at run time:
# user data goes to the XDG folders.
set(ZANTRO_INSTALL_DIR lib/zantro)
set(ZANTRO_PROGRAMS cumulodesk portmoor wakedesk deskhub syncview)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(_packaged "")
foreach(program ${ZANTRO_PROGRAMS} mgmt-server)
  if(TARGET ${program})
    list(APPEND _packaged ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${ZANTRO_INSTALL_DIR})
    install(CODE "
      file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
      file(CREATE_LINK ../${ZANTRO_INSTALL_DIR}/${program} \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)")
  endif()
  if(TARGET ${program} AND NOT program STREQUAL "mgmt-server")
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/applications/zantro-${program}.desktop DESTINATION share/applications)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/icons/zantro-${program}.svg DESTINATION share/icons/hicolor/scalable/apps)
  endif()
endforeach()
# The SSH tunnel program the port client starts by its Windows name.
install(CODE "
  file(CREATE_LINK /usr/bin/plink \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZANTRO_INSTALL_DIR}/ductlink\" SYMBOLIC)")
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/zantro)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zantro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Zantro")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Zantro remote management suite")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Desktop programs with which staff reach and manage computers: a console for the virtual machines of a management server, a port client for computers behind a network box, a wake-and-connect tool, a launcher and a remote-framebuffer viewer; with a reference management server.")
set(CPACK_PACKAGE_CONTACT "Zantro maintainers <packages@zantro.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Libraries the programs link come from dpkg-shlibdeps; what they start by
# name (the SSH tunnel, the Remote Desktop client, the browser) and the SVG
# plugin Qt loads for the window icons are listed here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "putty-tools, freerdp2-x11, libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-wqy-zenhei, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)
message(STATUS "Package contents: ${_packaged}")
