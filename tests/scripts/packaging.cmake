# The Debian packages (cmake/packaging.cmake), built from this tree, extracted
# and used by the consumers.  Needs dpkg-deb and dpkg-shlibdeps; lintian
# checks them when it is installed.
find_program(ZELTO_DPKG_DEB dpkg-deb)
find_program(ZELTO_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ZELTO_LINTIAN lintian)
zelto_optional_part(package_check "Debian package check"
  NEEDS ZELTO_DPKG_DEB dpkg ZELTO_DPKG_SHLIBDEPS dpkg-dev CMAKE_CPACK_COMMAND cmake)
zelto_optional_part(lintian "lintian run of the Debian package check" NEEDS ZELTO_LINTIAN lintian)
# The tools package holds the simulator at least; without it the check has
# nothing to compare (the simulator reported its own skip).
if(ZELTO_HAVE_package_check AND TARGET zelto-sim)
  set(zelto_with_cli 0)
  if(TARGET zelto-cli)
    set(zelto_with_cli 1)
  endif()
  set(zelto_with_lintian 0)
  if(ZELTO_HAVE_lintian)
    set(zelto_with_lintian 1)
  endif()
  set(zelto_package_python)
  if(TARGET _zelto AND NOT ZELTO_SANITIZE)
    set(zelto_package_python ${Python_EXECUTABLE})
  endif()
  add_test(NAME debian_packages
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_packages.sh ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND}
      ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR}/consumer ${PROJECT_SOURCE_DIR} ${zelto_with_cli}
      ${zelto_with_lintian} ${zelto_package_python})
  set_tests_properties(debian_packages PROPERTIES TIMEOUT 300)
endif()
