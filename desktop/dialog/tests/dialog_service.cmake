# The server core with test kinds: headless kinds that answer from a
# responder script (the service tests)
# and the one-window kind on the common skeleton (the window tests). It
# lives in a folder of its own with the test resources beside it.
add_library(dialog_entry_window STATIC ${dir}/entry_window.cpp)
target_link_libraries(dialog_entry_window PUBLIC kvdialogserver)
set(KV_DIALOG_TEST_SERVER_DIR ${CMAKE_CURRENT_BINARY_DIR}/testserver)
add_executable(dialog_test_server ${dir}/dialog_test_server.cpp
               ${CMAKE_SOURCE_DIR}/testing/dialogresponder/responder_script.cpp)
target_link_libraries(dialog_test_server PRIVATE dialog_entry_window dialog_responder_control)
target_include_directories(dialog_test_server PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
# The channel runtime's event waits pass through the server's hold (see its
# "hold" command).
target_link_options(dialog_test_server PRIVATE "LINKER:--wrap=semtimedop")
set_target_properties(dialog_test_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KV_DIALOG_TEST_SERVER_DIR})
add_custom_command(TARGET dialog_test_server POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_directory ${dir}/res ${KV_DIALOG_TEST_SERVER_DIR}/res)
target_compile_definitions(dialog_service_test PRIVATE DIALOG_TEST_SERVER="$<TARGET_FILE:dialog_test_server>")
add_dependencies(dialog_service_test dialog_test_server)
set_tests_properties(dialog_service_test PROPERTIES
  LABELS dialog
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${KV_DIALOG_LSAN_SUPPRESSIONS}:print_suppressions=0")
