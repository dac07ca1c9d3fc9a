# The window tests: in a folder of their own with the test resources beside
# the program (one case takes them away for a moment).
set(KV_DIALOG_WINDOW_TEST_DIR ${CMAKE_CURRENT_BINARY_DIR}/windowtest)
target_link_libraries(dialog_window_test PRIVATE dialog_entry_window)
set_target_properties(dialog_window_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_DIALOG_WINDOW_TEST_DIR})
add_custom_command(TARGET dialog_window_test POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_directory ${dir}/res ${KV_DIALOG_WINDOW_TEST_DIR}/res)
# The server they start is a copy of the test server beside resources of its
# own, which one case takes away for a moment: the test server other tests
# run keeps its own.
set(_kv_window_server ${KV_DIALOG_WINDOW_TEST_DIR}/server/dialog_test_server)
file(GLOB _kv_window_server_res CONFIGURE_DEPENDS ${dir}/res/*)
add_custom_command(OUTPUT ${_kv_window_server}
                   COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:dialog_test_server> ${_kv_window_server}
                   COMMAND ${CMAKE_COMMAND} -E copy_directory ${dir}/res ${KV_DIALOG_WINDOW_TEST_DIR}/server/res
                   DEPENDS dialog_test_server ${_kv_window_server_res})
add_custom_target(dialog_window_test_server DEPENDS ${_kv_window_server})
target_compile_definitions(dialog_window_test PRIVATE DIALOG_TEST_SERVER="${_kv_window_server}")
add_dependencies(dialog_window_test dialog_window_test_server)
set_tests_properties(dialog_window_test PROPERTIES
  LABELS dialog
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${KV_DIALOG_LSAN_SUPPRESSIONS}:print_suppressions=0")
