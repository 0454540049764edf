# `pip install .` into a fresh virtual environment, offline.  Needs the venv
# module and Debian's setuptools and wheel for the interpreter.
if(TARGET _zelto AND NOT ZELTO_SANITIZE)
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import ensurepip, setuptools, wheel"
    RESULT_VARIABLE zelto_venv_tools_result OUTPUT_QUIET ERROR_QUIET)
  if(zelto_venv_tools_result EQUAL 0)
    set(zelto_venv_tools_found ON)
  endif()
  zelto_optional_part(python_venv "pip install check of the Python module"
    NEEDS zelto_venv_tools_found "python3-venv, python3-setuptools, python3-wheel")
  if(ZELTO_HAVE_python_venv)
    add_test(NAME python_venv_install
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_python_venv.sh ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR})
    set_tests_properties(python_venv_install PROPERTIES TIMEOUT 900)
  endif()
endif()
