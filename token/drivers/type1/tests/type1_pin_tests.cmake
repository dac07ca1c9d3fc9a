# The PIN operations: in process against the card model, and against the token
# service with the scripted dialog responder for the confirmation windows.
if(TARGET type1_pin_test)
  target_link_libraries(type1_pin_test PRIVATE vtoken_model)
endif()
if(TARGET type1_vtoken_pin_test)
  target_link_libraries(type1_vtoken_pin_test PRIVATE dialog_responder_control)
  add_dependencies(type1_vtoken_pin_test kv-dialog-responder)
endif()
