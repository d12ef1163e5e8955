# The client as a Debian package: `cpack -G DEB` in the build folder, after the build.
# The programs go to /usr/lib/lorivan (the store process must sit beside the host), with
# /usr/bin/lorivan pointing there, a desktop entry and the icon.
if(NOT TARGET Lorivan OR NOT TARGET LorivanStore)
  return()
endif()

# Packaging takes the programs as built; it never builds the whole tree first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
install(TARGETS Lorivan LorivanStore RUNTIME DESTINATION lib/lorivan)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../lib/lorivan/Lorivan ${CMAKE_BINARY_DIR}/packaging/lorivan SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/lorivan DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lorivan.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lorivan.svg DESTINATION share/icons/hicolor/scalable/apps)

# Dependencies: the run-time part of scripts/packages.txt (between its "# Run-time" and
# "# End of run-time" lines).
file(STRINGS ${CMAKE_SOURCE_DIR}/scripts/packages.txt LORIVAN_PACKAGE_LINES)
set(LORIVAN_RUNTIME_PACKAGES "")
set(in_runtime FALSE)
foreach(line IN LISTS LORIVAN_PACKAGE_LINES)
  if(line MATCHES "^# Run-time")
    set(in_runtime TRUE)
  elseif(line MATCHES "^# End of run-time")
    set(in_runtime FALSE)
  elseif(in_runtime AND line MATCHES "^[a-z0-9][a-z0-9.+-]+$")
    list(APPEND LORIVAN_RUNTIME_PACKAGES ${line})
  endif()
endforeach()
list(JOIN LORIVAN_RUNTIME_PACKAGES ", " LORIVAN_PACKAGE_DEPENDS)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lorivan)
set(CPACK_PACKAGE_VERSION ${LORIVAN_VERSION})
set(CPACK_PACKAGE_VENDOR "Vantorelle")
set(CPACK_PACKAGE_CONTACT "Lorivan <lorivan@vantorelle.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Poštovní klient Lorivan: webová pošta s offline kopií")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${LORIVAN_PACKAGE_DEPENDS}")
# The updater installs a downloaded package through the desktop's privilege prompt.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
# gzip keeps the package build to seconds; the programs are stripped first.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_THREADS 4)
include(CPack)
