# zelto-cli view against zelto-sim: the HTTP side with plain clients, the
# page in headless Chromium.  They bind the UDP state port, hence the lock.
get_property(view_built GLOBAL PROPERTY ZELTO_VIEW_BUILT)
if(view_built AND TARGET zelto-sim)
  # Debian's interpreter, which has Debian's websocket client for the browser.
  find_program(ZELTO_VIEW_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(ZELTO_CHROMIUM chromium PATHS /usr/bin NO_DEFAULT_PATH)
  set(view_test ${PROJECT_SOURCE_DIR}/tests/view/view_test.py)
  set(view_args --cli $<TARGET_FILE:zelto-cli> --sim $<TARGET_FILE:zelto-sim>)
  if(ZELTO_VIEW_PYTHON)
    add_test(NAME view_http COMMAND ${ZELTO_VIEW_PYTHON} ${view_test} ${view_args} --address 127.0.0.81
      ViewHttp ViewStartFailures)
    set_tests_properties(view_http PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 180)
    execute_process(COMMAND ${ZELTO_VIEW_PYTHON} -c "import websocket" RESULT_VARIABLE no_websocket
      OUTPUT_QUIET ERROR_QUIET)
  endif()
  if(ZELTO_VIEW_PYTHON AND ZELTO_CHROMIUM AND no_websocket EQUAL 0)
    add_test(NAME view_browser COMMAND ${ZELTO_VIEW_PYTHON} ${view_test} ${view_args} --address 127.0.0.82
      ViewInBrowser)
    set_tests_properties(view_browser PROPERTIES RESOURCE_LOCK zelto_state_port TIMEOUT 300)
  else()
    message(STATUS "view_browser test: not registered (needs chromium and python3-websocket)")
  endif()
endif()
