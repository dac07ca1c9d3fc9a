// The types, constants and function list of the PKCS#11 v2.20 interface as a
// 64-bit Linux build lays them out: every CK_ULONG-based type is 64 bits and
// structures keep the compiler's natural alignment.
#pragma once

#include "kvbase.h"

#include <stdint.h>

// Gives C++ code the binary interface of a PKCS#11 library: scalar aliases, the structures that
// cross the call boundary, the constants that go into them, and the functions themselves. The
// aliases come first because the structures and signatures are built from them. One X-macro table
// then holds the signatures and is expanded three times, into pointer types, into the members of
// the function list and into exported prototypes, so the three cannot drift apart. A caller built
// separately depends on these sizes, offsets and values, so changing one breaks it without a
// compile error on its side.
typedef unsigned char CK_BYTE;
typedef CK_BYTE CK_CHAR;
typedef CK_BYTE CK_UTF8CHAR;
// One byte wide, so a boolean attribute has a ulValueLen of 1. CK_TRUE and CK_FALSE are int
// literals of 4 bytes: store them in a CK_BBOOL before taking an address or a sizeof for a
// template.
typedef CK_BYTE CK_BBOOL;
// The width follows the platform's long: 8 bytes on 64-bit Linux, but 4 on 64-bit Windows, where
// the structures below would come out with other offsets.
typedef unsigned long int CK_ULONG;
typedef long int CK_LONG;
typedef CK_ULONG CK_FLAGS;
typedef CK_BYTE *CK_BYTE_PTR;
typedef CK_CHAR *CK_CHAR_PTR;
typedef CK_UTF8CHAR *CK_UTF8CHAR_PTR;
typedef CK_ULONG *CK_ULONG_PTR;
typedef void *CK_VOID_PTR;
// The type of an out parameter that receives an untyped pointer, as when CK_CREATEMUTEX hands back
// the mutex it made.
typedef CK_VOID_PTR *CK_VOID_PTR_PTR;

// Stops the build where long is 32 bits, instead of letting a library load whose structures its
// callers would read at the wrong offsets.
static_assert(sizeof(CK_ULONG) == 8, "CK_ULONG is 64 bits on this platform");

#define CK_TRUE 1
#define CK_FALSE 0
// A plain integer 0. It converts to a null pointer where a pointer type is expected, but in a
// variadic call it goes as an int and not as a pointer.
#define NULL_PTR 0

// The names from here to CK_NOTIFICATION are aliases of one integer type and not types of their
// own, so the compiler accepts a slot id where a session handle belongs. Argument order has to be
// checked by eye.
typedef CK_ULONG CK_RV;
typedef CK_ULONG CK_SLOT_ID;
typedef CK_SLOT_ID *CK_SLOT_ID_PTR;
// PKCS#11 keeps the value 0 for an invalid handle, for sessions and objects alike, so an
// implementation must not give it out. A slot id has no such reserved value: 0 can be a real slot.
typedef CK_ULONG CK_SESSION_HANDLE;
typedef CK_SESSION_HANDLE *CK_SESSION_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_HANDLE;
typedef CK_OBJECT_HANDLE *CK_OBJECT_HANDLE_PTR;
typedef CK_ULONG CK_OBJECT_CLASS;
typedef CK_ULONG CK_KEY_TYPE;
typedef CK_ULONG CK_ATTRIBUTE_TYPE;
typedef CK_ULONG CK_MECHANISM_TYPE;
typedef CK_MECHANISM_TYPE *CK_MECHANISM_TYPE_PTR;
typedef CK_ULONG CK_USER_TYPE;
typedef CK_ULONG CK_STATE;
typedef CK_ULONG CK_NOTIFICATION;

// The minor part counts hundredths: version 2.20 is major 2 and minor 20, not minor 2. Two bytes
// with an alignment of 1, so the structure itself causes no padding before it.
struct CK_VERSION {
    CK_BYTE major;
    CK_BYTE minor;
};
typedef CK_VERSION *CK_VERSION_PTR;

