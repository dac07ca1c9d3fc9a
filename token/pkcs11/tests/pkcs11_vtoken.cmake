# The provider on the virtual token: the real Slot layer, the product hook
# block and both drivers in place of the recording Slot table. Each test
# takes a product code of its own; the program still holds the token
# library's lock, since its type-1 container seeding was seen to lose the
# token's state when run beside the other programs that load the library.
add_executable(pkcs11_vtoken_test ${CMAKE_CURRENT_LIST_DIR}/vtoken/pkcs11_vtoken_test.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/vtoken/pkcs11_vtoken_containers.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/vtoken/pkcs11_vtoken_crypto.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/vtoken/pkcs11_vtoken_keys.cpp
                                  ${CMAKE_CURRENT_LIST_DIR}/vtoken/pkcs11_vtoken_object_changes.cpp)
target_link_libraries(pkcs11_vtoken_test PRIVATE kvslot_product_hook kvpkcs11 kvslotclient_tokenlib kvslot
                      kvslotdialog kvtransport kvbase kv_edition_builtin vtoken_testing dialog_responder_control
                      GTest::gtest_main)
target_include_directories(pkcs11_vtoken_test PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
add_dependencies(pkcs11_vtoken_test kv_libusb_standin kv-vtokend kv-dialog-responder)
# One CTest entry per suite, each with its own time limit: the whole program
# runs for minutes when two cores serve eight tests at once; the space the
# interrupted changes give back, and the values written in several card
# commands, take entries of their own (the space given back in three: the
# creates, the replaces, the creates killed in a container). The last entry
# takes every suite the others do not name.
set(_kv_p11_vtoken_parts "pkcs11_vtoken_test=Tokens/P11VtokenTest.*"
                         "pkcs11_vtoken_login_ends=Tokens/P11LoginEndTest.*"
                         "pkcs11_vtoken_kept_logins=Tokens/P11KeptLoginTest.*"
                         "pkcs11_vtoken_containers=Tokens/P11*ContainerTest.*"
                         "pkcs11_vtoken_crypto=Tokens/P11CryptoTest.*"
                         "pkcs11_vtoken_object_changes=Tokens/P11ObjectChangeTest.*-Tokens/P11ObjectChangeTest.InterruptedChanges*"
                         "pkcs11_vtoken_object_space=Tokens/P11ObjectChangeTest.InterruptedChangesOfCreates*/type1"
                         "pkcs11_vtoken_object_space_replaces=Tokens/P11ObjectChangeTest.InterruptedChangesOfReplaces*/type1"
                         "pkcs11_vtoken_object_space_contained=Tokens/P11ObjectChangeTest.InterruptedChangesInAContainer*/type1"
                         "pkcs11_vtoken_object_space_type2=Tokens/P11ObjectChangeTest.InterruptedChanges*/type2"
                         "pkcs11_vtoken_object_writes=Tokens/P11MultiWriteChangeTest.*/type1-Tokens/P11MultiWriteChangeTest.InterruptedChanges*"
                         "pkcs11_vtoken_object_writes_space=Tokens/P11MultiWriteChangeTest.InterruptedChanges*/type1"
                         "pkcs11_vtoken_object_writes_type2=Tokens/P11MultiWriteChangeTest.*/type2-Tokens/P11MultiWriteChangeTest.InterruptedChanges*"
                         "pkcs11_vtoken_object_writes_space_type2=Tokens/P11MultiWriteChangeTest.InterruptedChanges*/type2"
                         "pkcs11_vtoken_keys=-Tokens/P11VtokenTest.*:Tokens/P11LoginEndTest.*:Tokens/P11KeptLoginTest.*:Tokens/P11*ContainerTest.*:Tokens/P11CryptoTest.*:Tokens/P11ObjectChangeTest.*:Tokens/P11MultiWriteChangeTest.*")
kv_test_parts(pkcs11_vtoken_test ${_kv_p11_vtoken_parts})
kv_add_test_entries(pkcs11_vtoken_test pkcs11)
set_tests_properties(${KV_TEST_ENTRIES_pkcs11_vtoken_test} PROPERTIES
                     ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib")
kv_uses_token_library(${KV_TEST_ENTRIES_pkcs11_vtoken_test})
# The interrupted changes at every card command: the default entries leave
# out the commands inside a run of like commands (reads, or writes of one
# byte value over whole pieces), whose first and last they try.
foreach(part "pkcs11_vtoken_object_changes_every=Tokens/P11ObjectChangeTest.Interrupted*"
             "pkcs11_vtoken_object_writes_every=Tokens/P11MultiWriteChangeTest.Interrupted*")
  string(REPLACE "=" ";" part "${part}")
  list(GET part 0 name)
  list(GET part 1 filter)
  add_test(NAME ${name} COMMAND pkcs11_vtoken_test --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS perf TIMEOUT 2400
                       ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/vtoken-lib;KV_P11_EVERY_COMMAND=1")
  kv_uses_token_library(${name})
endforeach()
