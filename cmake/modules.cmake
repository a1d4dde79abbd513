# rampart_module(NAME DEPS ...): the folder of the calling CMakeLists.txt is one
# static library NAME built from every .cc below it, except tests, benchmarks
# and fuzz targets. Every *_test.cc becomes a unit test executable (label
# "unit"), every *_itest.cc an integration test (label "integration": needs
# real servers on loopback, which it starts itself).
set(RAMPART_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # -Wrestrict: GCC 12 reports false positives inside std::string (GCC bug 105329).
  list(APPEND RAMPART_WARNINGS -Wno-restrict)
endif()

# The clang tree of scripts/thread-safety: the lock annotations (base/thread_annotations.h)
# are checked, and a finding fails the build.
option(RAMPART_THREAD_SAFETY "Check lock annotations (clang -Wthread-safety)" OFF)
if(RAMPART_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RAMPART_THREAD_SAFETY needs clang: configure with CC=clang CXX=clang++")
  endif()
  # -beta adds the lock order (ACQUIRED_BEFORE). The common warning set carries GCC-only
  # options.
  list(APPEND RAMPART_WARNINGS -Wthread-safety -Wthread-safety-beta -Wno-unknown-warning-option)
endif()

# Unity builds (CI's sanitizer trees) compile a folder's files as one: GCC then
# takes a file's anonymous-namespace types used by its classes for a header's.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND RAMPART_WARNINGS -Wno-subobject-linkage)
endif()

# Sanitizer builds make GCC 12 report maybe-uninitialized inside Boost and the
# standard library (false positives); they stay warnings there.
if(RAMPART_SANITIZE OR RAMPART_TSAN)
  list(APPEND RAMPART_WARNINGS -Wno-error=maybe-uninitialized)
endif()
if(RAMPART_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(RAMPART_TSAN)
  # GCC 12 warns that TSan does not model Asio's atomic_thread_fence; the fences are not our code.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

function(rampart_test_executable name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${RAMPART_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_property(GLOBAL APPEND PROPERTY RAMPART_${T_LABEL}_TESTS ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
    ENVIRONMENT "RAMPART_SOURCE_DIR=${PROJECT_SOURCE_DIR};RAMPART_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(rampart_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_itest|_bench|_fuzz)\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(vis PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(vis INTERFACE)
  endif()
  target_include_directories(${name} ${vis} ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} ${vis} ${M_DEPS} Threads::Threads)
  if(srcs)
    target_compile_options(${name} PRIVATE ${RAMPART_WARNINGS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(tn ${t} NAME_WE)
    rampart_test_executable(${name}_${tn} LABEL unit SOURCES ${t} DEPS ${name} ${M_TEST_DEPS})
  endforeach()
  file(GLOB_RECURSE itests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cc)
  foreach(t ${itests})
    get_filename_component(tn ${t} NAME_WE)
    rampart_test_executable(${name}_${tn} LABEL integration SOURCES ${t} DEPS ${name} ${M_TEST_DEPS})
  endforeach()
endfunction()
