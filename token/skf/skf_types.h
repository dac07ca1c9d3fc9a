// The GM/T 0016 argument types of the SKF exports as a 64-bit Linux build
// sees them: ULONG and BOOL 32-bit, handles pointer-sized.
#pragma once

#include "skf/skf_convert.h"

#include <stdint.h>

typedef uint32_t ULONG;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char *LPSTR;
typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

struct SkfDevInfo;
struct SkfDevInfoP0;
struct SkfFileAttribute;
struct SkfEccSignatureBlob;
struct SkfEnvelopedKeyBlob;

#pragma pack(push, 1)
// Passed by value to the cipher initialisations.
struct SkfBlockCipherParam {
    BYTE iv[32];
    ULONG ivLen;
    ULONG paddingType;
    ULONG feedBitLen;
};
#pragma pack(pop)
static_assert(sizeof(SkfBlockCipherParam) == 44, "BLOCKCIPHERPARAM size");

// A BOOL flag counts by its low byte, sign-extended.
inline BOOL SkfBool(BOOL flag) { return BOOL(int8_t(flag)); }
