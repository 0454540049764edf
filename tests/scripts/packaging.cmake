# The Debian packages (cmake/packaging.cmake), built from this tree, extracted
# and used by the consumers.  Needs dpkg-deb and CPack.
find_program(ZELTO_DPKG_DEB dpkg-deb)
if(ZELTO_DPKG_DEB AND CMAKE_CPACK_COMMAND)
  set(zelto_with_cli 0)
  if(TARGET zelto-cli)
    set(zelto_with_cli 1)
  endif()
  add_test(NAME debian_packages
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_packages.sh ${CMAKE_COMMAND} ${CMAKE_CPACK_COMMAND}
      ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_LIST_DIR}/consumer ${PROJECT_SOURCE_DIR} ${zelto_with_cli})
  set_tests_properties(debian_packages PROPERTIES TIMEOUT 300)
endif()
