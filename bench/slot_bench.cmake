# The Slot API frame on the virtual token: the Slot layer with the recording
# driver in process, the stand-in USB library, a token service of its own,
# and the client's control-library build for the monitor case.
target_link_libraries(kv_bench PRIVATE kvslot_test_hook kvslot_recording kvslot kv_edition_builtin kvslotclient_ctrl
                      vtoken_client kv_libusb_standin)
target_include_directories(kv_bench PRIVATE ${CMAKE_SOURCE_DIR}/testing/vtoken/bench)
target_compile_definitions(kv_bench PRIVATE KV_VTOKEND_PATH="$<TARGET_FILE:kv-vtokend>"
                           KV_SLOT_RECORDING_LIB="$<TARGET_FILE:KvTOLVEN_recording>")
add_dependencies(kv_bench kv-vtokend KvTOLVEN_recording)
