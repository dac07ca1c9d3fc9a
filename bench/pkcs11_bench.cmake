# The PKCS#11 cases: the bench build's token library loaded by path on the
# token service of slot_bench.cmake, and SoftHSM 2 as the peer.
target_include_directories(kv_bench PRIVATE ${CMAKE_SOURCE_DIR}/token/pkcs11)
target_compile_definitions(kv_bench PRIVATE KV_BENCH_TOKEN_LIB="$<TARGET_FILE:KvTOLVEN>"
                           KV_BENCH_SOFTHSM_LIB="/usr/lib/softhsm/libsofthsm2.so")
add_dependencies(kv_bench KvTOLVEN)
target_link_libraries(kv_bench PRIVATE ${CMAKE_DL_LIBS})
# The object cases seed containers through the Slot function list and make
# the provider's application on type-2 tokens under the edition's name.
target_include_directories(kv_bench PRIVATE ${CMAKE_SOURCE_DIR}/token/slot)
file(READ ${CMAKE_SOURCE_DIR}/token/slot/editions/product.json _kv_edition)
string(JSON _kv_entries LENGTH ${_kv_edition} entries)
math(EXPR _kv_last "${_kv_entries} - 1")
foreach(_i RANGE ${_kv_last})
  string(JSON _kv_id GET ${_kv_edition} entries ${_i} id)
  if(_kv_id STREQUAL "0x00110031")
    string(JSON _kv_app GET ${_kv_edition} entries ${_i} en)
  endif()
endforeach()
target_compile_definitions(kv_bench PRIVATE KV_BENCH_APP_NAME="${_kv_app}")
