# Slot API objects of two programs with IPC of their own: children of the test
# load the test build's token library by path and call its Slot function list.
target_link_libraries(slot_client_marks_test PRIVATE skf_test_client)
add_dependencies(slot_client_marks_test KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
set_property(TEST slot_client_marks_test APPEND PROPERTY ENVIRONMENT
             LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
kv_uses_token_library(slot_client_marks_test)
