# Helpers shared by every directory of the suite.
#
# Convention: one directory is one library target. zir_library() compiles every *.cpp of the
# directory (and of the SUBDIRS it names) except *_test.cpp, *_bench.cpp and *_fuzz.cpp;
# zir_tests() compiles the directory's *_test.cpp files into one GoogleTest executable.

set(ZIR_WARNINGS -Wall -Wextra)

function(zir_set_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF)
  target_compile_options(${target} PRIVATE ${ZIR_WARNINGS}
    # Log entries name their source file relative to the repository, not the build machine.
    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

function(zir_collect_sources out_var)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    foreach(f IN LISTS found)
      if(NOT f MATCHES "_(test|bench|fuzz)\\.cpp$")
        list(APPEND result ${f})
      endif()
    endforeach()
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

# zir_library(<name> [SUBDIRS d...] [DEPS lib...] [PRIVATE_DEPS lib...])
function(zir_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d IN LISTS ARG_SUBDIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  zir_collect_sources(sources ${dirs})
  if(sources)
    add_library(${name} STATIC ${sources})
    zir_set_target_defaults(${name})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_compile_features(${name} INTERFACE cxx_std_20)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zir_tests(<name> [SUBDIRS d...] [DEPS lib...] [LABELS l...] [TIMEOUT s])
# Builds <name> from the *_test.cpp files; each test runs in its own working directory under
# the build tree, so the log directories the tests leave behind stay out of the sources.
function(zir_tests name)
  if(NOT ZIR_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SUBDIRS;DEPS;LABELS;ENVIRONMENT" ${ARGN})
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(d IN LISTS ARG_SUBDIRS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${d})
  endforeach()
  set(sources)
  foreach(dir IN LISTS dirs)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  zir_set_target_defaults(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ZirTestSupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ZIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZIR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set(workdir ${CMAKE_BINARY_DIR}/testrun/${name})
  file(MAKE_DIRECTORY ${workdir})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # The environment travels as a launcher (env VAR=value ... test): a list-valued ENVIRONMENT
  # property keeps only its first entry on its way through gtest_discover_tests. The launcher
  # also gives each test process a directory of its own (see run-test-in-own-dir.sh).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;QT_QPA_PLATFORM=offscreen;${ARG_ENVIRONMENT};/bin/sh;${PROJECT_SOURCE_DIR}/cmake/run-test-in-own-dir.sh")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${workdir}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

function(zir_add_optional_subdirectory dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every child directory of the current one that has a CMakeLists.txt, in name order.
function(zir_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# zir_bench_sources(DEPS lib...): the current directory's *_bench.cpp files become part of the
# one Google Benchmark program build/bin/zir_bench (built in bench/ once every library exists).
function(zir_bench_sources)
  if(NOT ZIR_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  set_property(GLOBAL APPEND PROPERTY ZIR_BENCH_SOURCES ${found})
  set_property(GLOBAL APPEND PROPERTY ZIR_BENCH_LIBS ${ARG_DEPS})
endfunction()

# zir_fuzz(<name> SOURCES f... DEPS lib...): a libFuzzer target in build/bin, built only with
# -DZIR_BUILD_FUZZ=ON and clang; CI runs every fuzz_* program for a bounded time.
function(zir_fuzz name)
  if(NOT ZIR_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zir_set_target_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  add_dependencies(zir_fuzz_all ${name})
endfunction()
