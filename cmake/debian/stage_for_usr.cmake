# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of every
# package before it is built.  The packages install to /usr, where the
# libraries are on the system's search path: no RUNPATH belongs in them
# (Debian forbids one), and Debian's interpreter looks for modules in
# /usr/lib/python3/dist-packages.  A tree configured for /usr needs neither
# change; one configured for another prefix gets the same packages.
file(GLOB component_roots LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(root ${component_roots})
  set(usr ${root}${CPACK_PACKAGING_INSTALL_PREFIX})
  file(GLOB python_dirs LIST_DIRECTORIES true
    "${usr}/lib/python3.*/dist-packages" "${usr}/lib/python3.*/site-packages")
  foreach(dir ${python_dirs})
    file(MAKE_DIRECTORY ${usr}/lib/python3/dist-packages)
    file(GLOB entries LIST_DIRECTORIES true RELATIVE ${dir} "${dir}/*")
    foreach(entry ${entries})
      file(RENAME ${dir}/${entry} ${usr}/lib/python3/dist-packages/${entry})
    endforeach()
    file(REMOVE_RECURSE ${dir})
    get_filename_component(version_dir ${dir} DIRECTORY)
    file(GLOB left LIST_DIRECTORIES true "${version_dir}/*")
    if(NOT left)
      file(REMOVE_RECURSE ${version_dir})
    endif()
  endforeach()

  file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/*")
  foreach(file ${files})
    if(IS_SYMLINK ${file})
      continue()
    endif()
    file(READ ${file} magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      file(RPATH_REMOVE FILE ${file})
    endif()
  endforeach()
endforeach()
