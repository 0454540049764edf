# Every function of the public headers says first whether it blocks.
add_test(NAME header_blocking_tags
  COMMAND ${Python_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_blocking_tags.py
    ${PROJECT_SOURCE_DIR}/include/zelto_api.h ${PROJECT_SOURCE_DIR}/include/zelto_api.hpp
    ${PROJECT_SOURCE_DIR}/include/zelto_failure.h ${PROJECT_SOURCE_DIR}/include/zelto_command_only.h
    ${PROJECT_SOURCE_DIR}/include/zelto_confirmed.h ${PROJECT_SOURCE_DIR}/include/zelto_state_listener.h
    ${PROJECT_SOURCE_DIR}/include/zelto_interrupt.h ${PROJECT_SOURCE_DIR}/include/zelto_reconnect.h
    ${PROJECT_SOURCE_DIR}/include/zelto_reply_spin.h)
