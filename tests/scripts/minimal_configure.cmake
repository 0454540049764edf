# A build tree with only the libraries' own dependencies visible.  It builds
# plain libraries, so a sanitizer build has nothing more to learn from it.
if(NOT ZELTO_SANITIZE)
  add_test(NAME minimal_configure
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_minimal_configure.sh ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}
      ${CMAKE_GENERATOR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  set_tests_properties(minimal_configure PROPERTIES TIMEOUT 600)
endif()
