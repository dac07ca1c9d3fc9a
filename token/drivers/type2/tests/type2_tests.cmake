# The byte-level tests use the transport's made-up device; the end-to-end
# tests talk to a token service of their own through the stand-in USB library.
file(GLOB _type2_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/type2_*_test.cpp)
foreach(src ${_type2_tests})
  get_filename_component(name ${src} NAME_WE)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/token/transport/tests)
  target_link_libraries(${name} PRIVATE vtoken_testing vtoken_model)
  add_dependencies(${name} kv_libusb_standin kv-vtokend)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
endforeach()

# The driver behind the Slot layer: a program of its own, whose product hook
# block installs the type-2 table instead of the recording driver.
add_executable(type2_slot_check ${CMAKE_CURRENT_LIST_DIR}/type2_slot_check.cpp
               ${CMAKE_CURRENT_LIST_DIR}/support/type2_product_hook.cpp)
target_link_libraries(type2_slot_check PRIVATE kvtype2 kvslot kv_edition_builtin vtoken_testing vtoken_model
                      GTest::gtest_main)
add_dependencies(type2_slot_check kv_libusb_standin kv-vtokend)
add_test(NAME type2_slot_check COMMAND type2_slot_check)
set_tests_properties(type2_slot_check PROPERTIES LABELS type2 TIMEOUT 600
                     ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")

# The fingerprint confirmation through the scripted dialog responder.
if(TARGET type2_fpdialog_test)
  target_link_libraries(type2_fpdialog_test PRIVATE dialog_responder_control)
  add_dependencies(type2_fpdialog_test kv-dialog-responder)
endif()

# The envelope tests import a 4,096-bit key of the virtual token's key files.
if(TARGET type2_imports_vtoken_test)
  target_compile_definitions(type2_imports_vtoken_test PRIVATE KV_T2_TEST_KEYS="${CMAKE_SOURCE_DIR}/testing/vtoken/keys")
endif()

# The dead-frame scan needs frames on the stack: the sanitizer's fake stack
# would keep them apart (the test skips itself when it finds one).
if(TARGET type2_pincmds_test)
  set_tests_properties(type2_pincmds_test PROPERTIES ENVIRONMENT_MODIFICATION
                       "ASAN_OPTIONS=string_append::detect_stack_use_after_return=0")
endif()
