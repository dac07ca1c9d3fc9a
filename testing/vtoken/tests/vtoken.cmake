# Test programs of this folder find the service binary through the fixture
# library; the product's libraries must only need what the stand-in exports.
add_test(NAME vtoken_standin_exports
         COMMAND ${CMAKE_COMMAND} -E env bash ${VT_DIR}/tests/check_exports.sh
                 $<TARGET_FILE:kv_libusb_standin> ${KV_PATH_TOKEN_LIB} ${KV_PATH_CTRL_LIB})
set_tests_properties(vtoken_standin_exports PROPERTIES LABELS vtoken SKIP_RETURN_CODE 77)

# A service shared by the tests of a CTest run that ask for the fixture
# vtoken_service (FIXTURES_REQUIRED) and read KV_VTOKEN_SOCKET.
set(VT_CTEST_SOCKET ${CMAKE_BINARY_DIR}/vtoken-ctest/service.sock)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/vtoken-ctest)
add_test(NAME vtoken_service_start
         COMMAND bash ${VT_DIR}/tests/service_start.sh $<TARGET_FILE:kv-vtokend> $<TARGET_FILE:kv-vtoken>
                 ${VT_CTEST_SOCKET})
add_test(NAME vtoken_service_stop
         COMMAND bash ${VT_DIR}/tests/service_stop.sh $<TARGET_FILE:kv-vtoken> ${VT_CTEST_SOCKET})
set_tests_properties(vtoken_service_start PROPERTIES FIXTURES_SETUP vtoken_service LABELS vtoken RESOURCE_LOCK vtoken_ctest)
set_tests_properties(vtoken_service_stop PROPERTIES FIXTURES_CLEANUP vtoken_service LABELS vtoken RESOURCE_LOCK vtoken_ctest)

# The command-line tool against the shared service.
add_test(NAME vtoken_cli_roundtrip
         COMMAND bash ${VT_DIR}/tests/cli_roundtrip.sh $<TARGET_FILE:kv-vtoken> ${VT_CTEST_SOCKET})
set_tests_properties(vtoken_cli_roundtrip PROPERTIES FIXTURES_REQUIRED vtoken_service LABELS vtoken
                     RESOURCE_LOCK vtoken_ctest ENVIRONMENT KV_VTOKEN_SOCKET=${VT_CTEST_SOCKET})

# For test folders added after this one: kv_vtoken_use_service(<test>...)
# runs the tests against the shared service, with the stand-in library first
# on the library path (product libraries that link the system USB library
# then load the stand-in instead).
function(kv_vtoken_use_service)
  foreach(t ${ARGN})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED vtoken_service)
    set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK vtoken_ctest)
    set_property(TEST ${t} APPEND PROPERTY ENVIRONMENT
                 KV_VTOKEN_SOCKET=${CMAKE_BINARY_DIR}/vtoken-ctest/service.sock
                 LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib)
  endforeach()
endfunction()

# Tests that start the service and the control tool themselves.
target_compile_definitions(vtoken_robustness_test PRIVATE KV_VTOKEND_PATH="$<TARGET_FILE:kv-vtokend>"
                           KV_VTOKEN_TOOL_PATH="$<TARGET_FILE:kv-vtoken>")
add_dependencies(vtoken_robustness_test kv-vtokend kv-vtoken)

# The type-1 card's tests read hand-written reference data.
foreach(t vtoken_type1_card_test vtoken_type1_keys_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE VT_TEST_DATA="${VT_DIR}/tests/data" VT_KEY_DIR="${VT_DIR}/keys")
  endif()
endforeach()
