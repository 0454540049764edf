# Installed programs and the Python module find the installed libraries
# through a RUNPATH relative to their own location ($ORIGIN/../lib for a
# program in bin/), so an install tree works under any prefix, and wherever
# it is moved, without LD_LIBRARY_PATH or ldconfig.  When the libraries go
# into a directory the system searches anyway (prefix /usr), no RUNPATH is
# written: none is needed there and Debian forbids one.
#
#   zelto_install_runpath(<target> <install directory of the target, relative to the prefix>)

function(zelto_install_runpath target destination)
  set(system_dirs ${CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES}
                  ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES})
  if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST system_dirs)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "")
    return()
  endif()
  file(RELATIVE_PATH to_libdir ${CMAKE_INSTALL_PREFIX}/${destination} ${CMAKE_INSTALL_FULL_LIBDIR})
  string(REGEX REPLACE "/$" "" to_libdir "${to_libdir}")
  if(to_libdir STREQUAL "")
    set(runpath "$ORIGIN")
  else()
    set(runpath "$ORIGIN/${to_libdir}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${runpath}")
endfunction()
