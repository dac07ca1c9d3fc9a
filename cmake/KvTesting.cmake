# Test conventions shared by every folder.
#
# kv_add_tests(<dir> LINK <targets...>)
#   Every <dir>/<label>_<what>_test.cpp becomes a GoogleTest program and one
#   CTest test of the same name, labelled <label> (runtime, ipc, crypto, ...),
#   or the CTest entries kv_test_parts named for it.
#   Any <dir>/*.cmake is included afterwards for folder-specific additions
#   (helper programs, fixtures, resource locks, extra sources).
#
# kv_add_fuzz_targets(<dir> LINK <targets...>)
#   Every <dir>/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput. In every build
#   the files of <dir>/corpus/<name>/ are replayed through it as the CTest test
#   <name>_fuzz_replay. With KV_FUZZ (clang) it is also built as a libFuzzer
#   program <name>_fuzzer, run for KV_FUZZ_SECONDS by the test <name>_fuzz
#   (label fuzz, outside the default run).
#
# kv_sanitize_tests_here()
#   In a sanitized build every test of the calling folder carries the
#   sanitizer options it needs (KV_SANITIZER_TEST_OPTIONS), given when the
#   folder is done, so that a plain ctest gives the verdict scripts/test gives.
#   They go in front of the caller's own options, which still win, and of a
#   test's own additions. kv_add_tests and kv_add_fuzz_targets call it; a
#   folder that adds tests otherwise calls it itself, and
#   kv_check_tests_sanitizer_options() (called once, after every folder was
#   added) fails the configuration of a folder that did not.
#
# kv_build_test_objects_plainly()
#   Called once, after every folder was added: every target whose sources all
#   lie in a tests/ or fuzz/ folder or under testing/ (test programs, fuzz
#   replays, their helper programs and libraries, the virtual token and the
#   dialog responder) is compiled with KV_TEST_COMPILE_OPTIONS, and each such
#   program that links GoogleTest reuses the precompiled header kv_test_pch
#   (unless KV_TEST_PCH is off).
#   Product objects keep the flags of the build type.
#
# kv_precompile_system_headers(<target> <header>...)
#   Parses system headers once for all sources of a target (see below).
include(CTest)

# What every test of a sanitized build runs with. A stack frame outlived by a
# pointer into it fails the run too. The frames kept for that take 64 KiB per
# frame size and thread rather than a megabyte: a returned frame stays unused
# until later calls of its size have taken those 64 KiB, and the test run is
# spared a quarter of its time, spent faulting in pages each thread touches
# once. The leak checker of GCC 12 and clang 14
# misreads some thread-local blocks of a loaded library as an old glibc
# layout and crashes at exit: it does not intercept their allocation. A fuzz
# build keeps the options of its fuzzers.
if(KV_FUZZ)
  set(_kv_asan_options detect_leaks=1:abort_on_error=0)
else()
  set(_kv_asan_options detect_leaks=1:detect_stack_use_after_return=1:max_uar_stack_size_log=16:abort_on_error=0:intercept_tls_get_addr=0)
endif()
set(KV_SANITIZER_TEST_OPTIONS
    "ASAN_OPTIONS=string_prepend:${_kv_asan_options}:"
    "UBSAN_OPTIONS=string_prepend:print_stacktrace=1:halt_on_error=1:")

function(kv_sanitize_tests_here)
  if(NOT KV_SANITIZE AND NOT KV_FUZZ)
    return()
  endif()
  get_property(_scheduled DIRECTORY PROPERTY KV_SANITIZER_OPTIONS_GIVEN)
  if(NOT _scheduled)
    set_property(DIRECTORY PROPERTY KV_SANITIZER_OPTIONS_GIVEN TRUE)
    cmake_language(DEFER CALL _kv_give_folder_tests_sanitizer_options)
  endif()
endfunction()

function(_kv_give_folder_tests_sanitizer_options)
  get_property(_tests DIRECTORY PROPERTY TESTS)
  foreach(t ${_tests})
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${KV_SANITIZER_TEST_OPTIONS})
  endforeach()
endfunction()

function(kv_check_tests_sanitizer_options)
  if(NOT KV_SANITIZE AND NOT KV_FUZZ)
    return()
  endif()
  _kv_folders_of(${CMAKE_SOURCE_DIR} _folders)
  foreach(d ${_folders})
    get_property(_tests DIRECTORY ${d} PROPERTY TESTS)
    get_property(_given DIRECTORY ${d} PROPERTY KV_SANITIZER_OPTIONS_GIVEN)
    if(_tests AND NOT _given)
      message(FATAL_ERROR "${d} adds tests without kv_sanitize_tests_here()")
    endif()
  endforeach()
endfunction()

