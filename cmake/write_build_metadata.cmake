# Run as a script at every build: cmake -DSOURCE_DIR=<tree> -DVERSION=<x.y.z> -DOUT=<file> -P ...
# Writes the build metadata the program reads beside itself: its version and the checkout's commit.
# git runs with a fixed argument list and no shell, for at most 2 seconds; without it the commit is
# left out and the program reports none.
find_program(GIT_PROGRAM git)
set(commit "")
if(GIT_PROGRAM)
  execute_process(
    COMMAND ${GIT_PROGRAM} rev-parse HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE commit
    RESULT_VARIABLE status
    ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE
    TIMEOUT 2)
  if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "")
  endif()
endif()
if(commit)
  set(content "{\n  \"git_commit_sha\": \"${commit}\",\n  \"version\": \"${VERSION}\"\n}\n")
else()
  set(content "{\n  \"version\": \"${VERSION}\"\n}\n")
endif()
file(WRITE ${OUT}.new "${content}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
