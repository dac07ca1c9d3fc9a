# The type-1 command tests use the transport's made-up device list; the
# tests against the virtual token load the stand-in USB library.
file(GLOB _type1_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/type1_*_test.cpp)
foreach(src ${_type1_tests})
  get_filename_component(name ${src} NAME_WE)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/token/transport/tests)
  target_link_libraries(${name} PRIVATE kv_edition_builtin)
endforeach()
# The tests against the token service, with the scripted dialog responder as
# the dialog server.
file(GLOB _type1_vtoken_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/type1_vtoken_*_test.cpp)
foreach(src ${_type1_vtoken_tests})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(${name} PRIVATE vtoken_testing dialog_responder_control)
  add_dependencies(${name} kv_libusb_standin kv-vtokend kv-dialog-responder)
  set_tests_properties(${KV_TEST_ENTRIES_${name}} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
endforeach()
# The tests that run the virtual token's type-1 card in process.
foreach(t type1_volume_test type1_login_test type1_files_test type1_store_test type1_lifecycle_test
          type1_keys_test type1_skeys_test type1_pin_test type1_crypto_test)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE vtoken_model)
  endif()
endforeach()
# The container-key cryptography tests read the virtual token's pool keys.
if(TARGET type1_crypto_test)
  target_compile_definitions(type1_crypto_test PRIVATE T1C_KEY_DIR="${CMAKE_SOURCE_DIR}/testing/vtoken/keys")
endif()
