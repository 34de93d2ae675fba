# Writes OUTPUT, the C++ source of buildVersion() (src/base/build_version.h):
# GIVEN when the build was configured with ZINDLE_BUILD_VERSION, else what
# "git describe --always --dirty" says of SOURCE_DIR, else "unknown" (sources
# from a tarball, or no git). Run at every build, so that a rebuild after a
# commit says the new one; the file is rewritten only when the text changes,
# so an unchanged version costs no compile and no link.
#
# Only a checkout whose top is SOURCE_DIR itself counts: sources unpacked
# somewhere inside another repository (a home folder kept in git) must not
# take that repository's description.
set(version "${GIVEN}")
if(version STREQUAL "")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(NOT failed AND NOT top STREQUAL "")
      file(REAL_PATH "${top}" top)
    endif()
    if(NOT failed AND top STREQUAL source)
      execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --always --dirty
                      OUTPUT_VARIABLE version RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(failed)
        set(version "")
      endif()
    endif()
  endif()
endif()
# Printable ASCII only, at most 100 characters: the text goes into a C++
# string, metric labels, JSON and image labels.
string(REGEX REPLACE "[^!-~]" "" version "${version}")
string(SUBSTRING "${version}" 0 100 version)
if(version STREQUAL "")
  set(version "unknown")
endif()
string(REPLACE "\\" "\\\\" literal "${version}")
string(REPLACE "\"" "\\\"" literal "${literal}")
set(text "// Made by cmake/build_version.cmake at build time.\n#include \"base/build_version.h\"\n\nnamespace zindle {\n\nconst char* buildVersion() { return \"${literal}\"; }\n\n}  // namespace zindle\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
