# The program itself on a virtual display, beside the scripted responder.
target_compile_definitions(dialog_program_test PRIVATE TOLVENEXTUI_PATH="$<TARGET_FILE:TOLVENExtUI>"
                           DIALOG_CLIENT_PROBE="$<TARGET_FILE:dialog_client_probe>")
add_dependencies(dialog_program_test TOLVENExtUI dialog_client_probe)
set_tests_properties(dialog_program_test PROPERTIES
  LABELS dialog
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${KV_DIALOG_LSAN_SUPPRESSIONS}:print_suppressions=0")
# A preload that holds a thread between showing a window and its loop, built
# without sanitizers; the sanitizer runtime, where it is shared, loads first.
add_library(dialog_loop_start_hold SHARED ${dir}/loop_start_hold.c)
target_compile_options(dialog_loop_start_hold PRIVATE -fno-sanitize=all)
target_link_options(dialog_loop_start_hold PRIVATE -fno-sanitize=all)
target_link_libraries(dialog_loop_start_hold PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(dialog_loop_start_hold PROPERTIES C_VISIBILITY_PRESET default)
add_dependencies(dialog_program_test dialog_loop_start_hold)
target_compile_definitions(dialog_program_test PRIVATE
                           DIALOG_LOOP_HOLD_PRELOAD="${KV_ASAN_RUNTIME} $<TARGET_FILE:dialog_loop_start_hold>")
