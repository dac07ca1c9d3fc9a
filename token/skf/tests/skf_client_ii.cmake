# The application-level SKF functions through the test client: PINs and device
# authentication, applications and files, containers and keys, signatures and
# decryption.
foreach(_t skf_client_pin_test skf_client_app_test skf_client_container_test skf_client_sign_test
       skf_client_decrypt_test)
  target_link_libraries(${_t} PRIVATE skf_test_client OpenSSL::Crypto)
  add_dependencies(${_t} KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder skf_client_helper)
  set_property(TEST ${_t} APPEND PROPERTY ENVIRONMENT LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
  set_tests_properties(${_t} PROPERTIES TIMEOUT 600)
  kv_uses_token_library(${_t})
endforeach()
