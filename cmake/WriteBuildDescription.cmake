# Run as a script at every build (cmake -P): writes the header that carries the program version
# and the git description of the source tree, and touches it only when its text changes, so a
# build after a commit picks up the new description and an unchanged tree rebuilds nothing.
#
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P WriteBuildDescription.cmake
#
# The description is left empty when git is missing or when SOURCE_DIR is not the top of a git
# work tree of its own (a tarball unpacked inside some other repository must not borrow its
# history).
foreach(required SOURCE_DIR OUTPUT VERSION)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "WriteBuildDescription.cmake needs -D${required}=...")
  endif()
endforeach()

set(description "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE top_result
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(top_result EQUAL 0)
    file(REAL_PATH "${top}" top_real)
  endif()
  if(top_result EQUAL 0 AND top_real STREQUAL source_real)
    # --dirty refreshes the index; should that fail (another git holding its lock), the commit
    # alone is still worth printing.
    foreach(flags "--always;--dirty" "--always")
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} describe ${flags}
                      OUTPUT_VARIABLE description RESULT_VARIABLE describe_result
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(describe_result EQUAL 0)
        break()
      endif()
      set(description "")
    endforeach()
  endif()
endif()

# Only characters that need no escaping in a C string literal are kept.
string(REGEX REPLACE "[^A-Za-z0-9._+~-]" "" description "${description}")

set(text "// Generated at build time by cmake/WriteBuildDescription.cmake; do not edit.
#pragma once

#define MRP_PROGRAM_VERSION \"${VERSION}\"
#define MRP_GIT_DESCRIPTION \"${description}\"
")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