// The version and first text end at byte 34, so 6 bytes of padding put flags at 40. The
// description runs from 48 to 80, the last version ends at 82, and the size rounds up to 88.
struct CK_INFO {
    CK_VERSION cryptokiVersion;
    // Like the other fixed text fields here, filled up with blanks and not ended by a zero byte.
    // String functions such as strlen would run past it; a reader needs the field's length and
    // trims the blanks.
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_UTF8CHAR libraryDescription[32];
    CK_VERSION libraryVersion;
};
typedef CK_INFO *CK_INFO_PTR;

// The two texts take 64 + 32 = 96 bytes, a multiple of 8, so flags follows without a gap. The
// versions end at 108 and the size is 112.
struct CK_SLOT_INFO {
    CK_UTF8CHAR slotDescription[64];
    CK_UTF8CHAR manufacturerID[32];
    CK_FLAGS flags;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
};
typedef CK_SLOT_INFO *CK_SLOT_INFO_PTR;

// The four texts fill 96 bytes, flags and the ten CK_ULONG fields reach 184, the two versions 188
// and the time 204, which rounds up to 208. Inserting or reordering a field shifts what callers
// read after it.
struct CK_TOKEN_INFO {
    CK_UTF8CHAR label[32];
    CK_UTF8CHAR manufacturerID[32];
    CK_UTF8CHAR model[16];
    CK_CHAR serialNumber[16];
    CK_FLAGS flags;
    // In the session counts and the memory sizes, a token that does not want to tell a value
    // reports CK_UNAVAILABLE_INFORMATION, so a caller must test for that before doing arithmetic
    // with them.
    CK_ULONG ulMaxSessionCount;
    CK_ULONG ulSessionCount;
    CK_ULONG ulMaxRwSessionCount;
    CK_ULONG ulRwSessionCount;
    // PIN lengths are counted in bytes. A PIN in UTF-8 with characters outside ASCII reaches the
    // maximum with fewer characters than this number.
    CK_ULONG ulMaxPinLen;
    CK_ULONG ulMinPinLen;
    CK_ULONG ulTotalPublicMemory;
    CK_ULONG ulFreePublicMemory;
    CK_ULONG ulTotalPrivateMemory;
    CK_ULONG ulFreePrivateMemory;
    CK_VERSION hardwareVersion;
    CK_VERSION firmwareVersion;
    // Sixteen characters without a terminator: YYYYMMDDhhmmss makes 14, and two '0' characters
    // fill the rest.
    CK_CHAR utcTime[16];
};
typedef CK_TOKEN_INFO *CK_TOKEN_INFO_PTR;

struct CK_SESSION_INFO {
    CK_SLOT_ID slotID;
    // One of the CKS_ values. It combines the session's read-only or read-write kind with who is
    // logged in, so a login or logout changes it without the session being reopened.
    CK_STATE state;
    CK_FLAGS flags;
    CK_ULONG ulDeviceError;
};
typedef CK_SESSION_INFO *CK_SESSION_INFO_PTR;

// One entry of a template; templates pass as an array and a count. 24 bytes: type, pointer and
// length at 0, 8 and 16.
struct CK_ATTRIBUTE {
    CK_ATTRIBUTE_TYPE type;
    CK_VOID_PTR pValue;
    // Length in bytes, not in elements: a CK_ULONG value has 8. C_GetAttributeValue also writes
    // it: with a null pValue it returns the length needed, and for an attribute it cannot give it
    // stores CK_UNAVAILABLE_INFORMATION.
    CK_ULONG ulValueLen;
};
typedef CK_ATTRIBUTE *CK_ATTRIBUTE_PTR;

// Eight ASCII digits without separators or terminator, and without padding since the members are
// bytes: 7 March 2031 is "2031", "03", "07". An empty date attribute has length 0 instead.
struct CK_DATE {
    CK_CHAR year[4];
    CK_CHAR month[2];
    CK_CHAR day[2];
};

struct CK_MECHANISM {
    CK_MECHANISM_TYPE mechanism;
    // What it points to depends on the mechanism; ulParameterLen is its size in bytes. A mechanism
    // without parameters takes a null pointer and 0.
    CK_VOID_PTR pParameter;
    CK_ULONG ulParameterLen;
};
typedef CK_MECHANISM *CK_MECHANISM_PTR;

