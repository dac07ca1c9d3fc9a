# The byte-level tests use the transport's made-up device; the end-to-end
# tests talk to a token service of their own through the stand-in USB library.
file(GLOB _type2_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/type2_*_test.cpp)
foreach(src ${_type2_tests})
  get_filename_component(name ${src} NAME_WE)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/token/transport/tests)
  target_link_libraries(${name} PRIVATE vtoken_testing vtoken_model)
  add_dependencies(${name} kv_libusb_standin kv-vtokend)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
endforeach()
