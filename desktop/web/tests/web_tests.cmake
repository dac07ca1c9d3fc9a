# The web servers' tests with outside clients. They listen on the fixed ports
# of the product, so they hold a lock of their own; the WebSocket service
# loads this build's token library through the control library.
add_test(NAME web_websocket_client
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/web_websocket_client.py
                 $<TARGET_FILE:KvTOLVENWebSocket> $<TARGET_FILE:kv-vtoken> ${KV_WEB_IDLE_AT_CAP_SECONDS}
                 ${KV_WEB_IDLE_CLOSE_SECONDS})
set_tests_properties(web_websocket_client PROPERTIES LABELS web TIMEOUT 300 RESOURCE_LOCK web_ports)
kv_vtoken_use_service(web_websocket_client)
kv_uses_token_library(web_websocket_client)

target_link_libraries(web_certtext_test PRIVATE kvweb_certtext)
target_link_libraries(web_certrequest_test PRIVATE kvweb_certserver kvweb_skf_table)

# The signing server with curl and raw sockets: the wire format, bounds,
# Host/Origin and concurrency; and its functions on seeded certificates and
# keys, with the dialog responder answering the PIN dialog.
add_test(NAME web_certserver_client
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/web_certserver_client.py wire
                 $<TARGET_FILE:OstrelCertServer> $<TARGET_FILE:kv-vtoken>)
add_test(NAME web_certserver_signing
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/web_certserver_client.py signing
                 $<TARGET_FILE:OstrelCertServer> $<TARGET_FILE:kv-vtoken>
                 ${CMAKE_BINARY_DIR}/dialog-ctest/requests.log $<TARGET_FILE:kv-dialog-responder>)
set_tests_properties(web_certserver_client web_certserver_signing
                     PROPERTIES LABELS web TIMEOUT 300 RESOURCE_LOCK web_ports)
kv_vtoken_use_service(web_certserver_client web_certserver_signing)
kv_uses_token_library(web_certserver_client web_certserver_signing)
kv_dialog_use_responder(web_certserver_signing)

# The WebSocket service built to load a control library that is not there:
# it ends with 0 at once.
add_executable(web_websocket_noctrl ${CMAKE_CURRENT_LIST_DIR}/../websocket/main.cpp)
target_compile_definitions(web_websocket_noctrl PRIVATE KV_WEB_CTRL_LIB="${CMAKE_BINARY_DIR}/missing/libKvTOLVENCtrl.so")
target_link_libraries(web_websocket_noctrl PRIVATE kvweb_websocket)
add_test(NAME web_websocket_noctrl COMMAND web_websocket_noctrl)
set_tests_properties(web_websocket_noctrl PROPERTIES LABELS web TIMEOUT 30 RESOURCE_LOCK web_ports)

# Both servers from a page in headless Chromium, served from an allowed and
# from a refused loopback origin.
add_test(NAME web_chromium_page
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/web_chromium_page.py $<TARGET_FILE:KvTOLVENWebSocket>
                 $<TARGET_FILE:OstrelCertServer> $<TARGET_FILE:kv-vtoken>
                 ${CMAKE_BINARY_DIR}/dialog-ctest/requests.log $<TARGET_FILE:kv-dialog-responder>)
set_tests_properties(web_chromium_page PROPERTIES LABELS web TIMEOUT 300 RESOURCE_LOCK web_ports)
kv_vtoken_use_service(web_chromium_page)
kv_uses_token_library(web_chromium_page)
kv_dialog_use_responder(web_chromium_page)

# Both servers run as this account while a second account tries them; runs
# where the tests run as root (it switches a child to another uid), else skips.
add_test(NAME web_other_account
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/web_other_account.py $<TARGET_FILE:KvTOLVENWebSocket>
                 $<TARGET_FILE:OstrelCertServer> $<TARGET_FILE:kv-vtoken>
                 ${CMAKE_BINARY_DIR}/dialog-ctest/requests.log $<TARGET_FILE:kv-dialog-responder>
                 ${KV_CTRL_READ_FILE_DIRS})
set_tests_properties(web_other_account PROPERTIES LABELS web TIMEOUT 300 RESOURCE_LOCK web_ports SKIP_RETURN_CODE 77)
kv_vtoken_use_service(web_other_account)
kv_uses_token_library(web_other_account)
kv_dialog_use_responder(web_other_account)

# Each outside-client test has a temporary folder of its own, for it and the
# programs it starts; once it passed, nothing it made may be left there.
foreach(_t web_websocket_client web_certserver_client web_certserver_signing web_chromium_page
           web_other_account)
  set_property(TEST ${_t} APPEND PROPERTY ENVIRONMENT KV_WEB_OWN_TMPDIR=${CMAKE_BINARY_DIR}/web-tmp/${_t})
endforeach()

# The signing tests wait for the token library's dialog main session of an
# earlier program to end; its name starts with the test edition's product code.
set_property(TEST web_certserver_signing web_chromium_page web_other_account APPEND PROPERTY ENVIRONMENT
             KV_TEST_PRODUCT_CODE=${KV_TEST_PRODUCT_CODE})

# A Login's PIN through the whole request handling on the stand-in SKF
# functions, watched as the heap frees it.
target_link_libraries(web_certpin_test PRIVATE kvweb_certserver kvweb_skf_standin)
