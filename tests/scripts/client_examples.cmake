# The C++ client example streams a 2 cm circle to a running zelto-sim and
# fails when the tool strays more than 2 mm from the targets.  (The Python
# example's test is registered with the Python module.)
if(TARGET follow_circle AND TARGET zelto-sim)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME follow_circle_against_sim
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/cli_e2e.py run-with-sim
      --sim $<TARGET_FILE:zelto-sim> --address 127.0.0.76 -- $<TARGET_FILE:follow_circle> 127.0.0.76 2)
  set_tests_properties(follow_circle_against_sim PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 120)
endif()
# Both arms trace a figure-eight at 500 Hz; each must stay within 5 mm of its
# targets.  The targets move at up to 33 mm/s, and the simulator reaches
# each target within one of its 2 ms steps, so the error is the path covered
# between a send and the step that shows it: well under 1 mm on an idle
# machine; 5 mm allows the loop, the simulator or the loopback to stall for
# 150 ms at the fastest point, as a busy shared machine does.
if(TARGET figure_eight AND TARGET zelto-sim)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_test(NAME figure_eight_against_sim
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/cli_e2e.py run-with-sim
      --sim $<TARGET_FILE:zelto-sim> --address 127.0.0.91 -- $<TARGET_FILE:figure_eight> 127.0.0.91 5)
  set_tests_properties(figure_eight_against_sim PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 120)
endif()

# With the simulator, the quick start also runs and is interrupted by SIGINT.
if(TARGET zelto-sim)
  set(readme_cpp_run $<TARGET_FILE:zelto-sim> 127.0.0.95)
else()
  set(readme_cpp_run)
endif()
add_test(NAME readme_cpp_client_quickstart
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_readme_cpp.sh ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/include $<TARGET_FILE:zelto_api> ${CMAKE_CURRENT_BINARY_DIR}/readme_quickstart
    ${readme_cpp_run})
if(TARGET zelto-sim)
  set_tests_properties(readme_cpp_client_quickstart PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 120)
endif()
if(ZELTO_SANITIZE)
  set_tests_properties(readme_cpp_client_quickstart PROPERTIES
    ENVIRONMENT "ZELTO_SANITIZE_FLAGS=-fsanitize=${ZELTO_SANITIZE} -fno-omit-frame-pointer")
endif()

add_test(NAME readme_c_quickstart
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_readme_c.sh ${CMAKE_C_COMPILER} ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/include "${CJSON_CFLAGS}" $<TARGET_FILE:zelto_api> ${CMAKE_CURRENT_BINARY_DIR}/readme_c_quickstart)
