# Two shared libraries, each linking its own copy of the base library, for
# the test that shows the copies keep separate state.
foreach(copy a b)
  add_library(kv_copy_probe_${copy} MODULE ${CMAKE_CURRENT_LIST_DIR}/copies/copy_probe_lib.cpp)
  target_link_libraries(kv_copy_probe_${copy} PRIVATE kvbase)
  target_link_options(kv_copy_probe_${copy} PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/copies/copy_probe.map -Wl,--exclude-libs,ALL)
  set_target_properties(kv_copy_probe_${copy} PROPERTIES
    LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/copies/copy_probe.map)
  add_dependencies(runtime_copies_test kv_copy_probe_${copy})
endforeach()
target_compile_definitions(runtime_copies_test PRIVATE
  KV_COPY_PROBE_A="$<TARGET_FILE:kv_copy_probe_a>"
  KV_COPY_PROBE_B="$<TARGET_FILE:kv_copy_probe_b>")