struct CK_MECHANISM_INFO {
    // The unit of both sizes depends on the mechanism: RSA counts bits, AES counts bytes.
    // Comparing them across mechanisms without converting gives wrong limits.
    CK_ULONG ulMinKeySize;
    CK_ULONG ulMaxKeySize;
    CK_FLAGS flags;
};
typedef CK_MECHANISM_INFO *CK_MECHANISM_INFO_PTR;

// Given to C_OpenSession together with pApplication, which comes back unchanged as the last
// argument so the application can find its own state.
typedef CK_RV (*CK_NOTIFY)(CK_SESSION_HANDLE hSession, CK_NOTIFICATION event, CK_VOID_PTR pApplication);
typedef CK_RV (*CK_CREATEMUTEX)(CK_VOID_PTR_PTR ppMutex);
typedef CK_RV (*CK_DESTROYMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_LOCKMUTEX)(CK_VOID_PTR pMutex);
typedef CK_RV (*CK_UNLOCKMUTEX)(CK_VOID_PTR pMutex);

// The argument C_Initialize takes through an untyped pointer. The four mutex functions are
// supplied together or left null together; a mix is a bad argument. Six fields of 8 bytes make 48.
struct CK_C_INITIALIZE_ARGS {
    CK_CREATEMUTEX CreateMutex;
    CK_DESTROYMUTEX DestroyMutex;
    CK_LOCKMUTEX LockMutex;
    CK_UNLOCKMUTEX UnlockMutex;
    // With CKF_OS_LOCKING_OK the library may use the system's locks. Without it, supplied mutex
    // functions are the ones to use, and with neither the application promises not to call from
    // several threads at once.
    CK_FLAGS flags;
    // Must be null; a non-null value is to be refused with CKR_ARGUMENTS_BAD.
    CK_VOID_PTR pReserved;
};
typedef CK_C_INITIALIZE_ARGS *CK_C_INITIALIZE_ARGS_PTR;

// Flags.
#define CKF_TOKEN_PRESENT 0x1ul
// A flag's meaning depends on the structure or call it belongs to, so values repeat: 0x2 is a
// removable device in a slot, write protection in a token and a read-write session in
// C_OpenSession. Nothing in the types stops one from being used in the wrong place.
#define CKF_REMOVABLE_DEVICE 0x2ul
#define CKF_HW_SLOT 0x4ul
// From here to CKF_USER_PIN_TO_BE_CHANGED the bits belong to CK_TOKEN_INFO.flags.
#define CKF_RNG 0x1ul
#define CKF_WRITE_PROTECTED 0x2ul
#define CKF_LOGIN_REQUIRED 0x4ul
#define CKF_USER_PIN_INITIALIZED 0x8ul
#define CKF_PROTECTED_AUTHENTICATION_PATH 0x100ul
#define CKF_TOKEN_INITIALIZED 0x400ul
#define CKF_USER_PIN_TO_BE_CHANGED 0x80000ul
// The two session bits, for C_OpenSession and CK_SESSION_INFO.flags.
#define CKF_RW_SESSION 0x2ul
// Required in every C_OpenSession although parallel sessions no longer exist; a call without it
// gets CKR_SESSION_PARALLEL_NOT_SUPPORTED. A read-write session thus passes 0x2 | 0x4 = 0x6.
#define CKF_SERIAL_SESSION 0x4ul
// This bit and the next belong to CK_C_INITIALIZE_ARGS.flags.
#define CKF_LIBRARY_CANT_CREATE_OS_THREADS 0x1ul
#define CKF_OS_LOCKING_OK 0x2ul
// For C_WaitForSlotEvent: return at once, with CKR_NO_EVENT when nothing is pending, instead of
// waiting.
#define CKF_DONT_BLOCK 0x1ul
// From here on the bits belong to CK_MECHANISM_INFO.flags and say which operations a mechanism
// serves. One that signs and verifies in hardware reports 0x1 | 0x800 | 0x2000 = 0x2801.
#define CKF_HW 0x1ul
#define CKF_ENCRYPT 0x100ul
#define CKF_DECRYPT 0x200ul
#define CKF_DIGEST 0x400ul
#define CKF_SIGN 0x800ul
#define CKF_SIGN_RECOVER 0x1000ul
#define CKF_VERIFY 0x2000ul
#define CKF_VERIFY_RECOVER 0x4000ul
#define CKF_GENERATE 0x8000ul
#define CKF_GENERATE_KEY_PAIR 0x10000ul
#define CKF_WRAP 0x20000ul
#define CKF_UNWRAP 0x40000ul
#define CKF_DERIVE 0x80000ul

