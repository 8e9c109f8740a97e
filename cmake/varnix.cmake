# Helpers every folder's CMakeLists.txt uses, so a folder lists only its name and dependencies.
#
#   varnix_library(<target> [DEPS ...] [SOURCES ...])
#     A static library of every *.cpp in the folder except *_test.cpp; headers are included as
#     "folder/header.hpp" from src/.
#   varnix_tests(<target> [DEPS ...] [SOURCES ...] [WHOLE] [LABELS ...] [TIMEOUT s] [COST s])
#     A GoogleTest binary of every *_test.cpp in the folder. WHOLE registers the binary as one ctest
#     test: binaries that start one browser for all their cases use it. COST (with WHOLE) is about
#     how many seconds the binary runs: a fresh build folder has no timings of its own, and ctest
#     starts the costly entries first, so a long one does not start last and run on alone.
#   varnix_test_code([OPTIMISED] <target> ...)
#     Compiles a test program's own units as test code (see below); varnix_tests does it for its own.
#   varnix_precompile_headers(<target> ...)
#     Gives other targets (programs, harnesses) the shared precompiled headers too; the two above
#     do it for their own targets.
#   varnix_unity(<target> ...)
#     Compiles other targets' units in batches too (see below); the two above do it for their own.
#
# Precompiled headers: nlohmann::json (and GoogleTest in tests) is parsed again by most translation
# units. One precompiled header per set (plain, tests) is built once and reused by every target of
# that kind (REUSE_FROM); a target whose dependencies bring in GoogleTest takes the tests set, made
# with its definitions, as GCC requires. Units that do not include json compile without it: loading
# a header this size costs them more than they would parse (measured: +85% for such library units,
# +28% for such tests). Qt targets build without one (see below). The choice is made at the end of
# configuration, when every dependency exists, so a new folder gets it by calling the two functions
# above. -DVARNIX_PCH=OFF builds without, e.g. to check that every file includes what it uses.

# Unity build: a target's units are compiled a batch at a time (CMake's UNITY_BUILD), each batch
# one translation unit that includes its files in turn, so the headers every file includes (json,
# GoogleTest, the folder's own) are parsed and their templates instantiated once per batch instead
# of once per file. File-local helpers therefore need names that are unique within their target: a
# helper two files repeat lives once in a header of the folder. A file that cannot share a unit
# says why with SKIP_UNITY_BUILD_INCLUSION. VARNIX_UNITY_BATCH keeps a folder at a few batches so
# two cores stay busy; -DVARNIX_UNITY=OFF compiles every file alone, e.g. to check that each
# stands on its own includes.
#
# A target's files are shared out evenly over as many batches as VARNIX_UNITY_BATCH asks for (nine
# files give batches of five and four, not eight and one), so no batch of a folder takes much longer
# than its others. A folder whose files are heavy on their own (Boost.Beast, big json templates)
# asks for smaller batches with varnix_unity_batch(<target> <files>), so that one unit does not end
# the build alone on two cores.
option(VARNIX_UNITY "Compile each target's units in batches (unity build)" ON)
set(VARNIX_UNITY_BATCH 8 CACHE STRING "Files per unity batch")

function(varnix_unity)
  if(NOT VARNIX_UNITY)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VARNIX_UNITY_BATCH})
    set_property(GLOBAL APPEND PROPERTY VARNIX_UNITY_USERS ${target})
  endforeach()
endfunction()

function(varnix_unity_batch target files)
  set_target_properties(${target} PROPERTIES VARNIX_UNITY_BATCH ${files})
endfunction()

# The target's own .cpp files (generator expressions left out), as absolute paths.
function(_varnix_cpp_sources target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(paths "")
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$" AND NOT source MATCHES "\\$<")
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${source_dir}")
      list(APPEND paths "${path}")
    endif()
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# Run at the end of configuration, when every target has its final list of sources.
function(_varnix_apply_unity_batches)
  get_property(users GLOBAL PROPERTY VARNIX_UNITY_USERS)
  list(REMOVE_DUPLICATES users)
  foreach(target IN LISTS users)
    get_target_property(most ${target} VARNIX_UNITY_BATCH)
    if(NOT most OR most GREATER VARNIX_UNITY_BATCH)
      set(most ${VARNIX_UNITY_BATCH})
    endif()
    _varnix_cpp_sources(${target} paths)
    set(count 0)
    foreach(path IN LISTS paths)
      get_source_file_property(skip "${path}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT skip)
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR batches "(${count} + ${most} - 1) / ${most}")
    math(EXPR size "(${count} + ${batches} - 1) / ${batches}")
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${size})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _varnix_apply_unity_batches)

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
  if(NOT scope STREQUAL "INTERFACE")
    varnix_precompile_headers(${name})
    varnix_unity(${name})
  endif()
