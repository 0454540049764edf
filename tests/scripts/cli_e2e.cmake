# zelto-cli, the demo and the class example driven against a running zelto-sim, each on its own
# loopback address.  They bind the UDP state port, hence the lock.
if(TARGET zelto-cli AND TARGET zelto-sim)
  set(cli_e2e_script ${CMAKE_CURRENT_LIST_DIR}/cli_e2e.py)
  add_test(NAME cli_e2e
    COMMAND ${Python_EXECUTABLE} ${cli_e2e_script} tests
      --cli $<TARGET_FILE:zelto-cli> --sim $<TARGET_FILE:zelto-sim> --fake $<TARGET_FILE:fake_controller>
      --address 127.0.0.71 --unused-address 127.0.0.72)
  set_tests_properties(cli_e2e PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 300)
  # <example target> <address>
  foreach(example demo:127.0.0.73 class_example:127.0.0.77)
    string(REPLACE ":" ";" example ${example})
    list(GET example 0 target)
    list(GET example 1 address)
    if(TARGET ${target})
      add_test(NAME ${target}_against_sim
        COMMAND ${Python_EXECUTABLE} ${cli_e2e_script} run-with-sim
          --sim $<TARGET_FILE:zelto-sim> --address ${address} -- $<TARGET_FILE:${target}> ${address})
      set_tests_properties(${target}_against_sim PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 180)
    endif()
  endforeach()
endif()
