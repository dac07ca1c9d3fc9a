# Two programs on one token that share no IPC folder: children of the test,
# each in IPC namespaces of its own, load the test build's token library by
# path and use its SKF and PKCS#11 functions (the public PKCS#11 header).
target_link_libraries(skf_client_two_programs_test PRIVATE skf_test_client skf_test_openssl)
target_include_directories(skf_client_two_programs_test PRIVATE /usr/include/p11-kit-1)
add_dependencies(skf_client_two_programs_test KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
set_property(TEST skf_client_two_programs_test APPEND PROPERTY ENVIRONMENT
             LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
kv_uses_token_library(skf_client_two_programs_test)
