# Helpers every folder's CMakeLists.txt uses, so a folder lists only its name and dependencies.
#
#   varnix_library(<target> [DEPS ...] [SOURCES ...])
#     A static library of every *.cpp in the folder except *_test.cpp; headers are included as
#     "folder/header.hpp" from src/.
#   varnix_tests(<target> [DEPS ...] [SOURCES ...] [WHOLE] [LABELS ...] [TIMEOUT s])
#     A GoogleTest binary of every *_test.cpp in the folder. WHOLE registers the binary as one ctest
#     test: binaries that start one browser for all their cases use it.

function(varnix_library name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(NOT srcs AND NOT A_SOURCES)
    # Headers only, so far.
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  else()
    add_library(${name} STATIC ${srcs} ${A_SOURCES})
    set(scope PUBLIC)
  endif()
  target_include_directories(${name} ${scope} ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} ${scope} ${A_DEPS} Threads::Threads)
endfunction()

function(varnix_tests name)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "DEPS;SOURCES;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${srcs} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  endif()
endfunction()
