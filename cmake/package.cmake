# The Debian package (CPack's DEB generator): `cpack -G DEB` in a Release tree, see scripts/package.

set(QV_PACKAGE_NAME quorvine-app)
set(QV_PACKAGE_MAINTAINER "quorvine maintainers <maintainers@quorvine.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
include(GNUInstallDirs)

# Debian wants a copyright file and a changelog in the package's doc folder.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${QV_PACKAGE_NAME})
find_program(QV_GZIP gzip)
find_program(QV_DATE date)
if(QV_BUILD_APP AND QV_GZIP AND QV_DATE)
  execute_process(COMMAND ${QV_DATE} -u -R -d "${QV_RELEASE_DATE} 12:00" OUTPUT_VARIABLE release_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(changelog ${PROJECT_BINARY_DIR}/package/changelog)
  file(WRITE ${changelog}
    "${QV_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- ${QV_PACKAGE_MAINTAINER}  ${release_date}\n")
  # -n: no name or time stamp in the archive, so the file is the same on every build.
  execute_process(COMMAND ${QV_GZIP} -9nf ${changelog} COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${changelog}.gz DESTINATION ${doc_dir})
  install(FILES ${PROJECT_SOURCE_DIR}/app/copyright DESTINATION ${doc_dir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Folders as Debian expects them (0755), whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # quorvine-app_<version>_amd64.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QV_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stream this computer's sound over the local network")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "quorvine sends the sound of one computer (all of it, an input device's
channels or a test tone) to other computers on the same network as
uncompressed audio, to web browsers on that network as an MP3 stream,
and on request to the internet through a relay. Receivers play it through
an adaptive jitter buffer with clock-drift control.")
# Dependencies come from the linked shared libraries; the MP3 encoder is opened at run time, so
# dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmp3lame0")
include(CPack)
