# Fixture folder of the certificate, request, PKCS#7 and PKCS#12 tests.
foreach(name pki_cert_parse_test pki_req_test pki_ca_test pki_pbe_kdf_test pki_p7_test pki_envelope_test
             pki_p12_test)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE
      KV_PKI_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data"
      KV_PKI_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/../fuzz/corpus")
  endif()
endforeach()