// User types and session states.
#define CKU_SO 0ul
#define CKU_USER 1ul
// Logs in again for a single use of a key that has CKA_ALWAYS_AUTHENTICATE, after the operation is
// initialized; it does not change the session's CKS_ state.
#define CKU_CONTEXT_SPECIFIC 2ul
#define CKS_RO_PUBLIC_SESSION 0ul
#define CKS_RO_USER_FUNCTIONS 1ul
#define CKS_RW_PUBLIC_SESSION 2ul
#define CKS_RW_USER_FUNCTIONS 3ul
// There is no read-only counterpart for the security officer, which is why a read-only session
// blocks that login (CKR_SESSION_READ_ONLY_EXISTS).
#define CKS_RW_SO_FUNCTIONS 4ul

// Return values.
#define CKR_OK 0x0ul
#define CKR_CANCEL 0x1ul
#define CKR_HOST_MEMORY 0x2ul
#define CKR_SLOT_ID_INVALID 0x3ul
#define CKR_GENERAL_ERROR 0x5ul
#define CKR_FUNCTION_FAILED 0x6ul
#define CKR_ARGUMENTS_BAD 0x7ul
#define CKR_NO_EVENT 0x8ul
#define CKR_NEED_TO_CREATE_THREADS 0x9ul
#define CKR_CANT_LOCK 0xAul
#define CKR_DATA_LEN_RANGE 0x21ul
#define CKR_DEVICE_ERROR 0x30ul
#define CKR_DEVICE_MEMORY 0x31ul
#define CKR_DEVICE_REMOVED 0x32ul
#define CKR_FUNCTION_NOT_PARALLEL 0x51ul
#define CKR_FUNCTION_NOT_SUPPORTED 0x54ul
#define CKR_KEY_HANDLE_INVALID 0x60ul
#define CKR_KEY_TYPE_INCONSISTENT 0x63ul
#define CKR_MECHANISM_INVALID 0x70ul
// The init calls return this while the same kind of operation is still running in the session.
// CKR_OPERATION_NOT_INITIALIZED is its opposite: an update or final call without a running
// operation.
#define CKR_OPERATION_ACTIVE 0x90ul
#define CKR_OPERATION_NOT_INITIALIZED 0x91ul
#define CKR_PIN_INCORRECT 0xA0ul
// The new PIN has characters that are not accepted, whereas CKR_PIN_INCORRECT means the PIN
// presented does not match. Mixing them up would mislead a caller that counts failed tries.
#define CKR_PIN_INVALID 0xA1ul
#define CKR_PIN_LEN_RANGE 0xA2ul
#define CKR_PIN_EXPIRED 0xA3ul
#define CKR_PIN_LOCKED 0xA4ul
#define CKR_SESSION_CLOSED 0xB0ul
#define CKR_SESSION_COUNT 0xB1ul
#define CKR_SESSION_HANDLE_INVALID 0xB3ul
#define CKR_SESSION_PARALLEL_NOT_SUPPORTED 0xB4ul
#define CKR_SESSION_READ_ONLY 0xB5ul
#define CKR_SESSION_EXISTS 0xB6ul
#define CKR_SESSION_READ_ONLY_EXISTS 0xB7ul
#define CKR_SESSION_READ_WRITE_SO_EXISTS 0xB8ul
#define CKR_SIGNATURE_INVALID 0xC0ul
#define CKR_TOKEN_NOT_PRESENT 0xE0ul
#define CKR_TOKEN_NOT_RECOGNIZED 0xE1ul
#define CKR_USER_ALREADY_LOGGED_IN 0x100ul
#define CKR_USER_NOT_LOGGED_IN 0x101ul
#define CKR_USER_PIN_NOT_INITIALIZED 0x102ul
#define CKR_USER_TYPE_INVALID 0x103ul
#define CKR_USER_ANOTHER_ALREADY_LOGGED_IN 0x104ul
#define CKR_WRAPPED_KEY_INVALID 0x110ul
#define CKR_WRAPPED_KEY_LEN_RANGE 0x112ul
// The output length is set to the size needed and the operation stays active, so the caller can
// repeat the call with a larger buffer.
#define CKR_BUFFER_TOO_SMALL 0x150ul
#define CKR_CRYPTOKI_NOT_INITIALIZED 0x190ul
#define CKR_CRYPTOKI_ALREADY_INITIALIZED 0x191ul
#define CKR_MUTEX_BAD 0x1A0ul
// The start of the range left to vendors. With a 64-bit CK_RV it is a positive 0x80000000, so
// passing it through a 32-bit int and back would sign-extend it to a different value.
#define CKR_VENDOR_DEFINED 0x80000000ul
// The codes from here on are not in numeric order with those above; look for an existing value in
// the whole list before adding one.
#define CKR_ATTRIBUTE_READ_ONLY 0x10ul
#define CKR_ATTRIBUTE_SENSITIVE 0x11ul
#define CKR_ATTRIBUTE_TYPE_INVALID 0x12ul
#define CKR_ATTRIBUTE_VALUE_INVALID 0x13ul
#define CKR_OBJECT_HANDLE_INVALID 0x82ul
#define CKR_TEMPLATE_INCOMPLETE 0xD0ul
#define CKR_TEMPLATE_INCONSISTENT 0xD1ul
#define CKR_KEY_NOT_WRAPPABLE 0x69ul

