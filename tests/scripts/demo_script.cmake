# The README's scripts/demo, run again on this built tree, and on a scratch
# tree configured before the simulator could be built.
if(TARGET demo AND TARGET zelto-sim)
  add_test(NAME demo_script_rerun
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_demo_rerun.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} 127.0.0.74)
  set_tests_properties(demo_script_rerun PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 180)
  add_test(NAME demo_script_late_packages
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_demo_late_packages.sh ${PROJECT_SOURCE_DIR} 127.0.0.75)
  set_tests_properties(demo_script_late_packages PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 600)
  if(TARGET zelto-cli)
    add_test(NAME demo_script_with_view
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_demo_with_view.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
        $<TARGET_FILE:zelto-cli> 127.0.0.96)
    set_tests_properties(demo_script_with_view PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 180)
  endif()
endif()
