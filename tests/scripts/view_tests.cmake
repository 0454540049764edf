# zelto-cli view against zelto-sim: the HTTP side with plain clients, the
# page in headless Chromium.  They bind the UDP state port, hence the lock.
add_test(NAME npm_vendor_cache COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
  -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/npm_vendor_check -P ${CMAKE_CURRENT_LIST_DIR}/npm_vendor/check_cache.cmake)

get_property(view_built GLOBAL PROPERTY ZELTO_VIEW_BUILT)
if(view_built AND TARGET zelto-sim)
  # Debian's interpreter, which has Debian's websocket client for the browser.
  find_program(ZELTO_VIEW_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(ZELTO_CHROMIUM chromium PATHS /usr/bin NO_DEFAULT_PATH)
  set(websocket_found FALSE)
  if(ZELTO_VIEW_PYTHON)
    execute_process(COMMAND ${ZELTO_VIEW_PYTHON} -c "import websocket" RESULT_VARIABLE no_websocket
      OUTPUT_QUIET ERROR_QUIET)
    if(no_websocket EQUAL 0)
      set(websocket_found TRUE)
    endif()
  endif()
  set(view_test ${PROJECT_SOURCE_DIR}/tests/view/view_test.py)
  set(view_args --cli $<TARGET_FILE:zelto-cli> --sim $<TARGET_FILE:zelto-sim>)

  zelto_optional_part(view_http "web view HTTP tests" NEEDS ZELTO_VIEW_PYTHON python3)
  if(ZELTO_HAVE_view_http)
    add_test(NAME view_http COMMAND ${ZELTO_VIEW_PYTHON} ${view_test} ${view_args} --address 127.0.0.81
      ViewHttp ViewStartFailures)
    set_tests_properties(view_http PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 180)
  endif()
  zelto_optional_part(view_browser "web view browser tests"
    NEEDS ZELTO_VIEW_PYTHON python3 ZELTO_CHROMIUM chromium websocket_found python3-websocket)
  if(ZELTO_HAVE_view_browser)
    add_test(NAME view_browser COMMAND ${ZELTO_VIEW_PYTHON} ${view_test} ${view_args} --address 127.0.0.82
      ViewInBrowser)
    # Alone: a browser beside a loaded parallel run missed its 15 s for a
    # first fresh state, though the page itself keeps up.
    set_tests_properties(view_browser PROPERTIES RESOURCE_LOCK zelto_state_port RUN_SERIAL TRUE TIMEOUT 300)
  endif()
endif()
