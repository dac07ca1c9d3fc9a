// The reference layouts, from p11-kit's PKCS#11 header.
#include "pkcs11_header_reference.h"

#include <p11-kit/pkcs11.h>

// Turns the compiler's view of p11-kit's PKCS#11 structures into name and number pairs: a bare
// type name carries its sizeof, a dotted name the offsetof of that member. Only std::string and
// size_t cross the interface, so a caller can use the facts without including p11-kit's header,
// whose type names would clash with those of another PKCS#11 header in the same source file. The
// vector is built anew on each call and shares no state. Its order is that of the source, so a
// comparison by position needs the other list in the same order.
std::vector<LayoutFact> ReferenceLayout()
{
    // The chosen offsets reveal padding and packing. In CK_INFO, flags follows a 2-byte version
    // and 32 bytes of text, so with 8-byte CK_ULONG and natural alignment it sits at 40, but at 34
    // if packed to one byte. In CK_FUNCTION_LIST, with 8-byte pointers and the same alignment,
    // C_Initialize sits at 8 and the 68 entries end at 8 + 544 = 552. REF_PLACE makes both the
    // text and the offset from one name, so they cannot drift apart, and brings its own trailing
    // comma, so its uses must stand without commas between them.
    return {
        {"CK_ULONG", sizeof(CK_ULONG)},
        {"CK_VERSION", sizeof(CK_VERSION)},
        {"CK_INFO", sizeof(CK_INFO)},
        {"CK_INFO.flags", offsetof(CK_INFO, flags)},
        {"CK_INFO.libraryDescription", offsetof(CK_INFO, libraryDescription)},
        {"CK_INFO.libraryVersion", offsetof(CK_INFO, libraryVersion)},
        {"CK_SLOT_INFO", sizeof(CK_SLOT_INFO)},
        {"CK_SLOT_INFO.flags", offsetof(CK_SLOT_INFO, flags)},
        {"CK_SLOT_INFO.firmwareVersion", offsetof(CK_SLOT_INFO, firmwareVersion)},
        {"CK_TOKEN_INFO", sizeof(CK_TOKEN_INFO)},
        {"CK_TOKEN_INFO.serialNumber", offsetof(CK_TOKEN_INFO, serialNumber)},
        {"CK_TOKEN_INFO.flags", offsetof(CK_TOKEN_INFO, flags)},
        {"CK_TOKEN_INFO.ulFreePrivateMemory", offsetof(CK_TOKEN_INFO, ulFreePrivateMemory)},
        {"CK_TOKEN_INFO.hardwareVersion", offsetof(CK_TOKEN_INFO, hardwareVersion)},
        {"CK_TOKEN_INFO.utcTime", offsetof(CK_TOKEN_INFO, utcTime)},
        {"CK_SESSION_INFO", sizeof(CK_SESSION_INFO)},
        {"CK_SESSION_INFO.ulDeviceError", offsetof(CK_SESSION_INFO, ulDeviceError)},
        {"CK_ATTRIBUTE", sizeof(CK_ATTRIBUTE)},
        {"CK_ATTRIBUTE.ulValueLen", offsetof(CK_ATTRIBUTE, ulValueLen)},
        {"CK_DATE", sizeof(CK_DATE)},
        {"CK_MECHANISM", sizeof(CK_MECHANISM)},
        {"CK_MECHANISM.ulParameterLen", offsetof(CK_MECHANISM, ulParameterLen)},
        {"CK_MECHANISM_INFO", sizeof(CK_MECHANISM_INFO)},
        {"CK_MECHANISM_INFO.flags", offsetof(CK_MECHANISM_INFO, flags)},
        {"CK_C_INITIALIZE_ARGS", sizeof(CK_C_INITIALIZE_ARGS)},
        {"CK_C_INITIALIZE_ARGS.flags", offsetof(CK_C_INITIALIZE_ARGS, flags)},
        {"CK_C_INITIALIZE_ARGS.pReserved", offsetof(CK_C_INITIALIZE_ARGS, pReserved)},
        {"CK_FUNCTION_LIST", sizeof(CK_FUNCTION_LIST)},
#define REF_PLACE(name) {"CK_FUNCTION_LIST." #name, offsetof(CK_FUNCTION_LIST, name)},
        REF_PLACE(C_Initialize) REF_PLACE(C_Finalize) REF_PLACE(C_GetInfo) REF_PLACE(
            C_GetFunctionList) REF_PLACE(C_GetSlotList) REF_PLACE(C_GetSlotInfo) REF_PLACE(C_GetTokenInfo)
            REF_PLACE(C_GetMechanismList) REF_PLACE(C_GetMechanismInfo) REF_PLACE(C_InitToken) REF_PLACE(
                C_InitPIN) REF_PLACE(C_SetPIN) REF_PLACE(C_OpenSession) REF_PLACE(C_CloseSession)
                REF_PLACE(C_CloseAllSessions) REF_PLACE(C_GetSessionInfo) REF_PLACE(
                    C_GetOperationState) REF_PLACE(C_SetOperationState) REF_PLACE(C_Login) REF_PLACE(C_Logout)
                    REF_PLACE(C_CreateObject) REF_PLACE(C_CopyObject) REF_PLACE(C_DestroyObject) REF_PLACE(
                        C_GetObjectSize) REF_PLACE(C_GetAttributeValue) REF_PLACE(C_SetAttributeValue)
                        REF_PLACE(C_FindObjectsInit) REF_PLACE(C_FindObjects) REF_PLACE(C_FindObjectsFinal)
                            REF_PLACE(C_EncryptInit) REF_PLACE(C_Encrypt) REF_PLACE(C_EncryptUpdate)
                                REF_PLACE(C_EncryptFinal) REF_PLACE(C_DecryptInit) REF_PLACE(C_Decrypt)
                                    REF_PLACE(C_DecryptUpdate) REF_PLACE(C_DecryptFinal) REF_PLACE(
                                        C_DigestInit) REF_PLACE(C_Digest) REF_PLACE(C_DigestUpdate)
                                        REF_PLACE(C_DigestKey) REF_PLACE(C_DigestFinal) REF_PLACE(
                                            C_SignInit) REF_PLACE(C_Sign) REF_PLACE(C_SignUpdate)
                                            REF_PLACE(C_SignFinal) REF_PLACE(C_SignRecoverInit) REF_PLACE(
                                                C_SignRecover) REF_PLACE(C_VerifyInit) REF_PLACE(C_Verify)
                                                REF_PLACE(C_VerifyUpdate) REF_PLACE(C_VerifyFinal) REF_PLACE(
                                                    C_VerifyRecoverInit) REF_PLACE(C_VerifyRecover)
                                                    REF_PLACE(C_DigestEncryptUpdate) REF_PLACE(
                                                        C_DecryptDigestUpdate) REF_PLACE(C_SignEncryptUpdate)
                                                        REF_PLACE(C_DecryptVerifyUpdate) REF_PLACE(
                                                            C_GenerateKey) REF_PLACE(C_GenerateKeyPair)
                                                            REF_PLACE(C_WrapKey) REF_PLACE(C_UnwrapKey)
                                                                REF_PLACE(C_DeriveKey) REF_PLACE(C_SeedRandom)
                                                                    REF_PLACE(C_GenerateRandom)
                                                                        REF_PLACE(C_GetFunctionStatus)
                                                                            REF_PLACE(C_CancelFunction)
                                                                                REF_PLACE(C_WaitForSlotEvent)
#undef REF_PLACE
    };
}
