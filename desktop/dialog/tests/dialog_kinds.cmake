# The dialog kinds in process, on a virtual display of the test's own: in a
# folder of their own with the program's resources beside them, and with an
# edition that holds a fingerprint text the product edition leaves out.
set(KV_DIALOG_KINDS_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/kindstest)
set_target_properties(dialog_kinds_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_DIALOG_KINDS_TEST_DIR})
add_custom_command(TARGET dialog_kinds_test POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/res
                           ${KV_DIALOG_KINDS_TEST_DIR}/res)
kv_add_edition(dialog_kinds_test_edition ${CMAKE_SOURCE_DIR}/token/slot/editions/product.json
               OVERLAY ${dir}/dialog_kinds_texts.json SYMBOL g_dialogKindsTestEdition)
target_link_libraries(dialog_kinds_test PRIVATE dialog_kinds_test_edition)
set_tests_properties(dialog_kinds_test PROPERTIES
  LABELS dialog
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${KV_DIALOG_LSAN_SUPPRESSIONS}:print_suppressions=0")
