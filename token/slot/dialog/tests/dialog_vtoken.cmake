# The unplug test drives a virtual token: the stand-in USB library replaces
# the system one and a token service of the test's own plays the token.
target_link_libraries(dialog_unplug_test PRIVATE vtoken_testing)
add_dependencies(dialog_unplug_test kv_libusb_standin kv-vtokend kv-dialog-responder)
set_tests_properties(dialog_unplug_test PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
