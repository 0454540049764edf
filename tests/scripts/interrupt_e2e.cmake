# A real SIGINT (and SIGTERM for zelto-cli) to programs whose arms move
# against a running zelto-sim: the C++ client layer under StopOnSignal, the
# Python module, the C demo, and zelto-cli move-joint both.
if(TARGET zelto-cli AND TARGET zelto-sim)
  add_executable(interrupt_child ${CMAKE_CURRENT_LIST_DIR}/interrupt_child.cpp)
  target_link_libraries(interrupt_child PRIVATE zelto_api)
  target_compile_options(interrupt_child PRIVATE ${ZELTO_WARNINGS})
  set(interrupt_python_args)
  if(TARGET _zelto)
    set(interrupt_python_args --python ${Python_EXECUTABLE} --python-child ${CMAKE_CURRENT_LIST_DIR}/interrupt_child.py
        --python-path ${PROJECT_BINARY_DIR}/python)
  endif()
  set(interrupt_example_args)
  foreach(example follow_circle figure_eight)
    if(TARGET ${example})
      list(APPEND interrupt_example_args --example $<TARGET_FILE:${example}>)
    endif()
  endforeach()
  if(TARGET demo)
    list(APPEND interrupt_example_args --demo $<TARGET_FILE:demo>)
  endif()
  add_test(NAME interrupt_e2e
    COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/interrupt_e2e.py
      --sim $<TARGET_FILE:zelto-sim> --cli $<TARGET_FILE:zelto-cli> --cpp-child $<TARGET_FILE:interrupt_child>
      --fake $<TARGET_FILE:fake_controller>
      --address 127.0.0.94 ${interrupt_python_args} ${interrupt_example_args})
  set_tests_properties(interrupt_e2e PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 240)
endif()
