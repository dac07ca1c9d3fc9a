# The outside-client tests: pkcs11-tool, p11tool and PyKCS11 against the test
# build's token library, each with a token service, tokens and a dialog
# control channel of its own.
find_program(KV_PKCS11_TOOL pkcs11-tool)
find_program(KV_P11TOOL p11tool)
if(KV_PKCS11_TOOL AND KV_P11TOOL)
  set(_outside ${CMAKE_CURRENT_LIST_DIR}/outside)
  set(_outside_args $<TARGET_FILE:kv-vtokend> $<TARGET_FILE:kv-vtoken> $<TARGET_FILE:kv-dialog-control>
                    $<TARGET_FILE:KvTOLVEN> ${CMAKE_BINARY_DIR}/vtoken-lib ${CMAKE_SOURCE_DIR}/token/slot/editions)
  # Preloaded into every client after the sanitizer runtime, so that the
  # runtime starts before p11-kit's constructor takes glibc's locale lock
  # (see the file). It lies beside the stand-in libraries the clients load.
  add_library(pkcs11_client_preload SHARED ${_outside}/client_preload.cpp)
  target_compile_options(pkcs11_client_preload PRIVATE -fno-sanitize=all)
  target_link_options(pkcs11_client_preload PRIVATE -fno-sanitize=all -Wl,--as-needed)
  target_link_libraries(pkcs11_client_preload PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(pkcs11_client_preload PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/vtoken-lib)
  # pkcs11-tool's thread runs get a sleep that ends when the tool's threads
  # have ended (thread_wait.cpp). Three fork and thread rounds keep the
  # default run short; the soak entry (label perf) runs twenty.
  add_library(pkcs11_thread_wait SHARED ${_outside}/thread_wait.cpp)
  add_test(NAME pkcs11_outside_frame COMMAND bash ${_outside}/frame.sh ${_outside_args}
                                             $<TARGET_FILE:pkcs11_thread_wait> 3)
  add_test(NAME pkcs11_outside_frame_soak COMMAND bash ${_outside}/frame.sh ${_outside_args}
                                                  $<TARGET_FILE:pkcs11_thread_wait> 20)
  set_tests_properties(pkcs11_outside_frame_soak PROPERTIES LABELS perf TIMEOUT 2400)
  kv_uses_token_library(pkcs11_outside_frame_soak)
  add_test(NAME pkcs11_outside_login COMMAND bash ${_outside}/login.sh ${_outside_args})
  # The listing beside another program's hold of a token: the holder takes an
  # IPC folder of its own.
  add_executable(pkcs11_token_holder ${_outside}/token_holder.cpp)
  target_include_directories(pkcs11_token_holder PRIVATE ${CMAKE_SOURCE_DIR}/testing/support)
  target_link_libraries(pkcs11_token_holder PRIVATE ${CMAKE_DL_LIBS})
  add_test(NAME pkcs11_outside_listing COMMAND bash ${_outside}/listing.sh ${_outside_args}
                                               $<TARGET_FILE:pkcs11_token_holder>)
  # Type-1 tokens get their container keys through the library's Slot
  # function list, loaded by path as the clients load it.
  add_executable(pkcs11_seed_type1 ${_outside}/seed_type1.cpp)
  target_include_directories(pkcs11_seed_type1 PRIVATE ${CMAKE_SOURCE_DIR}/token/slot)
  target_link_libraries(pkcs11_seed_type1 PRIVATE kvbase OpenSSL::Crypto ${CMAKE_DL_LIBS})
  add_test(NAME pkcs11_outside_objects COMMAND bash ${_outside}/objects.sh ${_outside_args}
                                               $<TARGET_FILE:pkcs11_seed_type1>)
  # Key management on one fresh token of each type; a client built on the
  # public PKCS#11 header signs from forked processes and threads, and the
  # base library's envelope writer makes the type-1 unwrap's input.
  add_executable(pkcs11_signing_client ${_outside}/signing_client.cpp)
  target_include_directories(pkcs11_signing_client PRIVATE /usr/include/p11-kit-1)
  target_link_libraries(pkcs11_signing_client PRIVATE OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})
  add_executable(pkcs11_key_envelope ${_outside}/key_envelope.cpp)
  target_include_directories(pkcs11_key_envelope PRIVATE ${CMAKE_SOURCE_DIR}/token/slot)
  target_link_libraries(pkcs11_key_envelope PRIVATE kvbase OpenSSL::Crypto)
  foreach(_type 1 2)
    add_test(NAME pkcs11_conformance_type${_type}
             COMMAND bash ${_outside}/keys.sh ${_outside_args} ${_type} $<TARGET_FILE:pkcs11_signing_client>
                     $<TARGET_FILE:pkcs11_key_envelope>)
  endforeach()
  set_tests_properties(pkcs11_outside_frame pkcs11_outside_login pkcs11_outside_listing pkcs11_outside_objects
                       pkcs11_conformance_type1 pkcs11_conformance_type2 PROPERTIES LABELS "pkcs11;outside"
                       TIMEOUT 2400)
  kv_uses_token_library(pkcs11_outside_frame pkcs11_outside_login pkcs11_outside_listing pkcs11_outside_objects
                        pkcs11_conformance_type1 pkcs11_conformance_type2)
endif()

add_test(NAME pkcs11_exports COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/outside/exports.sh $<TARGET_FILE:KvTOLVEN>
                                     ${CMAKE_CURRENT_LIST_DIR}/../cryptoki.h)
set_tests_properties(pkcs11_exports PROPERTIES LABELS pkcs11 TIMEOUT 60)

# Cryptography with container keys through the outside clients; with a
# number of seconds the same script runs two signing processes side by side
# (label perf: not in the default set).
if(KV_PKCS11_TOOL AND KV_P11TOOL)
  # C_Finalize from an exit handler that runs after the library's statics.
  add_executable(pkcs11_exit_finalize ${_outside}/exit_finalize.cpp)
  target_include_directories(pkcs11_exit_finalize PRIVATE ${CMAKE_SOURCE_DIR}/token/pkcs11)
  target_link_libraries(pkcs11_exit_finalize PRIVATE kvbase ${CMAKE_DL_LIBS})
  add_test(NAME pkcs11_outside_crypto COMMAND bash ${_outside}/crypto.sh ${_outside_args}
                                              $<TARGET_FILE:pkcs11_seed_type1> $<TARGET_FILE:pkcs11_exit_finalize>)
  add_test(NAME pkcs11_outside_signing COMMAND bash ${_outside}/crypto.sh ${_outside_args}
                                               $<TARGET_FILE:pkcs11_seed_type1> $<TARGET_FILE:pkcs11_exit_finalize> 30)
  set_tests_properties(pkcs11_outside_crypto PROPERTIES LABELS "pkcs11;outside" TIMEOUT 2400)
  set_tests_properties(pkcs11_outside_signing PROPERTIES LABELS perf TIMEOUT 1200)
  kv_uses_token_library(pkcs11_outside_crypto pkcs11_outside_signing)
  # The clients are built without sanitizers: they load the build's runtime first.
  foreach(_t pkcs11_outside_frame pkcs11_outside_frame_soak pkcs11_outside_login pkcs11_outside_listing
             pkcs11_outside_objects
             pkcs11_conformance_type1 pkcs11_conformance_type2 pkcs11_outside_crypto pkcs11_outside_signing)
    set_property(TEST ${_t} APPEND PROPERTY ENVIRONMENT KV_TEST_ASAN_RUNTIME=${KV_ASAN_RUNTIME})
  endforeach()
endif()
