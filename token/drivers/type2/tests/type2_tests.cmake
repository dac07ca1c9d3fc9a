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

# Changes cut at each card command through the Slot layer, by programs of
# their own (killed, or started afresh with IPC of their own).
add_executable(type2_changes_check ${CMAKE_CURRENT_LIST_DIR}/type2_changes_check.cpp
               ${CMAKE_CURRENT_LIST_DIR}/support/type2_product_hook.cpp)
target_include_directories(type2_changes_check PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
target_link_libraries(type2_changes_check PRIVATE kvtype2 kvslot kv_edition_builtin vtoken_testing vtoken_model
                      GTest::gtest_main)
add_dependencies(type2_changes_check kv_libusb_standin kv-vtokend)
target_compile_definitions(type2_changes_check PRIVATE KV_T2_TEST_KEYS="${CMAKE_SOURCE_DIR}/testing/vtoken/keys")
add_test(NAME type2_changes_check COMMAND type2_changes_check)
set_tests_properties(type2_changes_check PROPERTIES LABELS type2 TIMEOUT 900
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

# The ended process of the reclaim test is started as the tests start programs.
if(TARGET type2_objectroom_vtoken_test)
  target_include_directories(type2_objectroom_vtoken_test PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
endif()

# Records a program without the login plants, through the token library of
# this build, and a second PKCS#11 program with IPC of its own.
if(TARGET type2_planted_records_client_test)
  target_link_libraries(type2_planted_records_client_test PRIVATE skf_test_client OpenSSL::Crypto)
  target_include_directories(type2_planted_records_client_test PRIVATE ${CMAKE_SOURCE_DIR}/testing/support
                             /usr/include/p11-kit-1)
  target_compile_definitions(type2_planted_records_client_test PRIVATE
                             KV_T2_P11_HELPER="$<TARGET_FILE:type2_p11_helper>")
  add_dependencies(type2_planted_records_client_test KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder
                   type2_p11_helper)
  set_tests_properties(type2_planted_records_client_test PROPERTIES TIMEOUT 600)
  kv_uses_token_library(type2_planted_records_client_test)
endif()

# The full file list through the token library of this build, as outside
# programs use it (the SKF test client), and second PKCS#11 processes (some
# with IPC of their own) that make objects or are killed in the middle of a
# create or replace, or make objects through the Slot API and write them
# later.
if(TARGET type2_objectroom_client_test)
  add_executable(type2_p11_helper ${CMAKE_CURRENT_LIST_DIR}/support/type2_p11_helper.cpp)
  target_compile_definitions(type2_p11_helper PRIVATE KV_T2_TOKEN_LIBRARY="$<TARGET_FILE:KvTOLVEN>")
  target_include_directories(type2_p11_helper PRIVATE /usr/include/p11-kit-1 ${CMAKE_SOURCE_DIR}/testing/support
                             ${CMAKE_BINARY_DIR}/generated ${CMAKE_SOURCE_DIR}/token/slot
                             $<TARGET_PROPERTY:kvbase,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(type2_p11_helper PRIVATE ${CMAKE_DL_LIBS})
  target_link_libraries(type2_objectroom_client_test PRIVATE skf_test_client)
  target_include_directories(type2_objectroom_client_test PRIVATE ${CMAKE_SOURCE_DIR}/testing/support
                             /usr/include/p11-kit-1)
  target_compile_definitions(type2_objectroom_client_test PRIVATE
                             KV_T2_P11_HELPER="$<TARGET_FILE:type2_p11_helper>")
  add_dependencies(type2_objectroom_client_test KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder
                   type2_p11_helper)
  set_tests_properties(type2_objectroom_client_test PROPERTIES TIMEOUT 600)
  kv_uses_token_library(type2_objectroom_client_test)
endif()
