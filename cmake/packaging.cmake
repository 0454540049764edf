# Debian packages, one per install component: `cpack -G DEB` in the build
# tree (scripts/package does the Release build first).
#   libzelto-api1     runtime      both shared libraries and their SONAME links
#   libzelto-api-dev  development  headers, .so links, CMake package, .pc files
#   zelto-tools       tools        whatever is installed with COMPONENT tools
#   python3-zelto     python       the Python module zelto
# A package whose part was skipped at configure time is not made.
set(CPACK_PACKAGE_NAME zelto-api)
set(CPACK_PACKAGE_VENDOR "zelto_api maintainers")
set(CPACK_PACKAGE_CONTACT "zelto_api maintainers <maintainers@zelto-api.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Packages built from the same sources on the same day come out identical.
set(ZELTO_RELEASE_DATE "Sun, 20 Dec 2026 12:00:00 +0000")

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Listed explicitly: an install rule without one of these components is
# packaged nowhere rather than in a stray "Unspecified" package.
set(CPACK_COMPONENTS_ALL runtime development)
if(TARGET zelto-sim OR TARGET zelto-cli)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(TARGET _zelto)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
# The packages install to /usr, whatever prefix the tree was configured for:
# the staged files lose their RUNPATH (the libraries are on the system's
# search path there) and the Python package moves to Debian's directory.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian/stage_for_usr.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Library dependencies (cJSON, KDL, the C and C++ runtimes) come from
# dpkg-shlibdeps; a program linking the libraries of this project finds them
# in the build tree and depends on libzelto-api1 through the component graph.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(ZELTO_PKG_runtime libzelto-api${PROJECT_VERSION_MAJOR})
set(ZELTO_PKG_development libzelto-api-dev)
set(ZELTO_PKG_tools zelto-tools)
set(ZELTO_PKG_python python3-zelto)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${ZELTO_PKG_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Client library for the dual-arm robot controller
libzelto_api offers a flat C interface to a networked dual-arm robot
controller: motion, hand, kinematics, joint-limit and frame commands over TCP
and the robot state streamed over UDP.  libzelto_api_object adds the C++
class zelto::ZeltoApi.")
# dpkg refreshes the linker cache through this trigger; CPack's own postinst
# and postrm also call ldconfig, which is redundant but harmless.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${ZELTO_PKG_development})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
# The installed CMake package and .pc files ask pkg-config for cJSON.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libcjson-dev, pkgconf | pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Development files of the dual-arm robot controller client library
Headers zelto_api.h (C) and zelto_api.hpp (C++), the CMake package zelto_api
with the imported targets zelto::api and zelto::api_object, and the
pkg-config files zelto_api and zelto_api_object.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${ZELTO_PKG_tools})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Simulator and command-line tool for the dual-arm robot controller
zelto-sim simulates the controller on a loopback or local address, with the
arm model share/zelto/arm7.dh; zelto-cli drives a controller from the command
line.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${ZELTO_PKG_python})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
if(TARGET _zelto)
  # The extension is built for one interpreter version.
  math(EXPR zelto_python_next_minor "${Python_VERSION_MINOR} + 1")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}~), python3 (<< ${Python_VERSION_MAJOR}.${zelto_python_next_minor})")
endif()
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python module for the dual-arm robot controller client library
The module zelto drives the controller from Python: connections as context
managers, moves, kinematics, frames and hands, and the robot state read on
demand or delivered to a callback.")

# Every Debian package carries its copyright file and a compressed changelog.
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${PROJECT_BINARY_DIR}/debian/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.gz RESULT_VARIABLE zelto_gzip_result)
if(NOT zelto_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip failed on the Debian changelog")
endif()
foreach(component ${CPACK_COMPONENTS_ALL})
  # A pip build installs the python component into site-packages, where
  # share/doc/... would be a stray directory beside the package.
  if(component STREQUAL "python" AND ZELTO_PYTHON_BUNDLE)
    continue()
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZELTO_PKG_${component}} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${ZELTO_PKG_development} COMPONENT development)

include(CPack)
