# The SKF cases: the bench build's token library loaded by path on the token
# service of slot_bench.cmake, with the test client's own GM/T 0016 header.
target_include_directories(kv_bench PRIVATE ${CMAKE_SOURCE_DIR}/token/skf/tests/client)
