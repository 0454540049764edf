# The web view of zelto-cli: the server needs cpp-httplib, the page needs
# three (3D) and uPlot (charts) from the npm registry, vendored here at
# configure time with pinned versions and their licences.  Without them
# zelto-cli still builds and its `view` command says what is missing.
include(${PROJECT_SOURCE_DIR}/cmake/npm_vendor.cmake)

# The build tree mirrors the installed layout (bin/../share/zelto).
set(ZELTO_VIEW_DIR ${CMAKE_CURRENT_BINARY_DIR}/../share/zelto/view)
set(view_missing "turned off with ZELTO_BUILD_VIEW=OFF")
set(npm_found FALSE)
set(view_scripts_ok FALSE)
if(ZELTO_BUILD_VIEW)
  pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
  find_program(ZELTO_NPM npm)
  if(ZELTO_NPM)
    set(npm_found TRUE)
  endif()
  if(NOT HTTPLIB_FOUND)
    set(view_missing "needs libcpp-httplib-dev")
    set(view_scripts_ok TRUE)  # name only the missing package
  elseif(NOT npm_found)
    set(view_missing "needs npm")
    set(view_scripts_ok TRUE)
  else()
    zelto_npm_vendor(NAME three VERSION 0.187.0
      SHA256 ff540832ded0cfe919764d24a3d88f3e2a05f23303f876423e4f893841e90728
      DESTINATION ${ZELTO_VIEW_DIR}/vendor RESULT three_ok
      FILES LICENSE build/three.module.js build/three.core.js examples/jsm/controls/OrbitControls.js)
    zelto_npm_vendor(NAME uplot VERSION 1.6.32
      SHA256 4b8a8191e425658e3ea8c8c1314b0fc679c861ee3a1af2b20c7b16ba50b5133d
      DESTINATION ${ZELTO_VIEW_DIR}/vendor RESULT uplot_ok
      FILES LICENSE dist/uPlot.esm.js dist/uPlot.min.css)
    if(NOT three_ok)
      set(view_missing "${three_ok_REASON}")
    elseif(NOT uplot_ok)
      set(view_missing "${uplot_ok_REASON}")
    else()
      set(view_scripts_ok TRUE)
    endif()
    if(NOT view_scripts_ok)
      message(STATUS "zelto: web view: ${view_missing}")
    endif()
  endif()
endif()
zelto_optional_part(view "web view (zelto-cli view, three 0.187.0, uPlot 1.6.32)" OPTION ZELTO_BUILD_VIEW
  NEEDS HTTPLIB_FOUND libcpp-httplib-dev npm_found npm
        view_scripts_ok "three and uPlot from the npm registry (see above)")

if(ZELTO_HAVE_view)
  set_property(GLOBAL PROPERTY ZELTO_VIEW_BUILT ON)
  target_sources(zelto-cli PRIVATE view_command.cpp view_feed.cpp view_server.cpp view_model.cpp view_files.cpp
    ${PROJECT_SOURCE_DIR}/tools/sim/model_file.cpp)
  target_include_directories(zelto-cli PRIVATE ${PROJECT_SOURCE_DIR}/tools/sim)
  target_link_libraries(zelto-cli PRIVATE PkgConfig::HTTPLIB)
  target_compile_definitions(zelto-cli PRIVATE ZELTO_INSTALLED_DATA_DIR="${CMAKE_INSTALL_FULL_DATADIR}/zelto")
  file(GLOB view_page CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/view/*)
  foreach(file ${view_page})
    get_filename_component(name ${file} NAME)
    configure_file(${file} ${ZELTO_VIEW_DIR}/${name} COPYONLY)
  endforeach()
  install(DIRECTORY ${ZELTO_VIEW_DIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/zelto COMPONENT tools)
else()
  target_sources(zelto-cli PRIVATE view_missing.cpp)
  string(REPLACE "\"" "'" view_missing "${view_missing}")
  target_compile_definitions(zelto-cli PRIVATE ZELTO_VIEW_MISSING="${view_missing}")
endif()
