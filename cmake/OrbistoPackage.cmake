# Installs the library, its public headers, a CMake package (orbisto::lookup, as in the build
# tree) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(ORBISTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orbisto)

install(TARGETS orbisto_lookup EXPORT orbistoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orbisto
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/orbisto/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orbisto)

install(EXPORT orbistoTargets NAMESPACE orbisto:: DESTINATION ${ORBISTO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orbistoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orbistoConfig.cmake
  INSTALL_DESTINATION ${ORBISTO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orbistoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/orbistoConfig.cmake
  ${PROJECT_BINARY_DIR}/orbistoConfigVersion.cmake
  DESTINATION ${ORBISTO_CMAKE_DIR})

# A static library needs its dependencies on the consumer's link line, so they are plain
# requirements then; a shared one carries them itself.
set(ORBISTO_PC_DEPENDENCIES "${ORBISTO_PC_EXTRA_REQUIRES}")
if(BUILD_SHARED_LIBS)
  set(ORBISTO_PC_REQUIRES "")
  set(ORBISTO_PC_REQUIRES_PRIVATE "${ORBISTO_PC_DEPENDENCIES}")
  set(ORBISTO_PC_LIBS_PRIVATE "-lpthread -ldl")
else()
  set(ORBISTO_PC_REQUIRES "${ORBISTO_PC_DEPENDENCIES}")
  set(ORBISTO_PC_REQUIRES_PRIVATE "")
  set(ORBISTO_PC_LIBS_PRIVATE "")
  set(ORBISTO_PC_STATIC_LIBS "-lpthread -ldl")
endif()
# Relative to the file itself, so an install under any --prefix finds its own headers.
file(RELATIVE_PATH ORBISTO_PC_TO_PREFIX /_/${CMAKE_INSTALL_LIBDIR}/pkgconfig /_)
string(REGEX REPLACE "/$" "" ORBISTO_PC_TO_PREFIX "${ORBISTO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/orbisto.pc.in ${PROJECT_BINARY_DIR}/orbisto.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orbisto.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
