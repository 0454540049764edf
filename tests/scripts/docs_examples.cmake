# The programs the documentation site shows, run against the simulator the
# way its pages tell a newcomer to run them.  They bind the state port.
if(TARGET zelto-sim)
  set(zelto_examples_address 127.0.0.85)
  foreach(example first_steps first_steps_class)
    if(TARGET ${example})
      add_test(NAME example_${example}
        COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/cli_e2e.py run-with-sim
          --sim $<TARGET_FILE:zelto-sim> --address ${zelto_examples_address}
          -- $<TARGET_FILE:${example}> ${zelto_examples_address})
      set_tests_properties(example_${example} PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 120)
    endif()
  endforeach()
  if(TARGET zelto-cli AND TARGET first_steps)
    add_test(NAME example_first_steps_says_why
      COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/cli_e2e.py run-with-sim
        --sim $<TARGET_FILE:zelto-sim> --address 127.0.0.86
        -- bash ${PROJECT_SOURCE_DIR}/tests/docs/first_steps_refused.sh
           $<TARGET_FILE:zelto-cli> $<TARGET_FILE:first_steps> 127.0.0.86)
    set_tests_properties(example_first_steps_says_why PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 120)
  endif()
  if(TARGET zelto-cli)
    # Starts the simulator itself, on its default address.
    add_test(NAME example_first_minute COMMAND bash ${PROJECT_SOURCE_DIR}/examples/first_minute.sh)
    set_tests_properties(example_first_minute PROPERTIES
      ENVIRONMENT "PATH=$<TARGET_FILE_DIR:zelto-sim>:$<TARGET_FILE_DIR:zelto-cli>:$ENV{PATH}"
      RESOURCE_LOCK zelto_state_port TIMEOUT 120)
  endif()
endif()
