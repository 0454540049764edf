# zelto-cli, the demo and the class example driven against a running zelto-sim, each on its own
# loopback address.  They bind the UDP state port, hence the lock.
if(TARGET zelto-cli AND TARGET zelto-sim)
  set(cli_e2e_script ${CMAKE_CURRENT_LIST_DIR}/cli_e2e.py)
  add_test(NAME cli_e2e
    COMMAND ${Python_EXECUTABLE} ${cli_e2e_script} tests
      --cli $<TARGET_FILE:zelto-cli> --sim $<TARGET_FILE:zelto-sim>
      --address 127.0.0.71 --unused-address 127.0.0.72)
  set_tests_properties(cli_e2e PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 300)
  if(TARGET demo)
    add_test(NAME demo_against_sim
      COMMAND ${Python_EXECUTABLE} ${cli_e2e_script} run-with-sim
        --sim $<TARGET_FILE:zelto-sim> --address 127.0.0.73 -- $<TARGET_FILE:demo> 127.0.0.73)
    set_tests_properties(demo_against_sim PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 180)
  endif()
  if(TARGET class_example)
    add_test(NAME class_example_against_sim
      COMMAND ${Python_EXECUTABLE} ${cli_e2e_script} run-with-sim
        --sim $<TARGET_FILE:zelto-sim> --address 127.0.0.77 -- $<TARGET_FILE:class_example> 127.0.0.77)
    set_tests_properties(class_example_against_sim PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 180)
  endif()
endif()
