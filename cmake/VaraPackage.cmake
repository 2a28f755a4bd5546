# The Debian package (scripts/build-deb.sh, which configures the prefix /usr): everything
# `cmake --install` puts in place, with the state root made by the package's scripts.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vara)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "per-host naming service and server launcher")
set(CPACK_PACKAGE_DESCRIPTION
    "Servers register with the daemon of their host; clients ask it where a named\n\
server listens, and it starts servers on demand from the definitions of its\n\
configuration server. The package holds the daemon, its configuration server,\n\
the command-line tools, a sample server, the runtime library with its headers\n\
and a systemd unit.")
set(VARA_PACKAGE_MAINTAINER "VARA maintainers <maintainers@users.noreply.c-seed-f8f8a553.example>" CACHE STRING
    "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT "${VARA_PACKAGE_MAINTAINER}")

# Debian's documentation files: the copyright notice and the package's change log
# (compressed, dated when the build is configured; a native package's is changelog.gz).
string(TIMESTAMP VARA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.Debian.in changelog.Debian @ONLY)
add_custom_command(OUTPUT changelog.gz
                   COMMAND gzip -9nc changelog.Debian > changelog.gz
                   DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian)
add_custom_target(vara_package_docs ALL DEPENDS changelog.gz)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps finds the linked libraries (libsqlite3; libstdc++ for the tools, as vara
# and cfs link the C++ runtime in); libcrypto, libpam and libcurl (cfs on etcd) are loaded
# with dlopen() at their first use, so they are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3, libpam0g, libcurl4")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/postinst
                                       ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The programs carry no debugging symbols in the package.
set(CPACK_STRIP_FILES ON)
include(CPack)
