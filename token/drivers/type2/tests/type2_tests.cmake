# The byte-level tests use the transport's made-up device.
file(GLOB _type2_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/type2_*_test.cpp)
foreach(src ${_type2_tests})
  get_filename_component(name ${src} NAME_WE)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/token/transport/tests)
endforeach()
