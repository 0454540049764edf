# zelto_npm_vendor(NAME VERSION SHA256 DESTINATION FILES... RESULT var)
#
# Copies FILES (paths inside the package) of one pinned npm package into
# DESTINATION/NAME at configure time, so that what uses them works offline.
# The tarball comes from the npm registry through `npm pack`, is checked
# against SHA256 and kept in the build tree, so later configures do not go
# to the network; a package already in npm's cache is not fetched again.  Sets `var` to TRUE on success; on failure to FALSE, with
# the reason in `var`_REASON.
function(zelto_npm_vendor)
  cmake_parse_arguments(ARG "" "NAME;VERSION;SHA256;DESTINATION;RESULT" "FILES" ${ARGN})
  set(cache ${CMAKE_BINARY_DIR}/_npm)
  set(tarball ${cache}/${ARG_NAME}-${ARG_VERSION}.tgz)
  set(${ARG_RESULT} FALSE PARENT_SCOPE)
  file(MAKE_DIRECTORY ${cache})

  if(EXISTS ${tarball})
    file(SHA256 ${tarball} have)
    if(NOT have STREQUAL ARG_SHA256)
      file(REMOVE ${tarball})
    endif()
  endif()
  if(NOT EXISTS ${tarball})
    find_program(ZELTO_NPM npm)
    if(NOT ZELTO_NPM)
      set(${ARG_RESULT}_REASON "npm not found" PARENT_SCOPE)
      return()
    endif()
    # npm's own cache first (the SHA-256 below checks what it gives), and no
    # retries: without a network a fresh tree's configure fails this part in
    # about a second instead of minutes of npm's back-off per package.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env npm_config_update_notifier=false npm_config_fund=false
              ${ZELTO_NPM} pack ${ARG_NAME}@${ARG_VERSION} --silent --prefer-offline --fetch-retries=0
              --pack-destination ${cache}
      WORKING_DIRECTORY ${cache}
      RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE npm_error TIMEOUT 300)
    if(NOT status EQUAL 0 OR NOT EXISTS ${tarball})
      string(STRIP "${npm_error}" npm_error)
      set(${ARG_RESULT}_REASON "npm pack ${ARG_NAME}@${ARG_VERSION} failed: ${status} ${npm_error}" PARENT_SCOPE)
      return()
    endif()
    file(SHA256 ${tarball} have)
    if(NOT have STREQUAL ARG_SHA256)
      file(REMOVE ${tarball})
      set(${ARG_RESULT}_REASON "${ARG_NAME}-${ARG_VERSION}.tgz has SHA-256 ${have}, expected ${ARG_SHA256}" PARENT_SCOPE)
      return()
    endif()
  endif()

  # Unpacked afresh unless every wanted file is there: an unpack cut short
  # (package.json comes first in the tarball) would fail every configure.
  set(unpacked ${cache}/${ARG_NAME}-${ARG_VERSION})
  set(complete TRUE)
  foreach(path package.json ${ARG_FILES})
    if(NOT EXISTS ${unpacked}/package/${path})
      set(complete FALSE)
    endif()
  endforeach()
  if(NOT complete)
    file(REMOVE_RECURSE ${unpacked})
    file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpacked})
  endif()
  foreach(path ${ARG_FILES})
    if(NOT EXISTS ${unpacked}/package/${path})
      set(${ARG_RESULT}_REASON "${ARG_NAME}-${ARG_VERSION} has no ${path}" PARENT_SCOPE)
      return()
    endif()
    get_filename_component(dir ${ARG_DESTINATION}/${ARG_NAME}/${path} DIRECTORY)
    file(COPY ${unpacked}/package/${path} DESTINATION ${dir})
  endforeach()
  set(${ARG_RESULT} TRUE PARENT_SCOPE)
endfunction()
