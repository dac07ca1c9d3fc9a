# Two programs on one token that share no IPC folder: children of the test,
# each in IPC namespaces of its own, load the test build's token library by
# path and use its SKF and PKCS#11 functions (the public PKCS#11 header). The
# same for a program whose call waits for a person and the others meanwhile.
foreach(_t skf_client_two_programs_test skf_client_person_wait_test)
  target_link_libraries(${_t} PRIVATE skf_test_client)
  target_include_directories(${_t} PRIVATE /usr/include/p11-kit-1)
  add_dependencies(${_t} KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
  set_property(TEST ${KV_TEST_ENTRIES_${_t}} APPEND PROPERTY ENVIRONMENT LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
  kv_uses_token_library(${KV_TEST_ENTRIES_${_t}})
endforeach()
target_link_libraries(skf_client_two_programs_test PRIVATE skf_test_openssl)
