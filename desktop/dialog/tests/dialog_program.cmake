# The program itself on a virtual display, beside the scripted responder.
target_compile_definitions(dialog_program_test PRIVATE TOLVENEXTUI_PATH="$<TARGET_FILE:TOLVENExtUI>"
                           DIALOG_CLIENT_PROBE="$<TARGET_FILE:dialog_client_probe>")
add_dependencies(dialog_program_test TOLVENExtUI dialog_client_probe)
set_tests_properties(dialog_program_test PROPERTIES
  LABELS dialog
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${KV_DIALOG_LSAN_SUPPRESSIONS}:print_suppressions=0")
