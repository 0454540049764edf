# One Python interpreter for the whole build: the module is built for it, and
# the tests and checks that run Python scripts use it.  Debian's
# /usr/bin/python3 by default, not whichever python3 comes first on PATH;
# -DPython_EXECUTABLE=... chooses another.
if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the module is built for and the tests use")
endif()
find_package(Python 3.7 QUIET COMPONENTS Interpreter OPTIONAL_COMPONENTS Development.Module)
if(Python_Interpreter_FOUND)
  message(STATUS "zelto: Python ${Python_VERSION} at ${Python_EXECUTABLE} "
    "(the module is built for it and the tests use it; -DPython_EXECUTABLE=... chooses another)")
endif()
