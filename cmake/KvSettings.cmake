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
# The signing server finds the token library through the library search path;
# the test build names the build tree's copy.
if(KV_TEST_PATHS)
  set(_kv_skf_library ${KV_PATH_TOKEN_LIB})
else()
  set(_kv_skf_library libKvTOLVEN.so)
endif()
set(KV_SKF_LIBRARY "${_kv_skf_library}" CACHE STRING "Token library whose SKF functions the HTTP signing server loads")
# Test builds start the scripted dialog responder (testing/dialogresponder) in its place.
if(KV_TEST_PATHS)
  set(_kv_dialog_server ${CMAKE_BINARY_DIR}/dialog-responder/kv-dialog-responder)
else()
  set(_kv_dialog_server ${_kv_bin}/TOLVENExtUI)
endif()
set(KV_PATH_DIALOG_SERVER "${_kv_dialog_server}" CACHE STRING "Dialog server started by the token library")
set(KV_IPC_DIR "${_kv_ipc}" CACHE STRING "Directory of named IPC object files (with trailing slash)")
set(KV_SYSV_KEY_SALT "${_kv_salt}" CACHE STRING "Mixed into System V keys and per-process table names; empty in production")
set(KV_MAKER_VENDOR_ID "0x2B4C" CACHE STRING "USB vendor id of the token maker")
set(KV_P10_CHALLENGE_PASSWORD "123456" CACHE STRING "Fixed challenge password text of certificate requests")
set(KV_P12_MAX_ITERATIONS "10000000" CACHE STRING "Highest key-derivation iteration count a PKCS#12 file may ask for")
# Vendor public keys of the secure channel (hex). These defaults are the TEST keys of
# testing/vtoken/keys; release builds set the maker's keys.
set(KV_VENDOR_RSA2048_N "B09F0FA45AC905A35C2C6DDB2675F7F567BE4DB5C547BAE187FC0473CE51E2680AAC7F0D21DE0B9B5602CB013C5CF45B6D1CFDA5A2F64D91CA1A2179CBD8CC4E3959477A3033F79CEE845149B626ACD9339C347D75D2A2AF4242A6A9FA2D2A31D4F725D3716D31395AC0FE09DA9E8351B3CBB986411A24CF4A6097A9B10A4BAEDBAB4988B6B470E7595D64FEA1F5029A4AF0B9EADE04368DFD6D93D5378BE4E8694A26CCF9CA87BB7D75DDEBE94D40D14F49CE1E6A87A94BC9F9AA644A352A8BA5443B2F2F007FDCF87816CEE9668CB77CBB4525A48C610C323056C0B855BDC0C5BF8795A6EFDBBC23AF135EE2718D5B96C99B1ACD64F9AA91F890BBE617BEA3" CACHE STRING "Vendor RSA-2048 modulus (hex), test key by default")
set(KV_VENDOR_RSA1024_N "A3A0D5F8D499915C870A2FC1C54D1F4B407E777DC458BFFC97044FC6816F653D9D1953472E56417697E037567CAD32F57A907B9BA8778C0784D149BB492DAC1728132617CD5C8863CE68BF19961044593BAC4BD3F32D05D19E54D4E1BC5A96DC499F6F22EF28F5B54F0287C495BE940CFBC7D80E18C71CC52AF9E4DB34C88BDF" CACHE STRING "Vendor RSA-1024 modulus (hex), test key by default")
set(KV_VENDOR_SM2_XY "71F9F9A040BEA66DF8C42C592D1DE4F561699F6C9DC2D9FC89ED3ADAAC8E8F0078ED8B762E1159FA10BB49FA9FBDE18CF9F9B8DE9878BA17857F681F49CF576D" CACHE STRING "Vendor SM2 public key X then Y (hex), test key by default")
set(KV_UNBLOCK_SERVER_SM2_XY "14B664833534F76CC2D71E0A766E4C670C64AD373DFB47C7715637131E001C177C8CFEB0ECD57435909DAC97EA3E396A11C71AA7DE7F6A42701F7876001F0C4B" CACHE STRING "Remote-unblock server SM2 public key X then Y (hex), test key by default")
set(KV_CUSTOMER_SERVER_SM2_XY "D46B961F2A0074ACB37E4C66AE2E8DDA3ABF0E39C5C68994F1BB1733A8352F797C1DBD2EC7F11CEDC9201E544228E658E90319BE92444A93E12B4166F521766E" CACHE STRING "Customer edition's remote-unblock server SM2 public key X then Y (hex), test key by default")
# The 8-character constant whose SHA-1 gives the remote unblock's
# secure-messaging key; it must equal the tokens' own.
set(KV_UNBLOCK_SM_CONSTANT "02747ECC" CACHE STRING "Remote-unblock secure-messaging constant (8 characters), test value by default")
string(LENGTH "${KV_UNBLOCK_SM_CONSTANT}" _kv_sm_constant_len)
if(NOT _kv_sm_constant_len EQUAL 8)
  message(FATAL_ERROR "KV_UNBLOCK_SM_CONSTANT must have exactly 8 characters")
endif()

set(KV_TYPE1_PRIMARY_FILE_ID "0x0010" CACHE STRING "Type-1 driver: card file id of the volume's primary file (not 0x1000 or 0x5555)")
option(KV_TYPE1_SECURE_KEY_WRITES "Type-1 driver: send private key records and session keys through the secure channel" ON)
# Key constant (32 hex digits) of the PIN-cache entries that other processes of
# the user read. Test builds use a fixed test value; otherwise the first
# configure draws 16 bytes from /dev/urandom and keeps them in the cache, so no
# two build trees share a key and none is written in the sources. A packaging
# build sets its own value.
if(KV_TEST_PATHS)
  set(_kv_pin_cache_key "00112233445566778899AABBCCDDEEFF")
