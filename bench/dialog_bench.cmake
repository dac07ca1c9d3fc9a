# The dialog exchange runs against the scripted responder, started by the
# client as the dialog server (the bench build uses test paths).
target_link_libraries(kv_bench PRIVATE kvslotdialog dialog_responder_control)
add_dependencies(kv_bench kv-dialog-responder)
