# build_metadata.json beside every program of the build. Included once (by src/foundation); the
# placing runs after the whole tree is configured, so it reaches every executable target.
#
#   varnix_build_metadata      records version and commit at every build (one master file)
#   varnix_build_metadata_copy copies it beside each executable; each executable depends on it

function(varnix_collect_executables dir out_var)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    varnix_collect_executables(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out_var} ${found} PARENT_SCOPE)
endfunction()

function(varnix_place_build_metadata)
  set(master ${PROJECT_BINARY_DIR}/build_metadata.json)
  add_custom_target(varnix_build_metadata
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
            -DOUT=${master} -P ${PROJECT_SOURCE_DIR}/cmake/write_build_metadata.cmake
    BYPRODUCTS ${master}
    COMMENT "Recording the build's version and commit"
    VERBATIM)
  varnix_collect_executables(${PROJECT_SOURCE_DIR} executables)
  set(copies "")
  foreach(target IN LISTS executables)
    get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT folder)
      get_target_property(folder ${target} BINARY_DIR)
    endif()
    set(copy ${folder}/build_metadata.json)
    if(NOT copy IN_LIST copies)
      list(APPEND copies ${copy})
      add_custom_command(OUTPUT ${copy}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${master} ${copy}
        DEPENDS ${master} varnix_build_metadata
        VERBATIM)
    endif()
  endforeach()
  add_custom_target(varnix_build_metadata_copy ALL DEPENDS ${copies})
  foreach(target IN LISTS executables)
    add_dependencies(${target} varnix_build_metadata_copy)
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL varnix_place_build_metadata)