elseif(NOT DEFINED CACHE{KV_PIN_CACHE_SHARED_KEY})
  execute_process(COMMAND od -An -tx1 -N16 /dev/urandom OUTPUT_VARIABLE _kv_pin_cache_key
                  RESULT_VARIABLE _kv_od_rc)
  string(REGEX REPLACE "[^0-9a-fA-F]" "" _kv_pin_cache_key "${_kv_pin_cache_key}")
  string(TOUPPER "${_kv_pin_cache_key}" _kv_pin_cache_key)
  string(LENGTH "${_kv_pin_cache_key}" _kv_len)
  if(NOT _kv_od_rc EQUAL 0 OR NOT _kv_len EQUAL 32)
    message(FATAL_ERROR "could not draw KV_PIN_CACHE_SHARED_KEY from /dev/urandom")
  endif()
endif()
set(KV_PIN_CACHE_SHARED_KEY "${_kv_pin_cache_key}" CACHE STRING "Key constant (32 hex digits) of shared PIN-cache entries")
if(KV_TEST_PATHS)
  set(KV_PIN_CACHE_SHARED_KEY "${_kv_pin_cache_key}" CACHE STRING "" FORCE)
endif()
if(NOT KV_PIN_CACHE_SHARED_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "KV_PIN_CACHE_SHARED_KEY must be 32 hex digits")
endif()
string(LENGTH "${KV_PIN_CACHE_SHARED_KEY}" _kv_len)
if(NOT _kv_len EQUAL 32)
  message(FATAL_ERROR "KV_PIN_CACHE_SHARED_KEY must be 32 hex digits")
endif()

# Directories whose files a web page may read through the control library's
# method service (":" between them; "~" is the calling user's home directory).
if(KV_TEST_PATHS)
  set(_kv_read_file_dirs ${_kv_root}/readable)
else()
  set(_kv_read_file_dirs "~")
endif()
set(KV_CTRL_READ_FILE_DIRS "${_kv_read_file_dirs}" CACHE STRING "Directories a page may read files from, colon-separated, ~ for the home directory")

# Host of the product's online-service page, and the page origins the local
# web servers serve (space-separated; an entry ending in ":*" admits any port).
set(KV_SERVICE_HOST "service.example.com" CACHE STRING "Host of the product's online-service page")
set(KV_WEB_ALLOWED_ORIGINS
    "https://${KV_SERVICE_HOST} http://localhost:* https://localhost:* http://127.0.0.1:* https://127.0.0.1:* http://[::1]:* https://[::1]:*"
    CACHE STRING "Page origins the local web servers serve, space-separated; \":*\" at the end admits any port")

# Idle limits of the WebSocket service, in seconds: at its connection cap a
# new page gets in by closing the longest-idle connection once that has been
# idle for the first; any connection idle for the second is closed. Test
# builds shorten both so that tests can wait them out.
if(KV_TEST_PATHS)
  set(_kv_ws_idle_at_cap 5)
  set(_kv_ws_idle_close 15)
else()
  set(_kv_ws_idle_at_cap 60)
  set(_kv_ws_idle_close 600)
endif()
set(KV_WEB_IDLE_AT_CAP_SECONDS "${_kv_ws_idle_at_cap}" CACHE STRING "Idle seconds after which a WebSocket connection gives way to a new page at the cap")
set(KV_WEB_IDLE_CLOSE_SECONDS "${_kv_ws_idle_close}" CACHE STRING "Idle seconds after which any WebSocket connection is closed")

# How often the dialog server checks its main channel (its heartbeat, and its
# files in the IPC folder), in seconds. Test builds shorten it so that tests
# can wait for a check.
if(KV_TEST_PATHS)
  set(_kv_dialog_check 3)
else()
  set(_kv_dialog_check 60)
endif()
set(KV_DIALOG_CHECK_SECONDS "${_kv_dialog_check}" CACHE STRING "Seconds between two checks of the dialog server's main channel")

# How long a call whose dialog a person answered waits, from the answer on,
# for another program that holds the token (ms): a card command ends within
# 60 s, so a longer hold is a program's lock. Test builds shorten it so that
# tests can wait it out.
if(KV_TEST_PATHS)
  set(_kv_step_back_ms 4000)
else()
  set(_kv_step_back_ms 60000)
endif()
set(KV_DEV_STEP_BACK_MS "${_kv_step_back_ms}" CACHE STRING "Milliseconds a call waits, once the person answered its dialog, for another program that holds the token")

# Web browsers the manager's online-service button starts, the first present
# one (":" between them); test builds look in the build tree.
if(KV_TEST_PATHS)
  set(_kv_browser_root ${_kv_root})
else()
  set(_kv_browser_root "")
endif()
set(KV_BROWSER_PATHS
    "${_kv_browser_root}/usr/bin/firefox:${_kv_browser_root}/opt/apps/com.mozilla.firefox-zh/files/firefox:${_kv_browser_root}/opt/apps/org.mozilla.firefox-nal/files/firefox"
    CACHE STRING "Browsers the manager starts for the online service, colon-separated, first present one")

configure_file(${CMAKE_SOURCE_DIR}/base/kv_build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/kv_build_settings.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