endfunction()

function(varnix_tests name)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT;COST" "DEPS;SOURCES;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_executable(${name} ${srcs} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  varnix_precompile_headers(${name})
  varnix_unity(${name})
  varnix_test_code(${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(A_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
    if(A_COST)
      set_tests_properties(${name} PROPERTIES COST ${A_COST})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
  endif()
endfunction()

# Test code under the sanitizers: the code under test keeps both, while the tests' own units (and
# their precompiled header) drop the undefined-behaviour checks, which doubled a test unit's compile
# time (GoogleTest's and json's templates instantiated in every unit) for checks of code that only
# drives the code under test. The address checks stay everywhere.
# Unoptimised too: -O0 took a test unit's compile from 57 s to 32 s, and the tests' own code
# (assertions, fixtures, the fake page's server) is not where their time goes. OPTIMISED keeps the
# build's level, for a target on the plain precompiled header: it is built at -O1, and GCC uses
# none for a unit at -O0 (__OPTIMIZE__ differs).
set(VARNIX_TEST_CODE_OPTIONS "")
set(VARNIX_TEST_CODE_LEVEL "")
if(VARNIX_SANITIZE)
  set(VARNIX_TEST_CODE_OPTIONS -fno-sanitize=undefined)
  set(VARNIX_TEST_CODE_LEVEL -O0)
endif()

function(varnix_test_code)
  cmake_parse_arguments(A "OPTIMISED" "" "" ${ARGN})
  foreach(target IN LISTS A_UNPARSED_ARGUMENTS)
    target_compile_options(${target} PRIVATE ${VARNIX_TEST_CODE_OPTIONS})
    if(NOT A_OPTIMISED)
      target_compile_options(${target} PRIVATE ${VARNIX_TEST_CODE_LEVEL})
    endif()
  endforeach()
endfunction()

option(VARNIX_PCH "Precompile the heavy headers shared by most units" ON)

# The standard headers most of our files include, and the heavy libraries of each set.
set(VARNIX_PCH_PLAIN
  <algorithm> <array> <atomic> <chrono> <cmath> <cstdint> <exception> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <nlohmann/json.hpp>)
set(VARNIX_PCH_TESTS <gtest/gtest.h>)

function(varnix_precompile_headers)
  if(VARNIX_PCH)
    set_property(GLOBAL APPEND PROPERTY VARNIX_PCH_USERS ${ARGN})
  endif()
endfunction()

# True in <out> when <target> links, directly or through its dependencies, a target matching <regex>;
# the targets it went through in the optional fourth argument.
function(_varnix_links target regex out)
  set(queue ${target})
  set(seen "")
  set(found FALSE)
  list(LENGTH queue left)
  while(left GREATER 0)
    list(POP_FRONT queue t)
    list(LENGTH queue left)
    if(t MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(t "${CMAKE_MATCH_1}")
    endif()
    if(t IN_LIST seen OR NOT TARGET "${t}")
      continue()
    endif()
    list(APPEND seen "${t}")
    if(t MATCHES "${regex}")
      set(found TRUE)
      break()
    endif()
    get_target_property(type "${t}" TYPE)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property IN LISTS properties)
      get_target_property(libs "${t}" ${property})
      if(libs)
        list(APPEND queue ${libs})
      endif()
    endforeach()
    list(LENGTH queue left)
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
  if(ARGC GREATER 3)
    set(${ARGV3} ${seen} PARENT_SCOPE)
  endif()
endfunction()

# The target that builds one set: an object library of one empty file, linking what gives the users
# of the set their flags and definitions (GoogleTest's).
function(_varnix_pch_target name tests)
  if(TARGET ${name})
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/generated/varnix_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// The precompiled headers' own translation unit.\n")
  endif()
  add_library(${name} OBJECT ${source})
  set(headers ${VARNIX_PCH_PLAIN})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  if(tests)
    list(APPEND headers ${VARNIX_PCH_TESTS})
    target_link_libraries(${name} PRIVATE GTest::gtest)
    varnix_test_code(${name})
  endif()
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# True in <out> when <file> includes a header matching <regex> (named <kind>), itself or through the
# headers it includes. Loading a precompiled header costs a good part of what parsing it does, so a
# unit that would not parse the heavy headers anyway compiles faster without one.
function(_varnix_includes file kind regex out)
  get_property(known GLOBAL PROPERTY "VARNIX_${kind}:${file}" SET)
  if(known)
    get_property(found GLOBAL PROPERTY "VARNIX_${kind}:${file}")
    set(${out} ${found} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY "VARNIX_${kind}:${file}" FALSE)
  set(found FALSE)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  get_filename_component(dir "${file}" DIRECTORY)
  foreach(line IN LISTS lines)
    if(line MATCHES "${regex}")
      set(found TRUE)
      break()
    endif()
    if(NOT line MATCHES "\"([^\"]+)\"")
      continue()
    endif()
    foreach(base "${dir}" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}")
      if(EXISTS "${base}/${CMAKE_MATCH_1}")
        get_filename_component(header "${base}/${CMAKE_MATCH_1}" ABSOLUTE)
        _varnix_includes("${header}" ${kind} "${regex}" found)
        break()
      endif()
    endforeach()
    if(found)
      break()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY "VARNIX_${kind}:${file}" ${found})
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(_varnix_apply_precompiled_headers)
  get_property(users GLOBAL PROPERTY VARNIX_PCH_USERS)
  list(REMOVE_DUPLICATES users)
  foreach(target IN LISTS users)
    # Qt targets build without: Qt's -fPIC would need sets of their own, and a precompiled Qt
    # Widgets made every Qt unit slower (+10 to +45%).
    _varnix_links(${target} "^Qt6::" qt)
    if(qt)
      continue()
    endif()
    # ccache hashes the definitions of a unit that uses a precompiled header: one holding a path of
    # this checkout would keep the unit from hitting the cache filled by another checkout.
    _varnix_links(${target} "^$" unused closure)
    set(checkout_path FALSE)
    foreach(t IN LISTS closure)
      set(properties INTERFACE_COMPILE_DEFINITIONS)
      if(t STREQUAL target)
        list(APPEND properties COMPILE_DEFINITIONS)
      endif()
      foreach(property IN LISTS properties)
        get_target_property(definitions ${t} ${property})
        string(FIND "${definitions}" "${PROJECT_SOURCE_DIR}" in_source)
        string(FIND "${definitions}" "${PROJECT_BINARY_DIR}" in_build)
        if(in_source GREATER -1 OR in_build GREATER -1)
          set(checkout_path TRUE)
        endif()
      endforeach()
    endforeach()
    if(checkout_path)
      continue()
    endif()
    _varnix_links(${target} "^GTest::" tests)
    # Only the units that parse json get the precompiled header (so moc's do not either).
    _varnix_cpp_sources(${target} paths)
    set(users_of_pch 0)
    foreach(path IN LISTS paths)
      set(heavy FALSE)
      if(EXISTS "${path}")
        _varnix_includes("${path}" JSON "<nlohmann/json\\.hpp>" heavy)
      endif()
      if(heavy)
        math(EXPR users_of_pch "${users_of_pch} + 1")
      else()
        set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    if(users_of_pch EQUAL 0)
      continue()
    endif()
    get_target_property(automoc ${target} AUTOMOC)
    if(automoc)
      get_target_property(binary_dir ${target} BINARY_DIR)
      set_source_files_properties("${binary_dir}/${target}_autogen/mocs_compilation.cpp"
                                  TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    set(pch varnix_pch)
    if(tests)
      string(APPEND pch _tests)
    endif()
    _varnix_pch_target(${pch} ${tests})
    target_precompile_headers(${target} REUSE_FROM ${pch})
    if(tests)
      # The tests' set is built unoptimised: a target on it (an OPTIMISED one too) compiles so.
      target_compile_options(${target} PRIVATE ${VARNIX_TEST_CODE_LEVEL})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _varnix_apply_precompiled_headers)
