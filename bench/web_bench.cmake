# The web servers' load cases: the service, the signing server and the two
# plain reference servers, started by the cases on the token service of
# slot_bench.cmake with the stand-in USB library first on their library path.
add_executable(web_echo_server web_echo_server.cpp)
target_link_libraries(web_echo_server PRIVATE PkgConfig::LIBWEBSOCKETS)
add_executable(web_plain_http web_plain_http.cpp)
target_compile_definitions(kv_bench PRIVATE KV_WEB_SERVICE_PATH="$<TARGET_FILE:KvTOLVENWebSocket>"
                           KV_WEB_CERT_SERVER_PATH="$<TARGET_FILE:OstrelCertServer>"
                           KV_WEB_ECHO_PATH="$<TARGET_FILE:web_echo_server>"
                           KV_WEB_PLAIN_HTTP_PATH="$<TARGET_FILE:web_plain_http>"
                           KV_STANDIN_DIR="$<TARGET_FILE_DIR:kv_libusb_standin>")
add_dependencies(kv_bench web_echo_server web_plain_http KvTOLVENWebSocket OstrelCertServer KvTOLVENCtrl KvTOLVEN)