// All bits set: 0xFFFFFFFFFFFFFFFF with this CK_ULONG. Treated as a length it is enormous, so
// compare against it before allocating or copying.
#define CK_UNAVAILABLE_INFORMATION (~0ul)

// Object classes, the values of CKA_CLASS. The class decides which of the CKA_ attributes an
// object can have.
#define CKO_DATA 0x0ul
#define CKO_CERTIFICATE 0x1ul
#define CKO_PUBLIC_KEY 0x2ul
#define CKO_PRIVATE_KEY 0x3ul
#define CKO_SECRET_KEY 0x4ul
#define CKO_HW_FEATURE 0x5ul
#define CKO_DOMAIN_PARAMETERS 0x6ul
#define CKO_VENDOR_DEFINED 0x80000000ul

// Certificate types, the values of CKA_CERTIFICATE_TYPE. They overlap with the class and key type
// numbers: 0 is also CKO_DATA and CKK_RSA.
#define CKC_X_509 0x0ul
#define CKC_VENDOR_DEFINED 0x80000000ul

#define CKK_RSA 0x0ul
#define CKK_EC 0x3ul
#define CKK_GENERIC_SECRET 0x10ul
#define CKK_DES 0x13ul
// Two-key triple DES, 16 bytes of key; CKK_DES3 has 24 and CKK_DES 8. These types fix the length,
// whereas a new AES key needs CKA_VALUE_LEN.
#define CKK_DES2 0x14ul
#define CKK_DES3 0x15ul
#define CKK_AES 0x1Ful

