# Writes the build stamp source (run at every build; the file is rewritten
# only when its content changes, so an unchanged stamp relinks nothing).
string(TIMESTAMP build_time "%Y%m%d.%H%M%S")
execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse --short=8 HEAD
  OUTPUT_VARIABLE git_hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_rc)
if(NOT git_rc EQUAL 0 OR git_hash STREQUAL "")
  set(git_hash "00000000")
endif()
string(SUBSTRING "${git_hash}00000000" 0 8 git_hash)
set(content "// Generated at build time.
#include \"service/build_info.h\"
namespace rampart::service {
const char* const VERSION = \"${VERSION}\";
const char* const BUILDTIME = \"${build_time}\";
const char* const GITHASH = \"${git_hash}\";
const char* const TOOLCHAIN_NAME = \"GCC\";
const char* const TOOLCHAIN_VERSION = \"${COMPILER_VERSION} ${SYSTEM_NAME}/${SYSTEM_ARCH}\";
}  // namespace rampart::service
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
