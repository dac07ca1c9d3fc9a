# The frame test links the SKF objects with the Slot layer over the recording
# driver and looks the exports up in the test build's token library.
target_link_libraries(skf_frame_test PRIVATE kvskf kvslotclient_tokenlib kvslot_test_hook kvslot_recording kvslot
                      kv_edition_builtin)
add_dependencies(skf_frame_test KvTOLVEN)
kv_uses_token_library(skf_frame_test)
