# Two user programs, the live view and a recording read one simulator's
# 500 Hz stream at once, on one host; again with the port's holder killed.
if(TARGET zelto-cli AND TARGET zelto-sim AND TARGET _zelto)
  foreach(variant plain:127.0.0.91 kill_holder:127.0.0.92)
    string(REPLACE ":" ";" variant ${variant})
    list(GET variant 0 name)
    list(GET variant 1 address)
    set(extra)
    if(name STREQUAL "kill_holder")
      set(extra --kill-holder)
    endif()
    add_test(NAME host_stream_${name}
      COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/host_stream_e2e.py
        --cli $<TARGET_FILE:zelto-cli> --sim $<TARGET_FILE:zelto-sim> --address ${address} ${extra})
    set_tests_properties(host_stream_${name} PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 120
      ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python;PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endif()
