# The mulx/adx product exists only in optimised code (its block needs more
# registers than -O0 leaves free), so this test is optimised like the product
# it compares: at the test build's -O0 it could only skip. The shared
# precompiled header is built at -O0 and would not apply to it.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/crypto_sm9_mulpath_test.cpp PROPERTIES
                            COMPILE_OPTIONS -O2 SKIP_PRECOMPILE_HEADERS ON)
