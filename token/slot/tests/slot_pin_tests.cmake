# The PIN tests run on the virtual token; the cache tests start a second
# process (the peer) and check cipher texts with OpenSSL; the dialog tests
# answer through the scripted dialog responder.
add_executable(slot_pin_cache_peer ${CMAKE_CURRENT_LIST_DIR}/slot_pin_cache_peer.cpp)
target_link_libraries(slot_pin_cache_peer PRIVATE kvslot_test_hook kvslot_recording kvslot kv_edition_builtin)

foreach(_t slot_pin_test slot_pin_cache_test slot_pin_dialog_test slot_pin_hook_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE vtoken_testing)
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
    add_dependencies(${_t} kv_libusb_standin kv-vtokend)
    set_tests_properties(${_t} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
  endif()
endforeach()

if(TARGET slot_pin_cache_test)
  add_dependencies(slot_pin_cache_test slot_pin_cache_peer)
  target_link_libraries(slot_pin_cache_test PRIVATE OpenSSL::Crypto)
  target_compile_definitions(slot_pin_cache_test PRIVATE SLOT_PIN_PEER="$<TARGET_FILE:slot_pin_cache_peer>")
endif()

if(TARGET slot_pin_dialog_test)
  target_link_libraries(slot_pin_dialog_test PRIVATE dialog_responder_control)
  add_dependencies(slot_pin_dialog_test kv-dialog-responder)
endif()
