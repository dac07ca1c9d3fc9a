# The peer program of the cross-process tests, and its path in every ipc test.
add_executable(ipc_peer ${CMAKE_CURRENT_LIST_DIR}/ipc_peer.cpp)
target_link_libraries(ipc_peer PRIVATE kvbase)
file(GLOB _ipc_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ipc_*_test.cpp)
foreach(src ${_ipc_tests})
  get_filename_component(name ${src} NAME_WE)
  target_compile_definitions(${name} PRIVATE KV_IPC_PEER_PATH="$<TARGET_FILE:ipc_peer>")
  add_dependencies(${name} ipc_peer)
endforeach()
# The test build keeps its IPC directory inside the build tree.
if(KV_TEST_PATHS)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/root)
endif()
