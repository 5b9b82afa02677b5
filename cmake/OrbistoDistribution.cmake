# What a user installs beside the library: the command's manual pages and shell completions
# (written by the built command from its own option definitions, so they list what it takes),
# the licences and the reference pages, and the Debian package (cpack -G DEB) holding all of it.
# Included last, once every install rule is known.

set(ORBISTO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/orbisto)
file(GLOB ORBISTO_DOC_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)

if(TARGET orbisto)
  set(ORBISTO_GENERATED ${PROJECT_BINARY_DIR}/generated-docs)
  # man -l and the tests read the plain pages; the installed ones are compressed, as Debian
  # and man-db expect.
  add_custom_command(OUTPUT ${ORBISTO_GENERATED}/stamp
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${ORBISTO_GENERATED}/man1
    COMMAND orbisto completion --generate ${ORBISTO_GENERATED} --docs ${PROJECT_SOURCE_DIR}/docs
    COMMAND sh -c "gzip -9 -n -k -f \"$1\"/man1/*.1" sh ${ORBISTO_GENERATED}
    COMMAND ${CMAKE_COMMAND} -E touch ${ORBISTO_GENERATED}/stamp
    DEPENDS orbisto ${ORBISTO_DOC_PAGES}
    COMMENT "Writing the manual pages and shell completions"
    VERBATIM)
  add_custom_target(orbisto_manuals ALL DEPENDS ${ORBISTO_GENERATED}/stamp)

  install(DIRECTORY ${ORBISTO_GENERATED}/man1/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    FILES_MATCHING PATTERN "*.1.gz")
  install(FILES ${ORBISTO_GENERATED}/bash/orbisto
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${ORBISTO_GENERATED}/fish/orbisto.fish
    DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
  # zsh reads site-functions under /usr/local; a distribution's own package puts its functions
  # in vendor-completions.
  install(FILES ${ORBISTO_GENERATED}/zsh/_orbisto
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT zsh_site)
  install(FILES ${ORBISTO_GENERATED}/zsh/_orbisto
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT deb_zsh EXCLUDE_FROM_ALL)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/NOTICE
  ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${ORBISTO_DOC_PAGES}
  DESTINATION ${ORBISTO_DOC_DIR})

# The Python package where Debian's interpreter looks for packaged modules; "cmake --install"
# puts it in the interpreter's site directory for the prefix instead.
if(TARGET orbisto_python)
  set(ORBISTO_DEB_PYTHON_DIR lib/python3/dist-packages)
  install(TARGETS orbisto_python LIBRARY DESTINATION ${ORBISTO_DEB_PYTHON_DIR}/orbisto
    COMPONENT deb_python EXCLUDE_FROM_ALL)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/orbisto/
    DESTINATION ${ORBISTO_DEB_PYTHON_DIR}/orbisto COMPONENT deb_python EXCLUDE_FROM_ALL
    FILES_MATCHING PATTERN "*.py" PATTERN "*.pyi" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
endif()

# ---- the Debian package --------------------------------------------------------------------

set(ORBISTO_PACKAGE_MAINTAINER "Orbisto maintainers <maintainers@orbisto.example.org>" CACHE STRING
  "The Debian package's Maintainer field")
set(ORBISTO_DEBIAN ${PROJECT_BINARY_DIR}/debian)
string(TIMESTAMP ORBISTO_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${ORBISTO_DEBIAN}/changelog @ONLY)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE ORBISTO_LICENSE_TEXT)
file(READ ${PROJECT_SOURCE_DIR}/NOTICE ORBISTO_NOTICE_TEXT)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${ORBISTO_DEBIAN}/copyright @ONLY)
add_custom_command(OUTPUT ${ORBISTO_DEBIAN}/changelog.gz
  COMMAND gzip -9 -n -k -f ${ORBISTO_DEBIAN}/changelog
  DEPENDS ${ORBISTO_DEBIAN}/changelog VERBATIM)
add_custom_target(orbisto_debian_changelog ALL DEPENDS ${ORBISTO_DEBIAN}/changelog.gz)
install(FILES ${ORBISTO_DEBIAN}/copyright ${ORBISTO_DEBIAN}/changelog.gz
  DESTINATION ${ORBISTO_DOC_DIR} COMPONENT deb_doc EXCLUDE_FROM_ALL)

# One package of every component, the Debian ones in place of their "cmake --install" twins.
get_cmake_property(ORBISTO_COMPONENTS COMPONENTS)
list(REMOVE_ITEM ORBISTO_COMPONENTS python zsh_site)
set(CPACK_COMPONENTS_ALL ${ORBISTO_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbisto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORBISTO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "where IP addresses are located")
set(CPACK_DEBIAN_PACKAGE_NAME orbisto)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary first and indents each line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orbisto asks one of twelve public web geolocation services, or a local
offline database, where an IP address is, checks the answer and turns it into
one normalised location record. The package holds the orbisto command
(lookups, log annotation, summaries, offline maps), the C++ library with its
headers, CMake and pkg-config files, the Python module, shell completions and
manual pages. The command's db install fetches the offline data.")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "npm, nodejs")
# libcurl and SQLite are opened at run time (the first web lookup, the first cache use), so
# dpkg-shlibdeps never sees them: the packages holding those files are named here, as is the
# zoneinfo the records' offsets are read from.
set(ORBISTO_RUNTIME_DEPENDS tzdata)
foreach(library IN ITEMS ${ORBISTO_CURL_LIBRARY} ${ORBISTO_SQLITE_LIBRARY})
  execute_process(COMMAND dpkg-query -S "*/${CMAKE_LIBRARY_ARCHITECTURE}/${library}"
    OUTPUT_VARIABLE owner ERROR_QUIET)
  string(REGEX MATCH "^[^:,]+" owner "${owner}")
  if(owner)
    list(APPEND ORBISTO_RUNTIME_DEPENDS ${owner})
  else()
    message(WARNING "No Debian package holds ${library}: the package will not depend on it")
  endif()
endforeach()
list(JOIN ORBISTO_RUNTIME_DEPENDS ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
if(TARGET orbisto_python)
  execute_process(COMMAND ${Python_EXECUTABLE} -c
    "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]}', end='')"
    OUTPUT_VARIABLE ORBISTO_PYTHON_VERSION)
  string(REGEX REPLACE "\\.([0-9]+)$" "" ORBISTO_PYTHON_MAJOR "${ORBISTO_PYTHON_VERSION}")
  math(EXPR ORBISTO_PYTHON_NEXT "${CMAKE_MATCH_1} + 1")
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", python3 (>= ${ORBISTO_PYTHON_VERSION}), "
    "python3 (<< ${ORBISTO_PYTHON_MAJOR}.${ORBISTO_PYTHON_NEXT})")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-pandas, python3-distributed")
endif()
include(CPack)
