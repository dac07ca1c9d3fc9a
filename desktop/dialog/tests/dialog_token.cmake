# The real program in front of a type-1 token of the virtual token service.
target_include_directories(dialog_token_test PRIVATE ${CMAKE_SOURCE_DIR}/token/transport/tests
                           ${CMAKE_SOURCE_DIR}/token/drivers/type1/tests)
target_link_libraries(dialog_token_test PRIVATE vtoken_testing kvtype1 kvslot_product_hook kv_edition_builtin)
target_compile_definitions(dialog_token_test PRIVATE TOLVENEXTUI_PATH="$<TARGET_FILE:TOLVENExtUI>")
add_dependencies(dialog_token_test TOLVENExtUI kv_libusb_standin kv-vtokend kv-dialog-responder)
set_tests_properties(dialog_token_test PROPERTIES
  LABELS dialog
  ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib;LSAN_OPTIONS=suppressions=${KV_DIALOG_LSAN_SUPPRESSIONS}:print_suppressions=0")
# The dialog server's libraries bring the edition in before the Slot layer
# that reads it: keep its blob from being passed over.
target_link_options(dialog_token_test PRIVATE "LINKER:--undefined=KvConfigData,--undefined=KvConfigDataLen")
