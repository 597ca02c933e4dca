# What `cmake --install` puts where, and the package config that lets a
# renderer's build find the library and its declarations with
# find_package(zelShaders).
include(CMakePackageConfigHelpers)

set(ZEL_INSTALL_DECLARATIONS_DIR ${CMAKE_INSTALL_DATADIR}/zelShaders)
set(ZEL_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelShaders)

# The build tree's zelray looks where the installed one does (next to bin/);
# a link keeps it reading the declarations as they are edited.
set(ZEL_BUILD_DECLARATIONS ${CMAKE_BINARY_DIR}/${ZEL_INSTALL_DECLARATIONS_DIR}/zelShaders.mi)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/${ZEL_INSTALL_DECLARATIONS_DIR})
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/zelShaders.mi ${ZEL_BUILD_DECLARATIONS} SYMBOLIC COPY_ON_ERROR)

install(TARGETS zelShaders EXPORT zelShadersTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES zelShaders.mi DESTINATION ${ZEL_INSTALL_DECLARATIONS_DIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The README links into docs/, so the folder keeps its name.
install(DIRECTORY docs DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TARGET zelray)
  # The renderer functions' module goes beside the library; zelray finds it
  # relative to itself, so an installed tree can be moved.
  install(TARGETS zelray_services LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_target_properties(zelray PROPERTIES INSTALL_RPATH "$ORIGIN/${ZEL_BIN_TO_LIB}")
  install(TARGETS zelray EXPORT zelShadersTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(tool zel-lwc zel-ktg)
  if(TARGET ${tool})
    install(TARGETS ${tool} EXPORT zelShadersTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT zelShadersTargets NAMESPACE zelShaders:: DESTINATION ${ZEL_INSTALL_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/zelShadersConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/zelShadersConfig.cmake
  INSTALL_DESTINATION ${ZEL_INSTALL_CMAKE_DIR}
  PATH_VARS ZEL_INSTALL_DECLARATIONS_DIR)
# Before 1.0 a new minor version may change parameter blocks.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/zelShadersConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/cmake/zelShadersConfig.cmake ${CMAKE_BINARY_DIR}/cmake/zelShadersConfigVersion.cmake
  DESTINATION ${ZEL_INSTALL_CMAKE_DIR})