function(_kv_folders_of dir out)
  set(_found ${dir})
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${_subdirs})
    _kv_folders_of(${d} _more)
    list(APPEND _found ${_more})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

set(KV_FUZZ_SECONDS 600 CACHE STRING "Length of one fuzz run")
# Optimising test code costs most of a cold test build (an optimised test
# source takes about ten times as long) and buys little: the code under test
# is product code, compiled as before, with the same sanitizers either way.
# Fuzz and benchmark builds keep their test code optimised: they run it for
# speed (the fuzz harnesses, the virtual token's round trips).
# The undefined-behaviour checks cost a test object about a third of its
# compile time (at -O0 they guard every member access of GoogleTest's
# templates) and check only the test's own code: product objects keep them,
# and AddressSanitizer stays on test objects too, so a product write past a
# test's buffer is still caught.
if(KV_FUZZ OR KV_BUILD_BENCH)
  set(_kv_test_options "")
else()
  set(_kv_test_options -O0 -fno-sanitize=undefined)
endif()
set(KV_TEST_COMPILE_OPTIONS "${_kv_test_options}" CACHE STRING "Compile options added to test objects")

# kv_test_parts(<program> <entry>=<GoogleTest filter>...)
#   Runs a test program as several CTest entries, each with its own time
#   limit, so that no entry of a long program comes near it on two busy
#   cores. Given before the entries are made (kv_add_tests, or
#   kv_add_test_entries); the filters together must name every test.
macro(kv_test_parts program)
  set(KV_TEST_PARTS_${program} ${ARGN})
endmacro()

# kv_add_test_entries(<program> <label>)
#   The CTest entries of a test program: one of its name, or its parts. Their
#   names are left in KV_TEST_ENTRIES_<program>, for the settings the
#   program's entries share.
macro(kv_add_test_entries program label)
  set(KV_TEST_ENTRIES_${program})
  if(DEFINED KV_TEST_PARTS_${program})
    foreach(_kv_part ${KV_TEST_PARTS_${program}})
      string(REPLACE "=" ";" _kv_part "${_kv_part}")
      list(GET _kv_part 0 _kv_entry)
      list(GET _kv_part 1 _kv_filter)
      add_test(NAME ${_kv_entry} COMMAND ${program} --gtest_filter=${_kv_filter})
      list(APPEND KV_TEST_ENTRIES_${program} ${_kv_entry})
    endforeach()
  else()
    add_test(NAME ${program} COMMAND ${program})
    set(KV_TEST_ENTRIES_${program} ${program})
  endif()
  set_tests_properties(${KV_TEST_ENTRIES_${program}} PROPERTIES LABELS ${label} TIMEOUT 600)
endmacro()

function(kv_add_tests dir)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  kv_sanitize_tests_here()
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX MATCH "^[a-z0-9]+" label ${name})
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
    kv_add_test_entries(${name} ${label})
  endforeach()
  file(GLOB _extra CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(f ${_extra})
    include(${f})
  endforeach()
endfunction()

function(kv_add_fuzz_targets dir)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  kv_sanitize_tests_here()
  file(GLOB _targets CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  # The replay's main, compiled once for every replay program.
  if(_targets AND NOT TARGET kv_fuzz_replay_main)
    add_library(kv_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
  endif()
  foreach(src ${_targets})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" base ${name})
    add_executable(${name}_replay ${src})
    target_link_libraries(${name}_replay PRIVATE kv_fuzz_replay_main ${A_LINK})
    target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${dir}/corpus/${base})
    string(REGEX MATCH "^[a-z0-9]+" label ${name})
    set_tests_properties(${name}_replay PROPERTIES LABELS ${label} TIMEOUT 600)
    if(KV_FUZZ)
      add_executable(${name}er ${src})
      target_compile_options(${name}er PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${name}er PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${name}er PRIVATE ${A_LINK})
      target_include_directories(${name}er PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
      add_test(NAME ${name} COMMAND ${name}er -max_total_time=${KV_FUZZ_SECONDS}
               ${CMAKE_BINARY_DIR}/fuzz-work/${base} ${dir}/corpus/${base})
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 0)
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-work/${base})
    endif()
  endforeach()
endfunction()

# kv_uses_token_library(<test>...)
#   Every process that loads the test build's token library as it is uses the
#   test edition's product code, so it shares the device-slot table, the slot
#   mutexes and the dialog main session with every other such process. Tests
#   that do so hold one CTest lock and never run beside each other.
function(kv_uses_token_library)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK token_library)
  endforeach()
endfunction()

