include(CMakePackageConfigHelpers)

# Three install components, one Debian package each (cmake/packaging.cmake):
#   runtime      the two shared libraries and their SONAME links
#   development  headers, the unversioned .so links, CMake package and .pc files
#   tools        every program installed with COMPONENT tools, and its data
# Applications link the exported targets as zelto::api and zelto::api_object.
set_target_properties(zelto_api PROPERTIES EXPORT_NAME api)
set_target_properties(zelto_api_object PROPERTIES EXPORT_NAME api_object)

install(TARGETS zelto_api zelto_api_object EXPORT zelto_apiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/zelto_api.h ${PROJECT_SOURCE_DIR}/include/zelto_api.hpp
  ${PROJECT_SOURCE_DIR}/include/zelto_failure.h ${PROJECT_SOURCE_DIR}/include/zelto_command_only.h
  ${PROJECT_SOURCE_DIR}/include/zelto_confirmed.h
  ${PROJECT_SOURCE_DIR}/include/zelto_state_listener.h
  ${PROJECT_SOURCE_DIR}/include/zelto_interrupt.h
  ${PROJECT_SOURCE_DIR}/include/zelto_reconnect.h
  ${PROJECT_SOURCE_DIR}/include/zelto_timeouts.h
  ${PROJECT_SOURCE_DIR}/include/zelto_reply_spin.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The header-only C++ client layer (zelto/client.hpp and zelto/client/).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zelto DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(ZELTO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelto_api)
install(EXPORT zelto_apiTargets NAMESPACE zelto:: DESTINATION ${ZELTO_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelto_apiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelto_apiConfig.cmake INSTALL_DESTINATION ${ZELTO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelto_apiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelto_apiConfig.cmake ${PROJECT_BINARY_DIR}/zelto_apiConfigVersion.cmake
  DESTINATION ${ZELTO_CMAKE_DIR} COMPONENT development)

# The .pc files locate the prefix from their own directory, so the tree also
# works when installed with `cmake --install --prefix` somewhere else.
file(RELATIVE_PATH ZELTO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(lib zelto_api zelto_api_object)
  set(ZELTO_PC_LIB ${lib})
  if(lib STREQUAL "zelto_api_object")
    set(ZELTO_PC_EXTRA_LIBS "-lstdc++")
  else()
    set(ZELTO_PC_EXTRA_LIBS "")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zelto_api.pc.in ${PROJECT_BINARY_DIR}/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endforeach()
