# The header cross-check compiles the reference layouts in a unit of their own.
if(TARGET pkcs11_header_test)
  target_sources(pkcs11_header_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pkcs11_header_reference.cpp)
  target_include_directories(pkcs11_header_test PRIVATE /usr/include/p11-kit-1)
endif()
# These tests compare with OpenSSL or read back with it what the key encodings write.
foreach(_t pkcs11_operations_test pkcs11_ciphers_test pkcs11_token_ops_test pkcs11_keys_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE OpenSSL::Crypto)
  endif()
endforeach()
