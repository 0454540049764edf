# cmake -DSOURCE_DIR=... -DWORK_DIR=... -P check_cache.cmake
#
# zelto_npm_vendor against a package tarball already in the cache (so no
# network): the files arrive, and a damaged unpacked copy in the cache is
# unpacked afresh instead of failing every configure until removed by hand.
set(CMAKE_BINARY_DIR ${WORK_DIR})
include(${SOURCE_DIR}/cmake/npm_vendor.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/pkg/package/dist ${WORK_DIR}/_npm)
file(WRITE ${WORK_DIR}/pkg/package/package.json "{\"name\":\"demo\",\"version\":\"1.0.0\"}\n")
file(WRITE ${WORK_DIR}/pkg/package/LICENSE "demo licence\n")
file(WRITE ${WORK_DIR}/pkg/package/dist/demo.js "export const demo = 1;\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${WORK_DIR}/_npm/demo-1.0.0.tgz package
  WORKING_DIRECTORY ${WORK_DIR}/pkg RESULT_VARIABLE packed)
if(NOT packed EQUAL 0)
  message(FATAL_ERROR "could not make the fixture tarball")
endif()
file(SHA256 ${WORK_DIR}/_npm/demo-1.0.0.tgz sum)

function(vendor_once what)
  file(REMOVE_RECURSE ${WORK_DIR}/out)
  zelto_npm_vendor(NAME demo VERSION 1.0.0 SHA256 ${sum} DESTINATION ${WORK_DIR}/out RESULT ok
    FILES LICENSE dist/demo.js)
  if(NOT ok)
    message(FATAL_ERROR "${what}: ${ok_REASON}")
  endif()
  foreach(file LICENSE dist/demo.js)
    if(NOT EXISTS ${WORK_DIR}/out/demo/${file})
      message(FATAL_ERROR "${what}: ${file} not vendored")
    endif()
  endforeach()
endfunction()

vendor_once("first time")
file(REMOVE ${WORK_DIR}/_npm/demo-1.0.0/package/dist/demo.js)  # an interrupted unpack, say
vendor_once("damaged unpacked copy")
