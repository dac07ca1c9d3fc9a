# The container-key tests run the virtual token's type-1 card in process.
if(TARGET type1_keys_test)
  target_link_libraries(type1_keys_test PRIVATE vtoken_model)
endif()
