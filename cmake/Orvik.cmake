# Shared build settings and helpers for every folder.
find_package(Threads REQUIRED)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
# Clang checks the lock annotations of base/thread_annotations.h: the clang (fuzz) build
# compiles the product with it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options(-Wthread-safety)
endif()
# CI turns every warning of our own code into an error, so a new one cannot land.
option(ORVIK_WERROR "Treat compiler warnings as errors" OFF)
if(ORVIK_WERROR)
  add_compile_options(-Werror)
endif()

if(ORVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# ThreadSanitizer: a build of its own (not with ORVIK_SANITIZE), run by hand, not by CI.
if(ORVIK_TSAN)
  if(ORVIK_SANITIZE)
    message(FATAL_ERROR "ORVIK_TSAN and ORVIK_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

if(ORVIK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVIK_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # Instrument everything for coverage; the fuzzer's main comes only with the targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# orvik_add_test(<name> SOURCES ... LIBS ... [SYSTEM])
# A GoogleTest binary whose cases ctest lists one by one. SYSTEM tests start daemons or
# peers in network and mount namespaces of their own, so they run side by side like the
# others; they get a longer time-out and the label "system". The build and source folders
# are compiled into the test harness.
function(orvik_add_test name)
  cmake_parse_arguments(T "SYSTEM" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # GCC 12 warns inside <regex> itself once its compiler is inlined at -O2 (a false positive
  # of the uninitialised-use analysis); only the test files that use it are spared.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    foreach(src ${T_SOURCES})
      get_filename_component(path ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      set(at -1)
      if(EXISTS ${path})
        file(READ ${path} text)
        string(FIND "${text}" "#include <regex>" at)
      endif()
      if(at GREATER -1)
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS -Wno-maybe-uninitialized)
      endif()
    endforeach()
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    if(T_SYSTEM)
      set(T_TIMEOUT 300)
    else()
      set(T_TIMEOUT 120)
    endif()
  endif()
  # One value per property: a list value would be split into further property names.
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SYSTEM)
    list(APPEND props LABELS system)
  else()
    list(APPEND props LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# orvik_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, built with -DORVIK_FUZZ=ON.
function(orvik_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY ORVIK_FUZZERS ${name})
endfunction()

# orvik_add_bench(<name> SOURCES ... LIBS ...): a Google Benchmark program.
function(orvik_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# orvik_layer_check(<target> <folder> [NAME <check>] [EXCEPT <file>...] FORBID <folder or header>...)
# Fails the build of <target> when a source or header of <folder> (less the EXCEPT files, given
# from the source root) includes a header under a FORBID folder (the layers above it) or one of
# the FORBID headers, in any include form. Checked again whenever a file of the folder changes.
# NAME (default <target>) names the check's target <check>_layers, for a second check of a target.
function(orvik_layer_check target folder)
  cmake_parse_arguments(L "" "NAME" "EXCEPT;FORBID" ${ARGN})
  if(NOT L_NAME)
    set(L_NAME ${target})
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${folder}/*.h ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  string(REPLACE ";" "," forbid "${L_FORBID}")
  string(REPLACE ";" "," except "${L_EXCEPT}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${L_NAME}_layers.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFORBID=${forbid} -DEXCEPT=${except} -DFOLDER=${folder}
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DSTAMP=${stamp} -P ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/CheckLayer.cmake
    COMMENT "Checking that ${folder}/ includes nothing of a higher layer"
    VERBATIM)
  add_custom_target(${L_NAME}_layers DEPENDS ${stamp})
  add_dependencies(${target} ${L_NAME}_layers)
endfunction()

# orvik_link_probe(<library> [WITH <library or object library>...])
# A program of every object of <library> (linked whole) over only the libraries it declares,
# plus the WITH ones its programs must add (a service table, the global objects). An object
# that needs a symbol only a higher layer defines fails this link, and so the build.
function(orvik_link_probe lib)
  cmake_parse_arguments(P "" "" "WITH" ${ARGN})
  if(ORVIK_FUZZ)
    return()
  endif()
  set(probe ${lib}_link_probe)
  add_executable(${probe} ${CMAKE_SOURCE_DIR}/cmake/link_probe.cpp)
  target_link_libraries(${probe} PRIVATE
    -Wl,--whole-archive $<TARGET_FILE:${lib}> -Wl,--no-whole-archive ${lib} ${P_WITH})
endfunction()
