# The manager's tests: a recording stand-in token library (the shim's
# adaptations and exact arguments), the test build's token library on the
# virtual token, and the scripted dialog responder.
add_library(manager_recording_standin SHARED ${CMAKE_CURRENT_LIST_DIR}/standin/recording_standin.cpp)
target_include_directories(manager_recording_standin PRIVATE ${CMAKE_SOURCE_DIR}/token/slot ${CMAKE_SOURCE_DIR}/base)
set_target_properties(manager_recording_standin PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/token-test-lib)

file(GLOB _manager_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/manager_*_test.cpp)
foreach(_src ${_manager_tests})
  get_filename_component(_t ${_src} NAME_WE)
  target_compile_definitions(${_t} PRIVATE KV_MANAGER_RECORDING_LIB="$<TARGET_FILE:manager_recording_standin>")
  target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/standin)
  target_link_libraries(${_t} PRIVATE OpenSSL::Crypto)
  add_dependencies(${_t} manager_recording_standin)
endforeach()

# These load the test build's token library as it is, on the virtual token,
# with the scripted dialog responder as the dialog server.
foreach(_t manager_device_test manager_ops_test manager_threads_test manager_import_test)
  if(TEST ${_t})
    target_link_libraries(${_t} PRIVATE vtoken_testing dialog_responder_control)
    add_dependencies(${_t} KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
    set_tests_properties(${_t} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
    kv_uses_token_library(${_t})
  endif()
endforeach()
# The import test reads the PKCS#12 files of the base library's tests.
if(TEST manager_import_test)
  target_compile_definitions(manager_import_test PRIVATE KV_PKI_DATA_DIR="${CMAKE_SOURCE_DIR}/base/pki/tests/data")
endif()

# The window tests run under a virtual X display of their own (xvfb-run);
# the resources are those of the source folder, the pictures of every window
# shown go to one folder of the build tree.
find_program(KV_XVFB_RUN xvfb-run)
add_executable(manager_window_test ${CMAKE_CURRENT_LIST_DIR}/window/manager_window.cpp)
target_link_libraries(manager_window_test PRIVATE kvmanager_ui vtoken_testing dialog_responder_control OpenSSL::Crypto
                                                  GTest::gtest)
target_include_directories(manager_window_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/standin
                                                       ${CMAKE_SOURCE_DIR}/testing/support)
target_compile_definitions(manager_window_test PRIVATE
  KV_MANAGER_RECORDING_LIB="$<TARGET_FILE:manager_recording_standin>"
  KV_PKI_DATA_DIR="${CMAKE_SOURCE_DIR}/base/pki/tests/data"
  KV_MANAGER_RES_PARENT="${CMAKE_SOURCE_DIR}/desktop/manager"
  KV_MANAGER_SHOT_DIR="${CMAKE_BINARY_DIR}/manager-window-shots")
add_dependencies(manager_window_test manager_recording_standin KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
add_test(NAME manager_window_test
         COMMAND ${KV_XVFB_RUN} -a -s "-screen 0 1280x1024x24" $<TARGET_FILE:manager_window_test>)
set_tests_properties(manager_window_test PROPERTIES LABELS manager TIMEOUT 600
  ENVIRONMENT "LC_ALL=C.UTF-8;LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/window/gtk_lsan_suppressions.txt:print_suppressions=0")
kv_uses_token_library(manager_window_test)

# The main window and the program managertool under a display of their own
# (-ac so that a manager of another user may connect). They start managertool
# and the WebSocket service (its fixed port), so they hold the web tests' lock
# and one of their own (the single-instance events are per login name).
add_executable(manager_main_window_test ${CMAKE_CURRENT_LIST_DIR}/window/manager_main_window.cpp)
target_link_libraries(manager_main_window_test PRIVATE kvmanager_ui vtoken_testing dialog_responder_control
                                                       OpenSSL::Crypto GTest::gtest)
target_include_directories(manager_main_window_test PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/standin
                                                            ${CMAKE_SOURCE_DIR}/testing/support)
target_compile_definitions(manager_main_window_test PRIVATE
  KV_MANAGER_RECORDING_LIB="$<TARGET_FILE:manager_recording_standin>"
  KV_PKI_DATA_DIR="${CMAKE_SOURCE_DIR}/base/pki/tests/data"
  KV_MANAGER_RES_PARENT="${CMAKE_SOURCE_DIR}/desktop/manager"
  KV_MANAGER_PROGRAM="$<TARGET_FILE:managertool>"
  KV_MANAGER_SHOT_DIR="${CMAKE_BINARY_DIR}/manager-window-shots")
add_dependencies(manager_main_window_test manager_recording_standin managertool KvTOLVEN KvTOLVENCtrl kv_libusb_standin kv-vtokend kv-dialog-responder)
add_test(NAME manager_main_window_test
         COMMAND ${KV_XVFB_RUN} -a -s "-ac -screen 0 1280x1024x24" $<TARGET_FILE:manager_main_window_test>)
set_tests_properties(manager_main_window_test PROPERTIES LABELS manager TIMEOUT 900
  RESOURCE_LOCK "web_ports;managertool"
  ENVIRONMENT "LC_ALL=C.UTF-8;LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/window/gtk_lsan_suppressions.txt:print_suppressions=0")
kv_uses_token_library(manager_main_window_test)
# The tree's names once more in a locale without UTF-8, as a login without
# a locale or a program started by a service has it.
add_test(NAME manager_main_window_c_locale_test
         COMMAND ${KV_XVFB_RUN} -a -s "-ac -screen 0 1280x1024x24" $<TARGET_FILE:manager_main_window_test>
                 --gtest_filter=MainWindowTest.ChineseNamesShowInAnyLocale)
set_tests_properties(manager_main_window_c_locale_test PROPERTIES LABELS manager TIMEOUT 300
  RESOURCE_LOCK "web_ports;managertool"
  ENVIRONMENT "LC_ALL=C;LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/window/gtk_lsan_suppressions.txt:print_suppressions=0")
kv_uses_token_library(manager_main_window_c_locale_test)
