# The session-key tests run the virtual token's type-1 card in process.
if(TARGET type1_skeys_test)
  target_link_libraries(type1_skeys_test PRIVATE vtoken_model)
endif()
