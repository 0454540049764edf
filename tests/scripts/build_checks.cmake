# Checks of the delivered libraries, headers and install tree, run as tests.
set(zelto_check_dir ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME export_table
  COMMAND bash ${zelto_check_dir}/check_exports.sh ${PROJECT_SOURCE_DIR}/include/zelto_api.hpp
    $<TARGET_FILE:zelto_api> $<TARGET_FILE:zelto_api_object>
    ${PROJECT_SOURCE_DIR}/include/zelto_api.h ${PROJECT_SOURCE_DIR}/include/zelto_failure.h
    ${PROJECT_SOURCE_DIR}/include/zelto_command_only.h ${PROJECT_SOURCE_DIR}/include/zelto_confirmed.h
    ${PROJECT_SOURCE_DIR}/include/zelto_state_listener.h ${PROJECT_SOURCE_DIR}/include/zelto_interrupt.h
    ${PROJECT_SOURCE_DIR}/include/zelto_reconnect.h ${PROJECT_SOURCE_DIR}/include/zelto_reply_spin.h)
add_test(NAME public_header_c99
  COMMAND bash ${zelto_check_dir}/check_c_header.sh ${CMAKE_C_COMPILER} ${PROJECT_SOURCE_DIR}/include
    $<TARGET_FILE:zelto_api> $<TARGET_FILE:zelto_api_object>)
if(TARGET zelto-cli)
  set(zelto_installed_cli 1)
else()
  set(zelto_installed_cli 0)
endif()
set(zelto_installed_python)
if(TARGET _zelto AND NOT ZELTO_SANITIZE)
  set(zelto_installed_python ${Python_EXECUTABLE} ${ZELTO_PYTHON_INSTALL_DIR})
endif()
add_test(NAME install_consumer
  COMMAND bash ${zelto_check_dir}/check_install.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${zelto_check_dir}/consumer
    ${PROJECT_SOURCE_DIR} ${zelto_installed_cli} ${zelto_installed_python})
set_tests_properties(install_consumer PROPERTIES TIMEOUT 300)
