# The control library's tests. The frame test needs no token; the others load
# the control library of this build, which loads the token library of this
# build, run against the shared virtual token service and answer dialogs with
# a responder control of their own.
target_link_libraries(ctrl_frame_test PRIVATE kvctrl_dn)
target_compile_definitions(ctrl_frame_test PRIVATE CTRL_LIB_PATH="$<TARGET_FILE:KvTOLVENCtrl>")

# The test authority and signature verification need no token; OpenSSL and
# the virtual token's own key helpers hold the other side's keys.
target_link_libraries(ctrl_authority_test PRIVATE kvbase vtoken_model OpenSSL::Crypto)
target_include_directories(ctrl_authority_test PRIVATE ${CMAKE_SOURCE_DIR}/testing/vtoken)

foreach(_t ctrl_token_test ctrl_store_test ctrl_enroll_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE kvbase vtoken_client dialog_responder_control OpenSSL::Crypto)
    target_include_directories(${_t} PRIVATE ${CMAKE_SOURCE_DIR}/token/slot ${CMAKE_SOURCE_DIR}/testing/vtoken)
    add_dependencies(${_t} KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
    kv_vtoken_use_service(${_t})
    kv_uses_token_library(${_t})
  endif()
endforeach()
if(TARGET ctrl_enroll_test)
  target_link_libraries(ctrl_enroll_test PRIVATE vtoken_model)
endif()

# The unblock test needs no token: the command builders and the server side
# against OpenSSL, with the test key pairs of the virtual token.
target_link_libraries(ctrl_unblock_test PRIVATE kvctrl_unblock kvbase OpenSSL::Crypto)
target_compile_definitions(ctrl_unblock_test PRIVATE CTRL_TEST_KEYS_DIR="${CMAKE_SOURCE_DIR}/testing/vtoken/keys")
if(TARGET ctrl_remote_test)
  target_link_libraries(ctrl_remote_test PRIVATE kvbase vtoken_client dialog_responder_control OpenSSL::Crypto)
  target_include_directories(ctrl_remote_test PRIVATE ${CMAKE_SOURCE_DIR}/token/slot ${CMAKE_SOURCE_DIR}/testing/vtoken)
  target_compile_definitions(ctrl_remote_test PRIVATE CTRL_TEST_KEYS_DIR="${CMAKE_SOURCE_DIR}/testing/vtoken/keys")
  add_dependencies(ctrl_remote_test KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
  kv_vtoken_use_service(ctrl_remote_test)
  kv_uses_token_library(ctrl_remote_test)
endif()

# The method service's conversions, native-messaging frames, wiping and
# confined file reads, from its own static library alone (not the built
# control library, whose exports would take the service's place): no token
# and no control API. Every block the base library frees passes through the
# test first.
set_property(TARGET ctrl_convert_test PROPERTY LINK_LIBRARIES kvctrl_service kvbase GTest::gtest_main GTest::gmock)
target_link_options(ctrl_convert_test PRIVATE -Wl,--wrap=KvMemFree)

# The method service of the built control library against virtual tokens;
# answers are parsed with the JSON library itself, the remote unblock's texts
# checked with OpenSSL and the test server keys.
if(TARGET ctrl_method_test)
  target_link_libraries(ctrl_method_test PRIVATE kvbase vtoken_client dialog_responder_control PkgConfig::JSONCPP
                        OpenSSL::Crypto)
  target_include_directories(ctrl_method_test PRIVATE ${CMAKE_SOURCE_DIR}/token/slot ${CMAKE_SOURCE_DIR}/testing/vtoken)
  target_compile_definitions(ctrl_method_test PRIVATE CTRL_TEST_KEYS_DIR="${CMAKE_SOURCE_DIR}/testing/vtoken/keys")
  add_dependencies(ctrl_method_test KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
  kv_vtoken_use_service(ctrl_method_test)
  kv_uses_token_library(ctrl_method_test)
endif()

# A native-messaging host for tests (not installed) and a client in Python
# that drives it over pipes as a browser does.
add_executable(ctrl_native_host ${CMAKE_CURRENT_LIST_DIR}/ctrl_native_host.cpp)
target_link_libraries(ctrl_native_host PRIVATE KvTOLVENCtrl kvbase)
add_dependencies(ctrl_native_host KvTOLVEN kv_libusb_standin kv-vtokend kv-dialog-responder)
add_test(NAME ctrl_native_client COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/ctrl_native_client.py
                                         $<TARGET_FILE:ctrl_native_host>)
set_tests_properties(ctrl_native_client PROPERTIES LABELS ctrl TIMEOUT 300)
kv_vtoken_use_service(ctrl_native_client)
kv_uses_token_library(ctrl_native_client)

