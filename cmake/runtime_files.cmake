# The files every program of the build finds beside itself: build_metadata.json (version and
# commit, recorded at every build) and the resource images as varnix_images/. Included once (by
# src/foundation); the placing runs after the whole tree is configured, so it reaches every
# executable target, and each executable depends on it.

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

function(varnix_place_runtime_files)
  set(master ${PROJECT_BINARY_DIR}/build_metadata.json)
  add_custom_target(varnix_build_metadata
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
            -DOUT=${master} -P ${PROJECT_SOURCE_DIR}/cmake/write_build_metadata.cmake
    BYPRODUCTS ${master}
    COMMENT "Recording the build's version and commit"
    VERBATIM)
  file(GLOB images ${PROJECT_SOURCE_DIR}/resources/images/*.png ${PROJECT_SOURCE_DIR}/resources/images/*.ico)
  varnix_collect_executables(${PROJECT_SOURCE_DIR} executables)
  set(outputs "")
  set(folders "")
  foreach(target IN LISTS executables)
    get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
    if(NOT folder)
      get_target_property(folder ${target} BINARY_DIR)
    endif()
    if(folder IN_LIST folders)
      continue()
    endif()
    list(APPEND folders ${folder})
    add_custom_command(OUTPUT ${folder}/build_metadata.json
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${master} ${folder}/build_metadata.json
      DEPENDS ${master} varnix_build_metadata
      VERBATIM)
    list(APPEND outputs ${folder}/build_metadata.json)
    foreach(image IN LISTS images)
      get_filename_component(name ${image} NAME)
      add_custom_command(OUTPUT ${folder}/varnix_images/${name}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${image} ${folder}/varnix_images/${name}
        DEPENDS ${image}
        VERBATIM)
      list(APPEND outputs ${folder}/varnix_images/${name})
    endforeach()
  endforeach()
  add_custom_target(varnix_runtime_files ALL DEPENDS ${outputs})
  foreach(target IN LISTS executables)
    add_dependencies(${target} varnix_runtime_files)
  endforeach()
endfunction()

cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL varnix_place_runtime_files)
