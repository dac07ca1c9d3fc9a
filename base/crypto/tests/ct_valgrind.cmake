# The constant-time check: the ct program under valgrind memcheck, which
# fails on any use of a secret in a branch or memory index. Valgrind cannot
# run sanitized programs, so the check exists in plain builds only.
if(NOT KV_SANITIZE)
  find_program(KV_VALGRIND valgrind)
  if(KV_VALGRIND)
    add_test(NAME ct_sm2_secrets_valgrind
             COMMAND ${KV_VALGRIND} --error-exitcode=1 --quiet $<TARGET_FILE:ct_sm2_secrets_test>)
    set_tests_properties(ct_sm2_secrets_valgrind PROPERTIES LABELS ct TIMEOUT 1800)
  endif()
endif()
