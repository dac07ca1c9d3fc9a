# Fixed paths and names of the product. Defaults are the installed values;
# the test build moves everything into the build tree so that tests never
# touch a real installation or another test run's objects.
if(KV_TEST_PATHS)
  set(_kv_root ${CMAKE_BINARY_DIR}/root)
  string(MD5 _kv_salt "${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${_kv_salt}" 0 8 _kv_salt)
  set(_kv_lib ${_kv_root}/usr/lib)
  set(_kv_bin ${_kv_root}/usr/bin)
  set(_kv_ipc ${_kv_root}/ipc/)
else()
  set(_kv_salt "")
  set(_kv_lib /usr/lib)
  set(_kv_bin /usr/bin)
  set(_kv_ipc /dev/shm/com.korv.ipc/)
endif()

set(KV_PATH_TOKEN_LIB "${_kv_lib}/libKvTOLVEN.so" CACHE STRING "Token library loaded by its clients")
set(KV_PATH_CTRL_LIB "${_kv_lib}/libKvTOLVENCtrl.so" CACHE STRING "Control library loaded by the WebSocket service")
set(KV_PATH_DIALOG_SERVER "${_kv_bin}/TOLVENExtUI" CACHE STRING "Dialog server started by the token library")
set(KV_IPC_DIR "${_kv_ipc}" CACHE STRING "Directory of named IPC object files (with trailing slash)")
set(KV_SYSV_KEY_SALT "${_kv_salt}" CACHE STRING "Mixed into System V keys and per-process table names; empty in production")
set(KV_MAKER_VENDOR_ID "0x2B4C" CACHE STRING "USB vendor id of the token maker")
set(KV_P10_CHALLENGE_PASSWORD "123456" CACHE STRING "Fixed challenge password text of certificate requests")
set(KV_P12_MAX_ITERATIONS "10000000" CACHE STRING "Highest key-derivation iteration count a PKCS#12 file may ask for")

configure_file(${CMAKE_SOURCE_DIR}/base/kv_build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/kv_build_settings.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
