# The second client process of the launch tests.
add_executable(dialog_client_probe ${dir}/dialog_client_probe.cpp)
target_link_libraries(dialog_client_probe PRIVATE kvslotdialog)
target_compile_definitions(dialog_launch_test PRIVATE DIALOG_PROBE_PATH="$<TARGET_FILE:dialog_client_probe>")
add_dependencies(dialog_launch_test dialog_client_probe kv-dialog-responder)