// Attribute types, the values of CK_ATTRIBUTE.type. The value's form follows from the type: a
// CK_BBOOL, a CK_ULONG, a date, or bytes of any length.
#define CKA_CLASS 0x0ul
#define CKA_TOKEN 0x1ul
#define CKA_PRIVATE 0x2ul
#define CKA_LABEL 0x3ul
#define CKA_APPLICATION 0x10ul
#define CKA_VALUE 0x11ul
#define CKA_OBJECT_ID 0x12ul
#define CKA_CERTIFICATE_TYPE 0x80ul
#define CKA_ISSUER 0x81ul
#define CKA_SERIAL_NUMBER 0x82ul
#define CKA_TRUSTED 0x86ul
#define CKA_KEY_TYPE 0x100ul
#define CKA_SUBJECT 0x101ul
// Bytes chosen by the application that tie a certificate to its key pair: the objects belonging
// together carry the same value. Nothing in PKCS#11 forces it to be unique.
#define CKA_ID 0x102ul
// When true, the secret parts cannot be read in plain and C_GetAttributeValue answers
// CKR_ATTRIBUTE_SENSITIVE. It can be turned on later but not off.
#define CKA_SENSITIVE 0x103ul
#define CKA_ENCRYPT 0x104ul
#define CKA_DECRYPT 0x105ul
#define CKA_WRAP 0x106ul
#define CKA_UNWRAP 0x107ul
#define CKA_SIGN 0x108ul
#define CKA_SIGN_RECOVER 0x109ul
#define CKA_VERIFY 0x10Aul
#define CKA_VERIFY_RECOVER 0x10Bul
#define CKA_DERIVE 0x10Cul
#define CKA_START_DATE 0x110ul
#define CKA_END_DATE 0x111ul
// RSA numbers are unsigned and big-endian, most significant byte first. CKA_MODULUS_BITS is a
// CK_ULONG counted in bits: 2048 for a modulus of 256 bytes.
#define CKA_MODULUS 0x120ul
#define CKA_MODULUS_BITS 0x121ul
#define CKA_PUBLIC_EXPONENT 0x122ul
#define CKA_PRIVATE_EXPONENT 0x123ul
#define CKA_PRIME_1 0x124ul
#define CKA_PRIME_2 0x125ul
#define CKA_EXPONENT_1 0x126ul
#define CKA_EXPONENT_2 0x127ul
#define CKA_COEFFICIENT 0x128ul
#define CKA_PRIME 0x130ul
#define CKA_SUBPRIME 0x131ul
#define CKA_BASE 0x132ul
#define CKA_PRIME_BITS 0x133ul
#define CKA_SUBPRIME_BITS 0x134ul
#define CKA_VALUE_BITS 0x160ul
// Counted in bytes, unlike CKA_VALUE_BITS just above: an AES-256 key has 32 here.
#define CKA_VALUE_LEN 0x161ul
#define CKA_EXTRACTABLE 0x162ul
#define CKA_LOCAL 0x163ul
// Records the key's history, not its present setting: true only if CKA_EXTRACTABLE has never been
// true. CKA_ALWAYS_SENSITIVE does the same for CKA_SENSITIVE, so the token sets both and a
// template does not.
#define CKA_NEVER_EXTRACTABLE 0x164ul
#define CKA_ALWAYS_SENSITIVE 0x165ul
#define CKA_KEY_GEN_MECHANISM 0x166ul
#define CKA_MODIFIABLE 0x170ul
// The DER encoding of the curve's parameters, commonly a named curve's object identifier.
// CKA_EC_POINT is also DER: an octet string around the point, so the point's own bytes start after
// a tag and length.
#define CKA_EC_PARAMS 0x180ul
#define CKA_EC_POINT 0x181ul
#define CKA_ALWAYS_AUTHENTICATE 0x202ul
#define CKA_WRAP_WITH_TRUSTED 0x210ul
#define CKA_HW_FEATURE_TYPE 0x300ul
#define CKA_VENDOR_DEFINED 0x80000000ul

