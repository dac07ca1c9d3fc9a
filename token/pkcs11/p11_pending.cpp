// The cryptographic and key functions whose work comes with the operation
// layer; until then each answers
// CKR_FUNCTION_NOT_SUPPORTED once the library is initialised. Also the
// operation-state and dual-function stubs, C_SeedRandom and C_GenerateRandom.
#include "kvpkcs11.h"

namespace {

// Shared answer of the stubs for ciphers, digests, signatures and key management. Initialisation
// is tested first, so a caller who forgot C_Initialize learns that instead of being told the
// function is unsupported. The name is handed to map_return_code along with the code.
CK_RV NotYet(const char *function)
{
    return map_return_code(function,
                           p11_initialised() ? CKR_FUNCTION_NOT_SUPPORTED : CKR_CRYPTOKI_NOT_INITIALIZED);
}

} // namespace

// The parameters are unnamed because none is read: an invalid handle or a null mechanism gets the
// same answer as a correct call, and no operation is started.
extern "C" KV_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotYet("C_EncryptInit");
}

// A length query with a null output buffer fails like any other call, and the length variable is
// left as the caller set it.
extern "C" KV_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_Encrypt");
}

extern "C" KV_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                           CK_ULONG_PTR)
{
    return NotYet("C_EncryptUpdate");
}

extern "C" KV_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_EncryptFinal");
}

extern "C" KV_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotYet("C_DecryptInit");
}

extern "C" KV_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_Decrypt");
}

extern "C" KV_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                           CK_ULONG_PTR)
{
    return NotYet("C_DecryptUpdate");
}

extern "C" KV_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_DecryptFinal");
}

// Digests need no token key, yet they answer like the keyed operations; no hash state is created
// in the session.
extern "C" KV_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR)
{
    return NotYet("C_DigestInit");
}

extern "C" KV_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_Digest");
}

extern "C" KV_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    return NotYet("C_DigestUpdate");
}

extern "C" KV_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) { return NotYet("C_DigestKey"); }

extern "C" KV_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_DigestFinal");
}

extern "C" KV_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotYet("C_SignInit");
}

extern "C" KV_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_Sign");
}

extern "C" KV_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    return NotYet("C_SignUpdate");
}

extern "C" KV_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_SignFinal");
}

extern "C" KV_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotYet("C_SignRecoverInit");
}

extern "C" KV_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_SignRecover");
}

extern "C" KV_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotYet("C_VerifyInit");
}

// The answer says nothing about the signature, which is not looked at. A caller must treat it as a
// failed call, not as a mismatch.
extern "C" KV_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG)
{
    return NotYet("C_Verify");
}

extern "C" KV_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    return NotYet("C_VerifyUpdate");
}

extern "C" KV_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG)
{
    return NotYet("C_VerifyFinal");
}

extern "C" KV_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE)
{
    return NotYet("C_VerifyRecoverInit");
}

extern "C" KV_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                           CK_ULONG_PTR)
{
    return NotYet("C_VerifyRecover");
}

// No object is created and the handle variable is not written, so the caller must not use it after
// this call. The same holds for the pair, unwrap and derive functions below.
extern "C" KV_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                         CK_OBJECT_HANDLE_PTR)
{
    return NotYet("C_GenerateKey");
}

extern "C" KV_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                                             CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR,
                                             CK_OBJECT_HANDLE_PTR)
{
    return NotYet("C_GenerateKeyPair");
}

extern "C" KV_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                                     CK_BYTE_PTR, CK_ULONG_PTR)
{
    return NotYet("C_WrapKey");
}

extern "C" KV_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                                       CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return NotYet("C_UnwrapKey");
}

extern "C" KV_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                       CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR)
{
    return NotYet("C_DeriveKey");
}

// Returns its code directly, without map_return_code and without the initialisation test that
// NotYet makes, so the answer is the same before and after C_Initialize. C_SetOperationState
// behaves alike.
extern "C" KV_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

extern "C" KV_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                               CK_OBJECT_HANDLE)
{
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The four dual-function calls pass their code through map_return_code but do not test for
// initialisation, which sets them apart from the NotYet stubs.
extern "C" KV_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                 CK_ULONG_PTR)
{
    return map_return_code("C_DigestEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

extern "C" KV_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                 CK_ULONG_PTR)
{
    return map_return_code("C_DecryptDigestUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

extern "C" KV_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                               CK_ULONG_PTR)
{
    return map_return_code("C_SignEncryptUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

extern "C" KV_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                                 CK_ULONG_PTR)
{
    return map_return_code("C_DecryptVerifyUpdate", CKR_FUNCTION_NOT_SUPPORTED);
}

// Accepts the seed without using it: the buffer and length are unnamed and nothing is sent to the
// token. Only a zero handle is refused; any other value succeeds once the library is initialised,
// because no session is looked up.
extern "C" KV_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG)
{
    if (hSession == 0)
        return map_return_code("C_SeedRandom", CKR_SESSION_HANDLE_INVALID);
    if (!p11_initialised())
        return map_return_code("C_SeedRandom", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_OK;
}

// Fills the caller's buffer from the random generator of the token that belongs to the session.
// The handle and the buffer are tested before initialisation, so a zero handle gives
// CKR_SESSION_HANDLE_INVALID even when the library has not been started.
extern "C" KV_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                            CK_ULONG ulRandomLen)
{
    if (hSession == 0)
        return map_return_code("C_GenerateRandom", CKR_SESSION_HANDLE_INVALID);
    // The length is narrowed to 32 bits for the token call below. Where CK_ULONG has 64 bits,
    // 0x100000000 would become 0 and the call could report success for a buffer it never filled. A
    // null buffer is refused even for length 0.
    if (!pRandomData || ulRandomLen > 0xFFFFFFFFul)
        return map_return_code("C_GenerateRandom", CKR_ARGUMENTS_BAD);
    if (!p11_initialised())
        return map_return_code("C_GenerateRandom", CKR_CRYPTOKI_NOT_INITIALIZED);
    P11Frame frame;
    // Asks for the token as well as the global mutex, since the bytes come from the device.
    CK_RV rv = enter_library(true, hSession, &frame);
    // The slot is taken from the frame, so it is read only after a successful entry; no
    // find_session call is needed here.
    if (rv == CKR_OK)
        rv = token_gen_random(uint32_t(frame.lockedSlot), pRandomData, uint32_t(ulRandomLen));
    // Runs on failure as well, so the frame is closed on each path that opened it, and before the
    // code is mapped.
    leave_library(&frame);
    return map_return_code("C_GenerateRandom", rv);
}
