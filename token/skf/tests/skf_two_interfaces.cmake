# A program that uses PKCS#11, SKF and the Slot API client at once: a child of
# the test in an IPC folder of its own, while its token is pulled, while its
# C_Finalize meets another thread's SKF_LockDev, and while a thread that holds
# the token with a lock of its own and another thread both make PKCS#11
# calls. The control library's build of the client stands beside the
# library's own interfaces.
foreach(_t skf_client_pulls_test skf_client_finalize_test skf_client_held_token_test)
  target_link_libraries(${_t} PRIVATE skf_test_client kvslotclient_ctrl)
  target_include_directories(${_t} PRIVATE /usr/include/p11-kit-1)
  add_dependencies(${_t} KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
  set_property(TEST ${KV_TEST_ENTRIES_${_t}} APPEND PROPERTY ENVIRONMENT LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
  set_tests_properties(${KV_TEST_ENTRIES_${_t}} PROPERTIES TIMEOUT 600)
  kv_uses_token_library(${KV_TEST_ENTRIES_${_t}})
endforeach()