// X(name, (parameters), (argument names)): the 68 functions of the
// function list in the standard's order.
// clang-format off
#define P11_FUNCTIONS(X) \
    X(C_Initialize, (CK_VOID_PTR pInitArgs), (pInitArgs)) \
    X(C_Finalize, (CK_VOID_PTR pReserved), (pReserved)) \
    X(C_GetInfo, (CK_INFO_PTR pInfo), (pInfo)) \
    X(C_GetFunctionList, (struct CK_FUNCTION_LIST **ppFunctionList), (ppFunctionList)) \
    X(C_GetSlotList, (CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount), \
      (tokenPresent, pSlotList, pulCount)) \
    X(C_GetSlotInfo, (CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo), (slotID, pInfo)) \
    X(C_GetTokenInfo, (CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo), (slotID, pInfo)) \
    X(C_GetMechanismList, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount), \
      (slotID, pMechanismList, pulCount)) \
    X(C_GetMechanismInfo, (CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo), \
      (slotID, type, pInfo)) \
    X(C_InitToken, (CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel), \
      (slotID, pPin, ulPinLen, pLabel)) \
    X(C_InitPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen), (hSession, pPin, ulPinLen)) \
    X(C_SetPIN, (CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin, \
      CK_ULONG ulNewLen), (hSession, pOldPin, ulOldLen, pNewPin, ulNewLen)) \
    X(C_OpenSession, (CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify, \
      CK_SESSION_HANDLE_PTR phSession), (slotID, flags, pApplication, Notify, phSession)) \
    X(C_CloseSession, (CK_SESSION_HANDLE hSession), (hSession)) \
    X(C_CloseAllSessions, (CK_SLOT_ID slotID), (slotID)) \
    X(C_GetSessionInfo, (CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo), (hSession, pInfo)) \
    X(C_GetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, \
      CK_ULONG_PTR pulOperationStateLen), (hSession, pOperationState, pulOperationStateLen)) \
    X(C_SetOperationState, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, \
      CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey, CK_OBJECT_HANDLE hAuthenticationKey), \
      (hSession, pOperationState, ulOperationStateLen, hEncryptionKey, hAuthenticationKey)) \
    X(C_Login, (CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen), \
      (hSession, userType, pPin, ulPinLen)) \
    X(C_Logout, (CK_SESSION_HANDLE hSession), (hSession)) \
    X(C_CreateObject, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, \
      CK_OBJECT_HANDLE_PTR phObject), (hSession, pTemplate, ulCount, phObject)) \
    X(C_CopyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, \
      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject), (hSession, hObject, pTemplate, ulCount, phNewObject)) \
    X(C_DestroyObject, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject), (hSession, hObject)) \
    X(C_GetObjectSize, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize), \
      (hSession, hObject, pulSize)) \
    X(C_GetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, \
      CK_ULONG ulCount), (hSession, hObject, pTemplate, ulCount)) \
    X(C_SetAttributeValue, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, \
      CK_ULONG ulCount), (hSession, hObject, pTemplate, ulCount)) \
    X(C_FindObjectsInit, (CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount), \
      (hSession, pTemplate, ulCount)) \
    X(C_FindObjects, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount, \
      CK_ULONG_PTR pulObjectCount), (hSession, phObject, ulMaxObjectCount, pulObjectCount)) \
    X(C_FindObjectsFinal, (CK_SESSION_HANDLE hSession), (hSession)) \
    X(C_EncryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey)) \
    X(C_Encrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData, \
      CK_ULONG_PTR pulEncryptedDataLen), (hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen)) \
    X(C_EncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, \
      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen), \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)) \
    X(C_EncryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart, \
      CK_ULONG_PTR pulLastEncryptedPartLen), (hSession, pLastEncryptedPart, pulLastEncryptedPartLen)) \
    X(C_DecryptInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey)) \
    X(C_Decrypt, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen, \
      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen), (hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen)) \
    X(C_DecryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, \
      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen), (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)) \
    X(C_DecryptFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen), \
      (hSession, pLastPart, pulLastPartLen)) \
    X(C_DigestInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism), (hSession, pMechanism)) \
    X(C_Digest, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, \
      CK_ULONG_PTR pulDigestLen), (hSession, pData, ulDataLen, pDigest, pulDigestLen)) \
    X(C_DigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
      (hSession, pPart, ulPartLen)) \
    X(C_DigestKey, (CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey), (hSession, hKey)) \
    X(C_DigestFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen), \
      (hSession, pDigest, pulDigestLen)) \
    X(C_SignInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey)) \
    X(C_Sign, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
      CK_ULONG_PTR pulSignatureLen), (hSession, pData, ulDataLen, pSignature, pulSignatureLen)) \
    X(C_SignUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), (hSession, pPart, ulPartLen)) \
    X(C_SignFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen), \
      (hSession, pSignature, pulSignatureLen)) \
    X(C_SignRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey)) \
    X(C_SignRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
      CK_ULONG_PTR pulSignatureLen), (hSession, pData, ulDataLen, pSignature, pulSignatureLen)) \
    X(C_VerifyInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey)) \
    X(C_Verify, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature, \
      CK_ULONG ulSignatureLen), (hSession, pData, ulDataLen, pSignature, ulSignatureLen)) \
    X(C_VerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen), \
      (hSession, pPart, ulPartLen)) \
    X(C_VerifyFinal, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen), \
      (hSession, pSignature, ulSignatureLen)) \
    X(C_VerifyRecoverInit, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey), \
      (hSession, pMechanism, hKey)) \
    X(C_VerifyRecover, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen, \
      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen), (hSession, pSignature, ulSignatureLen, pData, pulDataLen)) \
    X(C_DigestEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, \
      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen), \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)) \
    X(C_DecryptDigestUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, \
      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen), (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)) \
    X(C_SignEncryptUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen, \
      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen), \
      (hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen)) \
    X(C_DecryptVerifyUpdate, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen, \
      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen), (hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen)) \
    X(C_GenerateKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate, \
      CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey), (hSession, pMechanism, pTemplate, ulCount, phKey)) \
    X(C_GenerateKeyPair, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, \
      CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE_PTR pPrivateKeyTemplate, \
      CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey), \
      (hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount, pPrivateKeyTemplate, \
       ulPrivateKeyAttributeCount, phPublicKey, phPrivateKey)) \
    X(C_WrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey, \
      CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen), \
      (hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen)) \
    X(C_UnwrapKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey, \
      CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, \
      CK_OBJECT_HANDLE_PTR phKey), \
      (hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey)) \
    X(C_DeriveKey, (CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey, \
      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey), \
      (hSession, pMechanism, hBaseKey, pTemplate, ulAttributeCount, phKey)) \
    X(C_SeedRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen), (hSession, pSeed, ulSeedLen)) \
    X(C_GenerateRandom, (CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData, CK_ULONG ulRandomLen), \
      (hSession, pRandomData, ulRandomLen)) \
    X(C_GetFunctionStatus, (CK_SESSION_HANDLE hSession), (hSession)) \
    X(C_CancelFunction, (CK_SESSION_HANDLE hSession), (hSession)) \
    X(C_WaitForSlotEvent, (CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved), (flags, pSlot, pReserved))
