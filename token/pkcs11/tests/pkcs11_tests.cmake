# The header cross-check compiles the reference layouts in a unit of their own.
if(TARGET pkcs11_header_test)
  target_sources(pkcs11_header_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pkcs11_header_reference.cpp)
  target_include_directories(pkcs11_header_test PRIVATE /usr/include/p11-kit-1)
endif()
# OpenSSL reads back what the key encodings write.
if(TARGET pkcs11_keys_test)
  target_link_libraries(pkcs11_keys_test PRIVATE OpenSSL::Crypto)
endif()
