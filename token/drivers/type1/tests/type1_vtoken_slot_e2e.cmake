# The Slot API end to end against the token service, with the scripted
# dialog responder as the dialog server.
foreach(t type1_vtoken_slotpin_test type1_vtoken_slotkeys_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE dialog_responder_control)
    add_dependencies(${t} kv-dialog-responder)
  endif()
endforeach()
