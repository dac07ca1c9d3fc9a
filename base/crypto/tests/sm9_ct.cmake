# Runs crypto_sm9_ct_test under valgrind memcheck (label ct, outside the
# default run). Sanitizer builds cannot run under valgrind, so the check
# exists only in plain builds.
find_program(KV_VALGRIND valgrind)
if(KV_VALGRIND AND NOT KV_SANITIZE AND TARGET crypto_sm9_ct_test)
  add_test(NAME sm9_ct_valgrind
           COMMAND ${CMAKE_COMMAND} -DVALGRIND=${KV_VALGRIND} -DPROGRAM=$<TARGET_FILE:crypto_sm9_ct_test>
                   -DLOG=${CMAKE_CURRENT_BINARY_DIR}/sm9_ct_valgrind.log
                   -P ${CMAKE_CURRENT_LIST_DIR}/sm9_ct_check.cmakescript)
  set_tests_properties(sm9_ct_valgrind PROPERTIES LABELS ct TIMEOUT 1800)
endif()
