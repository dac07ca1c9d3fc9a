# The transport tests load the stand-in USB library in place of the system one
# and talk to a token service of their own.
file(GLOB _transport_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/transport_*_test.cpp)
foreach(src ${_transport_tests})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(${name} PRIVATE vtoken_testing)
  add_dependencies(${name} kv_libusb_standin kv-vtokend)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
endforeach()
