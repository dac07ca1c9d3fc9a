// The library's PKCS#11 side for tests that use it beside SKF: started in
// the calling process, with its one token found.
#pragma once

#include <p11-kit/pkcs11.h>

namespace skfclient {

// Binds the loaded library's function list, runs C_Initialize and waits
// (up to 10 s) until exactly one token is listed, whose slot goes to slot.
// CKR_TOKEN_NOT_PRESENT when none came.
CK_RV StartCryptoki(void *module, CK_FUNCTION_LIST_PTR *p11, CK_SLOT_ID *slot);

} // namespace skfclient
