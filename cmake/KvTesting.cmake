# Test conventions shared by every folder.
#
# kv_add_tests(<dir> LINK <targets...>)
#   Every <dir>/<label>_<what>_test.cpp becomes a GoogleTest program and one
#   CTest test of the same name, labelled <label> (runtime, ipc, crypto, ...).
#   Any <dir>/*.cmake is included afterwards for folder-specific additions
#   (helper programs, fixtures, resource locks, extra sources).
#
# kv_add_fuzz_targets(<dir> LINK <targets...>)
#   Every <dir>/<name>_fuzz.cpp defines LLVMFuzzerTestOneInput. In every build
#   the files of <dir>/corpus/<name>/ are replayed through it as the CTest test
#   <name>_fuzz_replay. With KV_FUZZ (clang) it is also built as a libFuzzer
#   program <name>_fuzzer, run for KV_FUZZ_SECONDS by the test <name>_fuzz
#   (label fuzz, outside the default run).
include(CTest)
set(KV_FUZZ_SECONDS 600 CACHE STRING "Length of one fuzz run")

function(kv_add_tests dir)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${_tests})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX MATCH "^[a-z0-9]+" label ${name})
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${A_LINK} GTest::gtest_main GTest::gmock)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT 600)
  endforeach()
  file(GLOB _extra CONFIGURE_DEPENDS ${dir}/*.cmake)
  foreach(f ${_extra})
    include(${f})
  endforeach()
endfunction()

function(kv_add_fuzz_targets dir)
  cmake_parse_arguments(A "" "" "LINK" ${ARGN})
  file(GLOB _targets CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
  foreach(src ${_targets})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" base ${name})
    add_executable(${name}_replay ${src} ${CMAKE_SOURCE_DIR}/testing/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${A_LINK})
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
