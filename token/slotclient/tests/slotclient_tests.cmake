# The client tests: a stand-in token library with a short table, the test
# variant of libKvTOLVEN on the virtual token, and one small program for each
# of the other two builds of the client.
add_library(slotclient_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/standin/slot_standin.cpp)
target_include_directories(slotclient_standin PRIVATE ${CMAKE_SOURCE_DIR}/token/slot ${CMAKE_SOURCE_DIR}/base)
set_target_properties(slotclient_standin PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/token-test-lib)

set(_slotclient_defs
    KV_SLOTCLIENT_STANDIN="$<TARGET_FILE:slotclient_standin>"
    KV_SLOTCLIENT_RECORDING_LIB="$<TARGET_FILE:KvTOLVEN_recording>")

add_executable(slotclient_manager_check ${CMAKE_CURRENT_LIST_DIR}/slotclient_manager_check.cpp)
target_link_libraries(slotclient_manager_check PRIVATE kvslotclient_manager vtoken_testing GTest::gtest_main)
add_executable(slotclient_tokenlib_check ${CMAKE_CURRENT_LIST_DIR}/slotclient_tokenlib_check.cpp)
target_link_libraries(slotclient_tokenlib_check PRIVATE kvslotclient_tokenlib kvslot_test_hook kvslot_recording kvslot
                      kv_edition_builtin vtoken_testing GTest::gtest_main)

set(_slotclient_programs slotclient_manager_check slotclient_tokenlib_check)
foreach(_t ${_slotclient_programs})
  target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
  add_test(NAME ${_t} COMMAND ${_t})
  set_tests_properties(${_t} PROPERTIES LABELS slotclient TIMEOUT 600)
endforeach()

file(GLOB _slotclient_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/slotclient_*_test.cpp)
foreach(_src ${_slotclient_tests})
  get_filename_component(_t ${_src} NAME_WE)
  list(APPEND _slotclient_programs ${_t})
  target_link_libraries(${_t} PRIVATE vtoken_testing)
endforeach()
foreach(_t ${_slotclient_programs})
  target_compile_definitions(${_t} PRIVATE ${_slotclient_defs})
  target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/standin ${CMAKE_SOURCE_DIR}/token/slot/tests/support)
  add_dependencies(${_t} slotclient_standin KvTOLVEN KvTOLVEN_recording kv_libusb_standin kv-vtokend)
  # Each program names its slot table after its own process id.
  set_tests_properties(${_t} PROPERTIES ENVIRONMENT
                       "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib;KV_SLOT_TEST_PRODUCT=pid")
endforeach()
# They start the test build's token library as it is (the monitor test in its
# second case), with the test edition's slot table and dialog service.
kv_uses_token_library(slotclient_monitor_test slotclient_callback_thread_test)
