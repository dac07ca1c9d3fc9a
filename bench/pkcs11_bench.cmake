# The PKCS#11 cases: the bench build's token library loaded by path on the
# token service of slot_bench.cmake, and SoftHSM 2 as the peer.
target_include_directories(kv_bench PRIVATE ${CMAKE_SOURCE_DIR}/token/pkcs11)
target_compile_definitions(kv_bench PRIVATE KV_BENCH_TOKEN_LIB="$<TARGET_FILE:KvTOLVEN>"
                           KV_BENCH_SOFTHSM_LIB="/usr/lib/softhsm/libsofthsm2.so")
add_dependencies(kv_bench KvTOLVEN)
target_link_libraries(kv_bench PRIVATE ${CMAKE_DL_LIBS})
