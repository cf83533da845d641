# Packaging: how a library target of the project becomes part of the installed package.
#
# Every library a user may link goes through chd_package_target(), which
#   - gives it the alias chd::<name> (the same name find_package users see),
#   - builds it hidden by default, generates its export header (<PREFIX>_EXPORT macro) and
#     gives it the project's VERSION and SOVERSION,
#   - makes its include directories relocatable (build tree vs. install tree),
#   - installs it into the chdTargets export set and its headers under include/chd/<prefix>/.
# chd_package_finish(), called once at the end of the top-level list file, writes the
# config, version and pkg-config files. CONTRIBUTING.md says how a new target joins.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(GenerateExportHeader)
include(CMakePackageConfigHelpers)

# Generated headers (export macros, version), laid out as installed (chd/<prefix>/...).
set(CHD_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(CHD_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/chd)

# chd_package_target(<target> NAME <export name> HEADERS <dir> PREFIX <prefix>
#                    [FIND_DEPENDENCIES <find_package args>...] [PKGCONFIG_REQUIRES <module>...]
#                    [OPTIONAL [CONFIG_CODE <cmake code>]])
#
# HEADERS is the directory that holds the chd/<prefix>/ folder of the target's public headers
# (chd/ itself for the prefix "chd"), laid out as they install: include/chd/<prefix>/...,
# spelled "chd/<prefix>/x.h" in the tree and by users alike. The export macro is
# CHD_<NAME>_EXPORT from "chd/<prefix>/<name>_export.h": CHD_CORE_EXPORT from
# "chd/core/core_export.h" for the core layer, and CHD_EXPORT from "chd/chd_export.h" for the
# library itself.
# FIND_DEPENDENCIES: one quoted find_package() argument list per outside package the target
# links, repeated by chdConfig.cmake. PKGCONFIG_REQUIRES: the pkg-config names of the same.
# OPTIONAL: a component users ask for by name (find_package(chd COMPONENTS <name>)). It has an
# export file of its own, which chdConfig.cmake reads, after finding the target's outside
# packages, only when the component is asked for; it stays out of chd.pc. CONFIG_CODE runs in
# chdConfig.cmake before those packages are looked for.
function(chd_package_target target)
  cmake_parse_arguments(ARG "OPTIONAL" "NAME;HEADERS;PREFIX;CONFIG_CODE"
                        "FIND_DEPENDENCIES;PKGCONFIG_REQUIRES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_HEADERS OR NOT ARG_PREFIX)
    message(FATAL_ERROR "chd_package_target(${target}): NAME, HEADERS and PREFIX are required")
  endif()
  get_filename_component(headers ${ARG_HEADERS} ABSOLUTE)
  add_library(chd::${ARG_NAME} ALIAS ${target})

  # The export macro and its header follow the target's NAME, so that two targets sharing a
  # header folder (the library and a link of its own under chd/) keep their own macros.
  string(TOUPPER ${ARG_NAME} name_upper)
  if(ARG_NAME STREQUAL "chd")
    set(macro_base CHD)
  else()
    set(macro_base CHD_${name_upper})
  endif()
  if(ARG_PREFIX STREQUAL "chd")
    set(header_subdir chd)
  else()
    set(header_subdir chd/${ARG_PREFIX})
  endif()
  if(NOT IS_DIRECTORY ${headers}/${header_subdir})
    message(FATAL_ERROR "chd_package_target(${target}): no folder ${headers}/${header_subdir}")
  endif()
  set(export_header ${CHD_GENERATED_INCLUDE_DIR}/${header_subdir}/${ARG_NAME}_export.h)
  # A build folder made when the tree linked its header folders in here still holds the link
  # where the generated header now goes.
  get_filename_component(export_dir ${export_header} DIRECTORY)
  if(IS_SYMLINK ${export_dir})
    file(REMOVE ${export_dir})
  endif()
  generate_export_header(${target} BASE_NAME ${macro_base} EXPORT_FILE_NAME ${export_header})
  # The reference (docs/) expands the macro to nothing; it must know the name as generated.
  set_property(GLOBAL APPEND PROPERTY CHD_PACKAGE_EXPORT_MACROS ${macro_base}_EXPORT)

  # Source trees use the include directories as they are; exported targets must not carry
  # paths into this tree, so every plain path becomes a build-interface one.
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  set(wrapped "")
  if(dirs)
    foreach(d IN LISTS dirs)
      if(d MATCHES "^\\$<")
        list(APPEND wrapped "${d}")
      else()
        list(APPEND wrapped "$<BUILD_INTERFACE:${d}>")
      endif()
    endforeach()
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${headers}>
    $<BUILD_INTERFACE:${CHD_GENERATED_INCLUDE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_17)

  # 0.x releases may change the binary interface with every minor version.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  else()
    set(soversion ${PROJECT_VERSION_MAJOR})
  endif()
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_NAME}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON
    VERSION ${PROJECT_VERSION}
    SOVERSION ${soversion})
  # Installed shared layers find one another beside themselves, wherever the prefix is.
  if(NOT APPLE)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()

  set_property(GLOBAL APPEND PROPERTY CHD_PACKAGE_COMPONENTS ${ARG_NAME})
  if(NOT ARG_PREFIX STREQUAL "chd")
    set_property(GLOBAL APPEND PROPERTY CHD_PACKAGE_PREFIXES ${ARG_PREFIX})
  endif()
  if(ARG_OPTIONAL)
    set(export_set chd_${ARG_NAME}Targets)
    # The component's block of chdConfig.cmake: its packages, then its targets. A package
    # that is missing marks the component not found instead of failing the whole package.
    set(block "if(\"${ARG_NAME}\" IN_LIST chd_FIND_COMPONENTS AND NOT TARGET chd::${ARG_NAME})\n")
    string(APPEND block "  set(_chd_deps_found TRUE)\n")
    if(ARG_CONFIG_CODE)
      string(APPEND block "  ${ARG_CONFIG_CODE}\n")
    endif()
    foreach(dep IN LISTS ARG_FIND_DEPENDENCIES)
      string(REGEX MATCH "^[^ ]+" pkg "${dep}")
      string(APPEND block "  find_package(${dep} QUIET)\n"
                          "  if(NOT ${pkg}_FOUND)\n"
                          "    set(_chd_deps_found FALSE)\n"
                          "    set(chd_NOT_FOUND_MESSAGE \"component ${ARG_NAME} needs ${pkg}\")\n"
                          "  endif()\n")
    endforeach()
    string(APPEND block "  if(_chd_deps_found)\n"
                        "    include(\"\${CMAKE_CURRENT_LIST_DIR}/${export_set}.cmake\")\n"
                        "  endif()\n"
                        "  unset(_chd_deps_found)\n"
                        "endif()\n")
    set_property(GLOBAL APPEND_STRING PROPERTY CHD_PACKAGE_OPTIONAL_BLOCKS "${block}")
    set_property(GLOBAL APPEND PROPERTY CHD_PACKAGE_OPTIONAL_EXPORTS ${export_set})
  else()
    set(export_set chdTargets)
    set_property(GLOBAL APPEND PROPERTY CHD_PACKAGE_TARGETS ${target})
    foreach(dep IN LISTS ARG_FIND_DEPENDENCIES)
      set_property(GLOBAL APPEND PROPERTY CHD_PACKAGE_FIND_DEPENDENCIES "${dep}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY CHD_PACKAGE_PKGCONFIG_REQUIRES ${ARG_PKGCONFIG_REQUIRES})
  endif()

  if(NOT CHD_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT ${export_set}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT chd_development
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT chd_runtime
            NAMELINK_COMPONENT chd_development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT chd_runtime)
  # The headers install as they lie in the tree, beside the generated export header.
  install(DIRECTORY ${headers}/${header_subdir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${header_subdir}
          COMPONENT chd_development
          FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp" PATTERN "*.def" PATTERN "*.inc")
  install(FILES ${export_header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${header_subdir}
          COMPONENT chd_development)
endfunction()

# chd_package_finish(): the package files, once every target has been added.
function(chd_package_finish)
  get_property(targets GLOBAL PROPERTY CHD_PACKAGE_TARGETS)
  get_property(components GLOBAL PROPERTY CHD_PACKAGE_COMPONENTS)
  get_property(find_deps GLOBAL PROPERTY CHD_PACKAGE_FIND_DEPENDENCIES)
  get_property(pc_requires GLOBAL PROPERTY CHD_PACKAGE_PKGCONFIG_REQUIRES)
  if(find_deps)
    list(REMOVE_DUPLICATES find_deps)
  endif()

  set(CHD_VERSION_HEADER ${CHD_GENERATED_INCLUDE_DIR}/chd/chd_version.h)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/chd_version.h.in ${CHD_VERSION_HEADER} @ONLY)
  if(NOT CHD_INSTALL)
    return()
  endif()
  install(FILES ${CHD_VERSION_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/chd
          COMPONENT chd_development)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
                ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT chd_development)
  # The guides (with the pictures they show) and the tutorial's program beside the README, in
  # the places its links name, so that the installed copy reads as the repository's does
  # (scripts/package_test.sh checks the links).
  file(GLOB chd_guides ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.svg)
  install(FILES ${chd_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs COMPONENT chd_development)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/first_tool/first_tool.cpp
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/first_tool COMPONENT chd_development)

  install(EXPORT chdTargets NAMESPACE chd:: DESTINATION ${CHD_INSTALL_CMAKEDIR}
          FILE chdTargets.cmake COMPONENT chd_development)
  get_property(optional_exports GLOBAL PROPERTY CHD_PACKAGE_OPTIONAL_EXPORTS)
  foreach(set IN LISTS optional_exports)
    install(EXPORT ${set} NAMESPACE chd:: DESTINATION ${CHD_INSTALL_CMAKEDIR}
            FILE ${set}.cmake COMPONENT chd_development)
  endforeach()
  get_property(CHD_OPTIONAL_COMPONENTS GLOBAL PROPERTY CHD_PACKAGE_OPTIONAL_BLOCKS)
  set(CHD_COMPONENTS "${components}")
  if(BUILD_SHARED_LIBS)
    set(CHD_SHARED_LIBS ON)
  else()
    set(CHD_SHARED_LIBS OFF)
  endif()
  set(CHD_FIND_DEPENDENCIES "")
  foreach(dep IN LISTS find_deps)
    string(APPEND CHD_FIND_DEPENDENCIES "find_dependency(${dep})\n")
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/chdConfig.cmake.in
    ${PROJECT_BINARY_DIR}/chdConfig.cmake INSTALL_DESTINATION ${CHD_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/chdConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/chdConfig.cmake ${PROJECT_BINARY_DIR}/chdConfigVersion.cmake
          DESTINATION ${CHD_INSTALL_CMAKEDIR} COMPONENT chd_development)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/FindISAL.cmake
          DESTINATION ${CHD_INSTALL_CMAKEDIR}/modules COMPONENT chd_development)

  # pkg-config: the libraries in link order, users of a layer before the layer.
  set(libs "")
  list(REVERSE targets)
  foreach(t IN LISTS targets)
    get_target_property(out ${t} OUTPUT_NAME)
    if(NOT out)
      set(out ${t})
    endif()
    string(APPEND libs " -l${out}")
  endforeach()
  list(REMOVE_DUPLICATES pc_requires)
  list(JOIN pc_requires ", " requires)
  if(BUILD_SHARED_LIBS)
    set(CHD_PC_REQUIRES "")
    set(CHD_PC_REQUIRES_PRIVATE "${requires}")
  else()
    set(CHD_PC_REQUIRES "${requires}")  # a static library's users link its dependencies too
    set(CHD_PC_REQUIRES_PRIVATE "")
  endif()
  set(CHD_PC_LIBS "${libs}")
  # The file finds its prefix from where it lies, so an install with --prefix or DESTDIR works.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(CHD_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" up "${up}")
    set(CHD_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(CHD_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
  else()
    set(CHD_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  endif()
  if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(CHD_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
  else()
    set(CHD_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/chd.pc.in ${PROJECT_BINARY_DIR}/chd.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/chd.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT chd_development)
endfunction()
