# A build with test paths keeps its IPC directory inside the build tree.
if(KV_TEST_PATHS)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/root)
endif()
