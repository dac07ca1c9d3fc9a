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
# The threads test is also one of the programs scripts/tsan runs.
if(TEST manager_threads_test)
  set_tests_properties(manager_threads_test PROPERTIES LABELS "manager;managertsan")
endif()
# The import test reads the PKCS#12 files of the base library's tests.
if(TEST manager_import_test)
  target_compile_definitions(manager_import_test PRIVATE KV_PKI_DATA_DIR="${CMAKE_SOURCE_DIR}/base/pki/tests/data")
endif()
