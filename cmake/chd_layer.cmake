# Adds a directory when it carries a CMakeLists.txt, so that a copy of the
# sources without one of the optional folders (tests, bench, fuzz, docs,
# examples) still configures.
function(chd_add_layer_dir dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# chd_add_gtest(<target> SOURCES <files...> LIBS <targets...>)
# One test program per unit of behaviour; its tests are registered with CTest
# one by one.
function(chd_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()

# chd_add_gtest_dir(<target> LIBS <targets...>): a test program from every
# .cpp of the calling directory.
function(chd_add_gtest_dir target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    chd_add_gtest(${target} SOURCES ${srcs} LIBS ${ARG_LIBS})
  endif()
endfunction()