# KV_TEST_PRODUCT_CODE: that product code in hex without "0x" (config id
# 0x0004000E of the test edition), as the dialog main session's name starts.
file(READ ${CMAKE_SOURCE_DIR}/token/slot/editions/test.json _kv_test_edition)
string(JSON _kv_entries LENGTH "${_kv_test_edition}" entries)
math(EXPR _kv_last "${_kv_entries} - 1")
foreach(_i RANGE ${_kv_last})
  string(JSON _kv_id GET "${_kv_test_edition}" entries ${_i} id)
  if(_kv_id STREQUAL "0x0004000E")
    string(JSON _kv_code GET "${_kv_test_edition}" entries ${_i} value)
    math(EXPR KV_TEST_PRODUCT_CODE "${_kv_code}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" KV_TEST_PRODUCT_CODE "${KV_TEST_PRODUCT_CODE}")
    string(TOUPPER "${KV_TEST_PRODUCT_CODE}" KV_TEST_PRODUCT_CODE)
  endif()
endforeach()

# Whether every source of a target is test code (see above).
function(_kv_is_test_target target out)
  get_target_property(_type ${target} TYPE)
  get_target_property(_imported ${target} IMPORTED)
  set(${out} FALSE PARENT_SCOPE)
  if(_imported OR _type STREQUAL "INTERFACE_LIBRARY" OR _type STREQUAL "UTILITY")
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_dir ${target} SOURCE_DIR)
  set(_any FALSE)
  foreach(src ${_sources})
    if(src MATCHES "^\\$<")
      continue() # objects of another target, judged there
    endif()
    get_filename_component(_path ${src} ABSOLUTE BASE_DIR ${_dir})
    if(_path MATCHES "^${CMAKE_BINARY_DIR}/")
      return() # generated sources
    endif()
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_path})
    if(NOT _rel MATCHES "(^|/)(tests|fuzz)/" AND NOT _rel MATCHES "^testing/")
      return()
    endif()
    set(_any TRUE)
  endforeach()
  set(${out} ${_any} PARENT_SCOPE)
endfunction()

function(_kv_test_targets_of dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(_found)
  foreach(t ${_targets})
    _kv_is_test_target(${t} _test)
    if(_test)
      list(APPEND _found ${t})
    endif()
  endforeach()
  foreach(d ${_subdirs})
    _kv_test_targets_of(${d} _more)
    list(APPEND _found ${_more})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()

# kv_precompile_system_headers(<target> <header>...)
#   Parses the given system headers once for all sources of the target, into
#   a precompiled header. System headers only, so that what a source means
#   does not change. ccache is told that precompiled headers are in use, and
#   clang leaves the headers' times out of the precompiled file, so that
#   another build tree can use a cached copy.
function(kv_precompile_system_headers target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  _kv_cache_precompiled(${target})
endfunction()

function(_kv_cache_precompiled target)
  if(CCACHE_PROGRAM)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
                 env CCACHE_DEPEND=true CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
endfunction()

# Every GoogleTest program spends most of its compile time parsing GoogleTest
# and the standard headers. They are parsed once, into a precompiled header
# that every test program linking GoogleTest reuses (kv_test_pch).
function(_kv_add_test_pch)
  # A program, as the test programs are: clang refuses a precompiled header
  # built as position-independent library code in an executable's objects.
  add_executable(kv_test_pch ${CMAKE_SOURCE_DIR}/testing/support/test_pch.cpp)
  target_link_libraries(kv_test_pch PRIVATE GTest::gtest)
  # Every program using it compiles with -pthread (the GTK tests get it from
  # their packages' flags): clang wants the header built the same way.
  target_compile_options(kv_test_pch PRIVATE -pthread)
  kv_precompile_system_headers(kv_test_pch
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstring> <deque> <fstream> <functional> <map>
    <memory> <random> <set> <string> <thread> <vector> <openssl/evp.h>)
endfunction()

function(_kv_use_test_pch target)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  get_target_property(_type ${target} TYPE)
  if(NOT "${_libs}" MATCHES "GTest::" OR NOT _type STREQUAL "EXECUTABLE")
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM kv_test_pch)
  target_compile_options(${target} PRIVATE -pthread)
  _kv_cache_precompiled(${target})
endfunction()

# The header pays for itself over the two hundred programs of a whole test
# build; a build of a few of them (the constant-time checks' build/ct) is
# cheaper without it.
option(KV_TEST_PCH "Compile the GoogleTest programs with a shared precompiled header" ON)

function(kv_build_test_objects_plainly)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  if(KV_TEST_PCH)
    _kv_add_test_pch()
  endif()
  _kv_test_targets_of(${CMAKE_SOURCE_DIR} _targets)
  foreach(t ${_targets})
    target_compile_options(${t} PRIVATE ${KV_TEST_COMPILE_OPTIONS})
    if(KV_TEST_PCH AND NOT t STREQUAL "kv_test_pch")
      _kv_use_test_pch(${t})
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY KV_TEST_OBJECT_TARGETS ${_targets})
endfunction()

