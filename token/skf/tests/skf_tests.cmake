# The frame test links the SKF objects with the Slot layer over the recording
# driver and looks the exports up in the test build's token library.
target_link_libraries(skf_frame_test PRIVATE kvskf kvslotclient_tokenlib kvslot_test_hook kvslot_recording kvslot
                      kv_edition_builtin)
add_dependencies(skf_frame_test KvTOLVEN)
kv_uses_token_library(skf_frame_test)

# The test client: an outside application that loads the token library of
# this build by path, with a token service and a dialog responder of its own.
add_library(skf_test_client STATIC ${CMAKE_CURRENT_LIST_DIR}/client/skf_client.cpp
            ${CMAKE_CURRENT_LIST_DIR}/client/skf_cryptoki.cpp)
target_include_directories(skf_test_client PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/testing/support
                           /usr/include/p11-kit-1)
target_link_libraries(skf_test_client PUBLIC vtoken_testing vtoken_client dialog_responder_control GTest::gtest
                      ${CMAKE_DL_LIBS})
target_compile_definitions(skf_test_client PUBLIC SKF_CLIENT_LIBRARY="$<TARGET_FILE:KvTOLVEN>")
add_executable(skf_client_helper ${CMAKE_CURRENT_LIST_DIR}/client/skf_client_helper.cpp)
target_compile_definitions(skf_client_helper PRIVATE SKF_CLIENT_LIBRARY="$<TARGET_FILE:KvTOLVEN>")
target_include_directories(skf_client_helper PRIVATE ${CMAKE_SOURCE_DIR}/testing/support ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(skf_client_helper PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
target_compile_definitions(skf_test_client PUBLIC SKF_CLIENT_HELPER="$<TARGET_FILE:skf_client_helper>")
foreach(_t skf_client_device_test skf_client_events_test skf_client_lock_test skf_client_deadlock_test
       skf_client_fork_test)
  target_link_libraries(${_t} PRIVATE skf_test_client)
  add_dependencies(${_t} KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder skf_client_helper)
  set_property(TEST ${KV_TEST_ENTRIES_${_t}} APPEND PROPERTY ENVIRONMENT LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
  set_tests_properties(${KV_TEST_ENTRIES_${_t}} PROPERTIES TIMEOUT 600)
  kv_uses_token_library(${KV_TEST_ENTRIES_${_t}})
endforeach()
# The same program as a long soak outside the default run.
add_test(NAME skf_client_deadlock_soak COMMAND skf_client_deadlock_test)
set_tests_properties(skf_client_deadlock_soak PROPERTIES LABELS perf TIMEOUT 1200
  ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib;KV_SKF_DEADLOCK_CYCLES=500")
kv_uses_token_library(skf_client_deadlock_soak)

# Keys and ciphertext of OpenSSL as the other side of the conversions.
target_link_libraries(skf_convert_openssl_test PRIVATE OpenSSL::Crypto)

# The hook block over the Slot layer with the recording driver.
target_link_libraries(skf_hooks_test PRIVATE kvskf kvslotclient_tokenlib kvslot_test_hook kvslot_recording kvslot
                      kv_edition_builtin vtoken_testing kv_libusb_standin)
target_include_directories(skf_hooks_test PRIVATE ${CMAKE_SOURCE_DIR}/token/slot/tests/support
                           ${CMAKE_SOURCE_DIR}/token)
kv_uses_token_library(skf_hooks_test)

# OpenSSL on the other side of the cipher, digest, MAC and external-key tests.
add_library(skf_test_openssl STATIC ${CMAKE_CURRENT_LIST_DIR}/client/skf_openssl.cpp)
target_link_libraries(skf_test_openssl PUBLIC skf_test_client OpenSSL::Crypto)
target_link_libraries(skf_client_device_test PRIVATE skf_test_openssl)
foreach(_t skf_client_extkey_test skf_client_symm_test skf_client_skey_test skf_client_import_test)
  target_link_libraries(${_t} PRIVATE skf_test_openssl)
  add_dependencies(${_t} KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
  set_property(TEST ${KV_TEST_ENTRIES_${_t}} APPEND PROPERTY ENVIRONMENT LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
  set_tests_properties(${KV_TEST_ENTRIES_${_t}} PROPERTIES TIMEOUT 600)
  kv_uses_token_library(${KV_TEST_ENTRIES_${_t}})
endforeach()
