# What `cmake --install` puts in place: the programs, the runtime library that servers link
# (headers, static libraries, a CMake package and a pkg-config file), the systemd unit and
# the manual pages. Tests, benchmarks and fuzz targets stay in the build tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vara DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The daemon takes `cfs` from the bin folder beside its sbin folder
# (lifecycle/config_server_settings.h).
install(TARGETS varactl vara-reg cfs vara-echo DESTINATION ${CMAKE_INSTALL_BINDIR})

# The runtime: what a server or client links, as one target.
add_library(vara_runtime INTERFACE)
target_link_libraries(vara_runtime INTERFACE vara_errors vara_types vara_platform)
set_target_properties(vara_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(vara_types PROPERTIES EXPORT_NAME types)
set_target_properties(vara_errors_classes PROPERTIES EXPORT_NAME errors_classes)
set_target_properties(vara_errors PROPERTIES EXPORT_NAME errors)
set_target_properties(vara_runtime PROPERTIES EXPORT_NAME runtime)

set(VARA_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/vara)
set(VARA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vara)
install(TARGETS vara_platform vara_types vara_errors_classes vara_errors vara_runtime
        EXPORT vara-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${VARA_INCLUDE_DIR})

# The headers keep the project's layout, so that `#include "types/zrm_server.h"` works
# against the installation as inside the tree. Of platform/, only those that the runtime's
# headers include, and the control signals every server program blocks.
install(DIRECTORY types/ DESTINATION ${VARA_INCLUDE_DIR}/types
        FILES_MATCHING PATTERN "*.h" PATTERN "test_*" EXCLUDE)
install(DIRECTORY errors/ DESTINATION ${VARA_INCLUDE_DIR}/errors
        FILES_MATCHING PATTERN "*.h")
install(FILES platform/peer_identity.h platform/service_control.h platform/thread_annotations.h
        DESTINATION ${VARA_INCLUDE_DIR}/platform)

install(EXPORT vara-targets NAMESPACE vara:: DESTINATION ${VARA_CMAKE_DIR})
configure_package_config_file(cmake/varaConfig.cmake.in varaConfig.cmake
                              INSTALL_DESTINATION ${VARA_CMAKE_DIR})
write_basic_package_version_file(varaConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/varaConfigVersion.cmake
        DESTINATION ${VARA_CMAKE_DIR})

# pkg-config: the prefix is found from where the file lies, so that a staged or moved
# installation works too.
set(VARA_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VARA_PC_TO_PREFIX /${VARA_PKGCONFIG_DIR} /)
string(REGEX REPLACE "/$" "" VARA_PC_TO_PREFIX "${VARA_PC_TO_PREFIX}")
configure_file(cmake/vara.pc.in vara.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vara.pc DESTINATION ${VARA_PKGCONFIG_DIR})

# The unit, with ExecStart at the installed daemon: the prefix is known only when
# installing (`cmake --install --prefix`, or the package's /usr).
install(CODE "
  set(unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${PROJECT_SOURCE_DIR}/systemd/vara.service\" unit)
  string(REPLACE \"/usr/local/sbin/vara\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/vara\"
         unit \"\${unit}\")
  message(STATUS \"Installing: \${unit_dir}/vara.service\")
  file(WRITE \"\${unit_dir}/vara.service\" \"\${unit}\")
")

# Manual pages, compressed as Debian wants them.
foreach(page vara.8 varactl.1 vara-reg.1 cfs.1 vara-echo.1)
  string(REGEX REPLACE ".*\\." "" section ${page})
  add_custom_command(OUTPUT man/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory man
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/man/${page} > man/${page}.gz
                     DEPENDS ${PROJECT_SOURCE_DIR}/man/${page})
  list(APPEND VARA_MAN_PAGES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(vara_man_pages ALL DEPENDS ${VARA_MAN_PAGES})
