# The server core with headless test kinds that answer from a responder
# script, for the service tests (which also run under ThreadSanitizer).
add_executable(dialog_test_server ${dir}/dialog_test_server.cpp
               ${CMAKE_SOURCE_DIR}/testing/dialogresponder/responder_script.cpp)
target_link_libraries(dialog_test_server PRIVATE kvdialogserver dialog_responder_control)
target_compile_definitions(dialog_service_test PRIVATE DIALOG_TEST_SERVER="$<TARGET_FILE:dialog_test_server>")
add_dependencies(dialog_service_test dialog_test_server)
set_tests_properties(dialog_service_test PROPERTIES
  LABELS "dialog;dialogcore"
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${KV_DIALOG_LSAN_SUPPRESSIONS}:print_suppressions=0")
