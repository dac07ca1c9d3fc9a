# The PKCS#12 case opens a file of the PKI tests, by its absolute path: the
# program finds it wherever it is built or run.
target_compile_definitions(kv_bench PRIVATE
                           KV_BENCH_PKCS12_DEFAULT="${CMAKE_SOURCE_DIR}/base/pki/tests/data/p12_default.p12")
