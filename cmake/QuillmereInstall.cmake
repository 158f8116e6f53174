# Installs the client library (not the server) as the CMake package "quillmere":
#   find_package(quillmere CONFIG REQUIRED) gives quillmere::support ... quillmere::module_bindings.
# Headers keep their folder under include/quillmere, so "sdk/db_context.hpp" includes the same way inside
# and outside this project.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILLMERE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillmere)

# Dependencies first: every layer's public headers include the layers before it.
set(quillmere_installed_layers support tavr lib client_api_messages sdk module_bindings)

foreach(layer IN LISTS quillmere_installed_layers)
  set(target quillmere_${layer})
  install(TARGETS ${target} EXPORT quillmereTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The folder relative to the repository root is also the include prefix, e.g. src/module_bindings.
  get_target_property(layer_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH layer_folder ${PROJECT_SOURCE_DIR} ${layer_dir})
  install(DIRECTORY ${layer_dir}/ DESTINATION include/quillmere/${layer_folder}
    FILES_MATCHING PATTERN "*.hpp")
endforeach()

install(EXPORT quillmereTargets NAMESPACE quillmere:: DESTINATION ${QUILLMERE_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quillmereConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quillmereConfig.cmake
  INSTALL_DESTINATION ${QUILLMERE_INSTALL_CMAKEDIR})
# Still 0.x: a new minor version may change the API.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quillmereConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmereConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quillmereConfigVersion.cmake
  DESTINATION ${QUILLMERE_INSTALL_CMAKEDIR})
