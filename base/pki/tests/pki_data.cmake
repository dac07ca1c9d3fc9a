# Where the format tests find their fixture files and the fuzz seed corpus.
foreach(name pki_ber_tree_test pki_der_elements_test pki_algid_test pki_dn_test pki_encodings_test)
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE
      KV_PKI_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data"
      KV_PKI_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/../fuzz/corpus")
  endif()
endforeach()
