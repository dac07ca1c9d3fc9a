# Slot storage tests: the virtual token, and the recording driver's token
# storage compiled into each program.
foreach(_t slot_app_test slot_storage_test slot_token_mgmt_test)
  if(TARGET ${_t})
    target_sources(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support/recording_store.cpp)
    target_link_libraries(${_t} PRIVATE vtoken_testing)
    target_include_directories(${_t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/support)
    add_dependencies(${_t} kv_libusb_standin kv-vtokend)
    set_tests_properties(${_t} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
  endif()
endforeach()
