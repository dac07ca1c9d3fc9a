// The GM/T 0016 argument types of the SKF exports as a 64-bit Linux build
// sees them: ULONG and BOOL 32-bit, handles pointer-sized.
#pragma once

#include "skf/skf_convert.h"

#include <stddef.h>
#include <stdint.h>

typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char *LPSTR;
typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#pragma pack(push, 1)
// FILEATTRIBUTE.
struct SkfFileAttribute {
    char fileName[32];
    ULONG fileSize;
    ULONG readRights;
    ULONG writeRights;
};
// ECCSIGNATUREBLOB: r and s right-aligned in 64-byte fields.
struct SkfEccSignatureBlob {
    BYTE r[64];
    BYTE s[64];
};
// ENVELOPEDKEYBLOB: an SM2 key pair whose private value is encrypted under
// a symmetric key that the cipher blob carries; the cipher runs on past the
// end of the record for CipherLen bytes.
struct SkfEnvelopedKeyBlob {
    ULONG version;
    ULONG symmAlgId;
    ULONG bits;
    BYTE encryptedPriKey[64];
    SkfEccPublicBlob pubKey;
    SkfEccCipherBlob cipherBlob;
};
// Passed by value to the cipher initialisations.
struct SkfBlockCipherParam {
    BYTE iv[32];
    ULONG ivLen;
    ULONG paddingType;
    ULONG feedBitLen;
};
struct SkfVersion {
    BYTE major;
    BYTE minor;
};
// DEVINFO.
struct SkfDevInfo {
    SkfVersion version;
    char manufacturer[64];
    char issuer[64];
    char label[32];
    char serialNumber[32];
    SkfVersion hwVersion;
    SkfVersion firmwareVersion;
    ULONG algSymCap;
    ULONG algAsymCap;
    ULONG algHashCap;
    ULONG devAuthAlgId;
    ULONG totalSpace;
    ULONG freeSpace;
    ULONG maxEccBufferSize;
    ULONG maxBufferSize;
    BYTE reserved[64];
};
#pragma pack(pop)
static_assert(sizeof(SkfFileAttribute) == 44, "FILEATTRIBUTE size");
static_assert(sizeof(SkfEccSignatureBlob) == 128, "ECCSIGNATUREBLOB size");
static_assert(offsetof(SkfEnvelopedKeyBlob, pubKey) == 76 && offsetof(SkfEnvelopedKeyBlob, cipherBlob) == 208,
              "ENVELOPEDKEYBLOB layout");
static_assert(sizeof(SkfBlockCipherParam) == 44, "BLOCKCIPHERPARAM size");
static_assert(sizeof(SkfDevInfo) == 294, "DEVINFO size");
static_assert(offsetof(SkfDevInfo, algSymCap) == 198, "DEVINFO layout");

// The same fields with the 32-bit ones 4-byte aligned (vendor layout).
struct SkfDevInfoP0 {
    SkfVersion version;
    char manufacturer[64];
    char issuer[64];
    char label[32];
    char serialNumber[32];
    SkfVersion hwVersion;
    SkfVersion firmwareVersion;
    BYTE pad[2];
    ULONG algSymCap;
    ULONG algAsymCap;
    ULONG algHashCap;
    ULONG devAuthAlgId;
    ULONG totalSpace;
    ULONG freeSpace;
    ULONG maxEccBufferSize;
    ULONG maxBufferSize;
    BYTE reserved[64];
};
static_assert(sizeof(SkfDevInfoP0) == 296, "DevInfoP0 size");
static_assert(offsetof(SkfDevInfoP0, algSymCap) == 200, "DevInfoP0 layout");
static_assert(offsetof(SkfDevInfoP0, reserved) == 232, "DevInfoP0 layout");

// A BOOL flag counts by its low byte, sign-extended.
inline BOOL SkfBool(BOOL flag) { return BOOL(int8_t(flag)); }
