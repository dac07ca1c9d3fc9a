# The web servers' tests with outside clients. They listen on the fixed ports
# of the product, so they hold a lock of their own; the WebSocket service
# loads this build's token library through the control library.
add_test(NAME web_websocket_client
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/web_websocket_client.py
                 $<TARGET_FILE:KvTOLVENWebSocket> $<TARGET_FILE:kv-vtoken>)
set_tests_properties(web_websocket_client PROPERTIES LABELS web TIMEOUT 300 RESOURCE_LOCK web_ports)
kv_vtoken_use_service(web_websocket_client)
kv_uses_token_library(web_websocket_client)

target_link_libraries(web_certtext_test PRIVATE kvweb_certtext)
target_link_libraries(web_certrequest_test PRIVATE kvweb_certserver)
