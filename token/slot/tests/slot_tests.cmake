# Editions of the slot tests, held as data beside the linked built-in one.
set(_slot_editions ${CMAKE_SOURCE_DIR}/token/slot/editions)
kv_add_edition(slot_edition_product_data ${_slot_editions}/product.json SYMBOL g_pu1SlotEditionProduct)
kv_add_edition(slot_edition_no_model ${_slot_editions}/product.json
               OVERLAY ${CMAKE_CURRENT_LIST_DIR}/editions/no_token_model.json SYMBOL g_pu1SlotEditionNoModel)
kv_add_edition(slot_edition_columns ${_slot_editions}/product.json
               OVERLAY ${CMAKE_CURRENT_LIST_DIR}/editions/columns.json SYMBOL g_pu1SlotEditionColumns)
target_link_libraries(slot_profile_test PRIVATE slot_edition_product_data slot_edition_no_model slot_edition_columns)

# The product's own hook block: the drivers' fillers that exist, the product edition.
add_executable(slot_product_hook_check ${CMAKE_CURRENT_LIST_DIR}/slot_product_hook_check.cpp)
target_link_libraries(slot_product_hook_check PRIVATE kvslot_product_hook kvslot kv_edition_product
                      GTest::gtest_main)
add_test(NAME slot_product_hook_check COMMAND slot_product_hook_check)
set_tests_properties(slot_product_hook_check PROPERTIES LABELS slot TIMEOUT 600)

# Slot tests on the virtual token: the stand-in USB library and a token
# service per test; each test takes a product code of its own.
foreach(_t slot_frame_test slot_token_info_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE vtoken_testing)
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
    add_dependencies(${_t} kv_libusb_standin kv-vtokend)
    set_tests_properties(${_t} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
  endif()
endforeach()

# The Slot layer on both real drivers and the token service's cards: the
# product hook block, so the driver tables are the product's own.
add_executable(slot_drivers_check ${CMAKE_CURRENT_LIST_DIR}/slot_drivers_check.cpp)
target_include_directories(slot_drivers_check PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
target_link_libraries(slot_drivers_check PRIVATE kvslot_product_hook kvslot kv_edition_builtin vtoken_testing
                      vtoken_model dialog_responder_control OpenSSL::Crypto GTest::gtest_main)
add_dependencies(slot_drivers_check kv_libusb_standin kv-vtokend kv-dialog-responder)
add_test(NAME slot_drivers_check COMMAND slot_drivers_check)
set_tests_properties(slot_drivers_check PROPERTIES LABELS slot TIMEOUT 600
                     ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
