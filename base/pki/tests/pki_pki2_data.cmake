# Fixture folder of the certificate, request, PKCS#7, envelope and PKCS#12 tests.
file(GLOB _pki2_tests RELATIVE ${CMAKE_CURRENT_LIST_DIR} CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_LIST_DIR}/pki_cert*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pki_req*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/pki_ca*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pki_pbe*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/pki_p7*_test.cpp ${CMAKE_CURRENT_LIST_DIR}/pki_envelope*_test.cpp
     ${CMAKE_CURRENT_LIST_DIR}/pki_p12*_test.cpp)
foreach(src ${_pki2_tests})
  string(REGEX REPLACE "\\.cpp$" "" name ${src})
  if(TARGET ${name})
    target_compile_definitions(${name} PRIVATE
      KV_PKI_DATA_DIR="${CMAKE_CURRENT_LIST_DIR}/data"
      KV_PKI_CORPUS_DIR="${CMAKE_CURRENT_LIST_DIR}/../fuzz/corpus")
  endif()
endforeach()
