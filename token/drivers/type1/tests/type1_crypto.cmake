# The container-key cryptography tests run the type-1 card in process and read
# the virtual token's pool keys.
if(TARGET type1_crypto_test)
  target_link_libraries(type1_crypto_test PRIVATE vtoken_model)
  target_compile_definitions(type1_crypto_test PRIVATE T1C_KEY_DIR="${CMAKE_SOURCE_DIR}/testing/vtoken/keys")
endif()
