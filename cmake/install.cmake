# Install rules: the library, its three public headers, a CMake config package with a version
# file, and a pkg-config file.
include(CMakePackageConfigHelpers)

set(CASFAX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/casfax)

install(TARGETS casfax EXPORT casfax-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT casfax-targets NAMESPACE casfax:: DESTINATION ${CASFAX_CMAKE_DIR}
        FILE casfax-targets.cmake)
export(EXPORT casfax-targets NAMESPACE casfax::
       FILE ${PROJECT_BINARY_DIR}/casfax-targets.cmake)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/casfax-config.cmake.in
  ${PROJECT_BINARY_DIR}/casfax-config.cmake INSTALL_DESTINATION ${CASFAX_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/casfax-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/casfax-config.cmake
              ${PROJECT_BINARY_DIR}/casfax-config-version.cmake
        DESTINATION ${CASFAX_CMAKE_DIR})

# The pkg-config file finds the prefix from where it lies, so it stays right for whatever prefix
# `cmake --install --prefix` names; folders given as absolute paths are kept as they are.
file(RELATIVE_PATH CASFAX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" CASFAX_PC_TO_PREFIX "${CASFAX_PC_TO_PREFIX}")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(CASFAX_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(CASFAX_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/casfax.pc.in ${PROJECT_BINARY_DIR}/casfax.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/casfax.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
