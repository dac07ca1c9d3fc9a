# The second client process of the launch tests.
add_executable(dialog_client_probe ${dir}/dialog_client_probe.cpp)
target_link_libraries(dialog_client_probe PRIVATE kvslotdialog)
target_include_directories(dialog_client_probe PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
target_compile_definitions(dialog_launch_test PRIVATE DIALOG_PROBE_PATH="$<TARGET_FILE:dialog_client_probe>")
add_dependencies(dialog_launch_test dialog_client_probe kv-dialog-responder)

# A client process run by CTest against the shared responder control.
add_test(NAME dialog_probe_with_ctest_responder COMMAND dialog_client_probe 5C0FFEE)
set_tests_properties(dialog_probe_with_ctest_responder PROPERTIES LABELS dialog PASS_REGULAR_EXPRESSION "result=0x0\n")
kv_dialog_use_responder(dialog_probe_with_ctest_responder)