// clang-format on

#define P11_FUNCTION_COUNT 68u

// The params column brings its own parentheses, so C_Logout becomes typedef
// CK_RV(*CK_C_Logout)(CK_SESSION_HANDLE hSession). The third column, unused in this expansion,
// lets a wrapper forward its arguments.
#define P11_DECLARE_POINTER_TYPE(name, params, args) typedef CK_RV(*CK_##name) params;
// Has to precede the structure, whose members have these types. C_GetFunctionList in turn refers
// to the structure before it is defined, which works because its parameter says struct and is just
// a pointer.
P11_FUNCTIONS(P11_DECLARE_POINTER_TYPE)
#undef P11_DECLARE_POINTER_TYPE

struct CK_FUNCTION_LIST {
    // Stays first: a caller reads the version before it knows which functions the list holds. Its
    // 2 bytes are padded to 8, where the first pointer starts.
    CK_VERSION version;
// Makes a member named like the function, such as CK_C_Login C_Login. Callers reach functions by
// offset, so the table's order is part of the interface: C_Initialize lies at 8,
// C_WaitForSlotEvent at 8 + 67 * 8 = 544, and the size is 552.
#define P11_DECLARE_PLACE(name, params, args) CK_##name name;
    P11_FUNCTIONS(P11_DECLARE_PLACE)
#undef P11_DECLARE_PLACE
};
typedef CK_FUNCTION_LIST *CK_FUNCTION_LIST_PTR;
// The out parameter of C_GetFunctionList: the caller passes the address of its list pointer and
// receives a pointer to the library's list, which it must not free.
typedef CK_FUNCTION_LIST_PTR *CK_FUNCTION_LIST_PTR_PTR;

extern "C" {
// C linkage keeps the names unmangled, so a program can look up C_GetFunctionList by name after
// loading the library. A definition whose parameters differ from the table conflicts with this
// prototype and fails to compile.
#define P11_DECLARE_FUNCTION(name, params, args) KV_EXPORT CK_RV name params;
P11_FUNCTIONS(P11_DECLARE_FUNCTION)
#undef P11_DECLARE_FUNCTION
// Vendor export beside the list: changes a token field (1: the label).
KV_EXPORT CK_RV C_SetTokenInfo(CK_SLOT_ID slotID, CK_ULONG type, CK_VOID_PTR pValue, CK_ULONG ulValueLen);
}
