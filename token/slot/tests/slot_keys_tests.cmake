# Key, signature and hash tests: the virtual token and OpenSSL on the token side.
foreach(_t slot_hash_test slot_keys_test)
  if(TARGET ${_t})
    target_link_libraries(${_t} PRIVATE vtoken_testing OpenSSL::Crypto)
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
    add_dependencies(${_t} kv_libusb_standin kv-vtokend)
    set_tests_properties(${_t} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
  endif()
endforeach()
