# The type-1 command tests use the transport's made-up device list; the
# tests against the virtual token load the stand-in USB library.
file(GLOB _type1_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/type1_*_test.cpp)
foreach(src ${_type1_tests})
  get_filename_component(name ${src} NAME_WE)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/token/transport/tests)
  target_link_libraries(${name} PRIVATE kv_edition_builtin)
endforeach()
file(GLOB _type1_vtoken_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/type1_vtoken_*_test.cpp)
foreach(src ${_type1_vtoken_tests})
  get_filename_component(name ${src} NAME_WE)
  target_link_libraries(${name} PRIVATE vtoken_testing)
  add_dependencies(${name} kv_libusb_standin kv-vtokend)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
endforeach()
# The volume tests run the virtual token's type-1 card in process.
if(TARGET type1_volume_test)
  target_link_libraries(type1_volume_test PRIVATE vtoken_model)
endif()
