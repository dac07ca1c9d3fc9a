// The Slot API as its users see it: the 142 functions in table order, the
// function table that libKvTOLVEN hands out, the records that cross the
// library boundary and the handle packing. Shared by the Slot layer and the
// Slot API client.
#pragma once

#include "kvbase.h"

#include <stddef.h>
#include <stdint.h>

// Status codes of the Slot API.
#define KV_ERR_SLOT_BAD_SLOT 0xE0603000u
#define KV_ERR_SLOT_NOT_SUPPORTED 0xE0603001u
#define KV_ERR_SLOT_PARAM 0xE0603004u
#define KV_ERR_SLOT_NO_OBJECT 0xE0603005u
#define KV_ERR_SLOT_LOCK_TIMEOUT 0xE0603008u
#define KV_ERR_SLOT_SHORT_BUFFER 0xE060300Cu
#define KV_ERR_SLOT_REMOTE_SESSION 0xE0603011u
#define KV_ERR_SLOT_NO_PLACE 0xE0603FFFu
// Storage objects: a container without the asked certificate, an application
// that exists already, no such application or file, a list that does not fit,
// a file name that exists already.
#define KV_ERR_SLOT_NO_CERT 0xE0603106u
#define KV_ERR_SLOT_APP_EXISTS 0xE0603109u
#define KV_ERR_SLOT_NO_APP 0xE060310Au
#define KV_ERR_SLOT_LIST_FULL 0xE060310Bu
#define KV_ERR_SLOT_FILE_EXISTS 0xE060310Cu

#define KV_SLOT_FIRST 1u
#define KV_SLOT_LAST 32u

// Records defined by the Parts that use them.
struct BlkInitTokenParamTag;
struct BlkRemoteUnblockTag;
struct BlkEnvelopedKeyTag;
struct BlkAsymKeyV1Tag;
struct BlkSKeyParamTag;
struct BlkSKeyOpParamTag;
struct BlkFpEnumInfoTag;

// The remote-unblock record: mode 0 or 1, the hash algorithm id, the
// server's unblock response (first item) and, in mode 0, a second item.
struct BlkRemoteUnblockTag {
    uint32_t u4Mode;
    uint32_t u4HashAlg;
    const uint8_t *pu1Data1;
    uint32_t u4Data1Len;
    const uint8_t *pu1Data2;
    uint32_t u4Data2Len;
};

// A device-event callback: slot id and one event value.
typedef void (*SlotEventCallback)(uint32_t slotId, uint32_t event);

// Device events.
#define SLOT_EVENT_INSERTED 0x1u
#define SLOT_EVENT_REMOVED 0x2u
#define SLOT_EVENT_RESET 0x4u

// The slot information record of SlotGetInfo.
struct BlkSlotInfoTag {
    uint32_t u4Reserved;
    uint32_t u4Flags;
    char szDevName[260];
};
static_assert(sizeof(BlkSlotInfoTag) == 268, "slot information size");

// Token information, full form (version 2) and the 392-byte version-0 form.
#define KV_TOKEN_INFO_SIZE 588u
#define KV_TOKEN_INFO_VERSION 2u
#define KV_TOKEN_INFO_V0_SIZE 392u

#pragma pack(push, 4)
struct BlkTokenInfoTag {
    uint32_t u4Size;
    uint32_t u4Version;
    uint8_t au1Label[32];
    uint32_t u4LabelLen;
    uint8_t au1Serial[32];
    uint32_t u4SerialLen;
    uint32_t u4CosVersion;
    uint32_t u4MinPinLen;
    uint32_t u4MaxPinLen;
    uint32_t u4MaxPinTries;
    uint32_t u4PinTriesLeft;
    uint32_t u4TotalSpace;
    uint32_t u4FreeSpace;
    uint32_t u4TotalPublicMem;
    uint32_t u4TotalPrivateMem;
    uint32_t u4FreePublicMem;
    uint32_t u4FreePrivateMem;
    uint32_t u4MaxContainers;
    uint32_t u4Flags;
    char szDevName[260];
    // The version-0 form ends here.
    uint32_t u4FirstAppExists;
    uint8_t au1Manufacturer[64];
    uint32_t u4ManufacturerLen;
    uint8_t au1Issuer[64];
    uint32_t u4IssuerLen;
    uint32_t u4HwVersion; // major in bits 16-31, minor in bits 0-15
    uint32_t u4FwVersion;
    uint32_t u4SymmCaps;
    uint32_t u4AsymCaps;
    uint32_t u4HashCaps;
    uint32_t u4DevAuthAlg;
    uint32_t u4MaxEccInput;
    uint32_t u4MaxBlock;
    uint16_t u2Vid;
    uint16_t u2Pid;
    uint32_t u4PinEntry;
    uint32_t u4DevKind;
    uint32_t u4CertSlots;
    uint32_t u4Type2Word;
    uint32_t u4TokenType;
};
#pragma pack(pop)
static_assert(sizeof(BlkTokenInfoTag) == KV_TOKEN_INFO_SIZE, "token information size");
static_assert(offsetof(BlkTokenInfoTag, szDevName) == 132, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4FirstAppExists) == KV_TOKEN_INFO_V0_SIZE,
              "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4HwVersion) == 532, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u2Vid) == 564, "token information layout");
static_assert(offsetof(BlkTokenInfoTag, u4TokenType) == 584, "token information layout");

// The operating-system feature record of SlotGetCosFeatures: ranges of the
// token attribute record; the extension is filled only when u4WantExtension
// is non-zero.
#pragma pack(push, 1)
struct BlkCosFeaturesTag {
    uint32_t u4WantExtension;
    uint8_t au1Groups12[128]; // attribute bytes 0-127
    uint8_t au1Group4[72];    // attribute bytes 192-263
    uint32_t u4Word264;       // attribute word at 264
    uint8_t au1Group3[64];    // extension: attribute bytes 128-191
    uint8_t u1Byte268;        // extension: attribute byte 268
};
#pragma pack(pop)
static_assert(sizeof(BlkCosFeaturesTag) == 273, "feature record size");

// The mode record of SlotUiVerifyPin: dialog mode and operation kind.
struct BlkUiVerifyModeTag {
    uint32_t u4Mode;
    uint32_t u4Operation;
};

// The status message of SlotUiPrompt (code 0xE0603010): a wrong PIN or the
// outcome of an operation, shown in the slot's dialog context.
struct BlkUiWrongPinTag {
    uint32_t u4Size; // 40
    uint32_t u4Form; // 1: show the token's code in the slot's dialog context
    uint32_t u4SlotId;
    uint32_t u4Code;
    uint32_t u4Flags; // message kind: 0 for PINs, 0x000B0000 for fingerprints; the manager's operation kinds
    uint32_t u4Pad1;
    const void *pData;
    uint32_t u4DataLen;
    uint32_t u4Pad2;
};
static_assert(sizeof(BlkUiWrongPinTag) == 40, "wrong-PIN record size");
#define KV_WRONG_PIN_FP_FLAGS 0x000B0000u

// Parameter ids of SlotGetParamEx and SlotSetParamEx.
enum SlotParamId : uint32_t {
    kSlotParamDevCaps = 0,
    kSlotParamHashData = 2,
    kSlotParamClearPins = 3,
    kSlotParamExtWord = 4,
    kSlotParamClearExtData = 5,
    kSlotParamExtData = 6,
    kSlotParamResetLogin = 7,
    kSlotParamFingerprint = 8,
    kSlotParamDev9 = 9,
    kSlotParamDev10 = 10,
    kSlotParamNotifyChange = 11,
    kSlotParamInstanceId = 12,
};

// ---- Storage records ----------------------------------------------------------
// The container information record of SlotCntGetInfo. Key spec 1 is the
// exchange key pair, key spec 2 the signature key pair.
#define KV_CNT_KEY_PUBLIC 0x1u
#define KV_CNT_KEY_PRIVATE 0x2u
#define KV_CNT_KEY_CERT 0x4u
// Added to SlotCntWriteCert's key spec on a type-1 token: a certificate
// already there is replaced, the new one written whole before the old one
// goes (a plain write refuses it; a type-2 write replaces by itself).
#define KV_CNT_CERT_REPLACE 0x100u
#pragma pack(push, 1)
struct BlkCntKeyInfoTag {
    uint32_t u4Flags;
    uint32_t u4Alg; // 0 RSA, 1 SM2
    uint32_t u4Bits;
    uint32_t u4CertLen;
    uint32_t u4PubObjLen;
    uint32_t u4PriObjLen;
    uint32_t u4CertObjLen;
};
struct BlkCntInfoTag {
    char szName[68];
    uint32_t u4NameLen;
    uint8_t u1Index; // type-1 tokens; 0 on type-2 tokens
    uint8_t au1Pad[3];
    BlkCntKeyInfoTag blkSignKey;     // key spec 2
    BlkCntKeyInfoTag blkExchangeKey; // key spec 1
};
#pragma pack(pop)
static_assert(sizeof(BlkCntInfoTag) == 132, "container information size");
static_assert(offsetof(BlkCntInfoTag, blkSignKey) == 76, "container information layout");

// ---- Key records ----------------------------------------------------------------
// The key record of the older key functions: RSA values of 256 bytes (CRT
// values 128), SM2 X, Y and private value from offset 8.
#define KV_ASYM_KEY_V1_SIZE 1420u
struct BlkAsymKeyV1Tag {
    uint32_t u4Algorithm; // 1 RSA, 2 SM2
    uint32_t u4KeyLen;    // bytes
    union {
        struct {
            uint32_t u4ExpLen;
            uint8_t au1Exp[256];
            uint8_t au1Modulus[256];
            uint8_t au1PrivExp[256];
            uint8_t au1Crt[5][128]; // p, q, dp, dq, qinv
        } rsa;
        struct {
            uint8_t au1X[32];
            uint8_t au1Y[32];
            uint8_t au1D[32];
        } sm2;
    } body;
};
static_assert(sizeof(BlkAsymKeyV1Tag) == KV_ASYM_KEY_V1_SIZE, "old key record size");
static_assert(offsetof(BlkAsymKeyV1Tag, body.rsa.au1Exp) == 12, "old key record layout");
static_assert(offsetof(BlkAsymKeyV1Tag, body.rsa.au1Modulus) == 268, "old key record layout");
static_assert(offsetof(BlkAsymKeyV1Tag, body.rsa.au1PrivExp) == 524, "old key record layout");
static_assert(offsetof(BlkAsymKeyV1Tag, body.rsa.au1Crt) == 780, "old key record layout");

// An enveloped key pair: the session key enciphered under a public key and
// the private key enciphered under that session key.
#define KV_ENVELOPE_KIND_SM2 128u
struct BlkEnvelopedKeyTag {
    uint32_t u4Selector;
    uint32_t u4Kind; // 128 SM2; 0, 1, 2 RSA 1024, 2048, 4096
    const uint8_t *pu1SessionKey;
    uint32_t u4SessionKeyLen;
    const uint8_t *pu1PriKey;
    uint32_t u4PriKeyLen;
};
static_assert(sizeof(BlkEnvelopedKeyTag) == 40, "envelope size");
static_assert(offsetof(BlkEnvelopedKeyTag, u4SessionKeyLen) == 16, "envelope layout");
static_assert(offsetof(BlkEnvelopedKeyTag, u4PriKeyLen) == 32, "envelope layout");

// Session keys: the parameters of SlotSKeyImport and SlotSKeyFind (callers
// pass 256 bytes) and of SlotSKeyOperationInit.
#define KV_SKEY_PARAM_SIZE 256u
struct BlkSKeyParamTag {
    uint32_t u4Reserved;
    uint32_t u4Size;
    uint32_t u4Kind; // 1 plain device key, 2 wrapped under a container key, 3 passed on unchanged
    uint32_t u4KeySpec;
    uint32_t u4Alg;
    uint32_t u4Mode;
    uint8_t au1Rest[KV_SKEY_PARAM_SIZE - 24];
};
static_assert(sizeof(BlkSKeyParamTag) == KV_SKEY_PARAM_SIZE, "session-key parameter size");
struct BlkSKeyOpParamTag {
    uint32_t u4Alg;
    uint32_t u4Direction; // 1 encrypt or MAC, 0 decrypt
    uint32_t u4Mode;      // 0 ECB, 1 CBC, 4 MAC
    uint32_t u4Padding;
    uint32_t u4IvLen;
    uint8_t au1Iv[64];
};
static_assert(sizeof(BlkSKeyOpParamTag) == 84, "operation parameter size");

// Session-key handles: the owner's container handle in bits 0-31, the key id
// in bits 32-63; device keys use application 255 and container 0xFFFF.
inline uint64_t SlotMakeSKeyHandle(uint32_t cnt, uint32_t keyId) { return uint64_t(keyId) << 32 | cnt; }
inline uint32_t SlotSKeyCnt(uint64_t key) { return uint32_t(key); }
inline uint32_t SlotSKeyId(uint64_t key) { return uint32_t(key >> 32); }
#define KV_SKEY_DEVICE_APP 0xFFu
#define KV_SKEY_DEVICE_CNT 0xFFFFu

// The application information record of SlotAppGetInfo.
#pragma pack(push, 1)
struct BlkAppInfoTag {
    uint32_t u4Reserved;
    uint32_t u4Size; // 49
    char szName[33];
    uint32_t u4Word1;
    uint32_t u4Word2;
};
#pragma pack(pop)
static_assert(sizeof(BlkAppInfoTag) == 49, "application information size");

// The file creation record of SlotFileCreate: area 1 or 2, size, file id.
struct BlkFileCreateTag {
    uint32_t u4Area;
    uint32_t u4Size;
    uint16_t u2FileId;
    uint16_t u2Reserved;
};
static_assert(sizeof(BlkFileCreateTag) == 12, "file creation record size");

// The token initialisation record (every caller zeroes it first). Modes 0-2
// carry the label and the user PIN in place; mode 3 points at its items, a
// NULL pointer taking the driver's default.
#define KV_INIT_LEN_KEEP 0xFFFFFFFFu
struct BlkInitTokenInPlaceTag {
    uint8_t au1Label[64];
    uint32_t u4LabelLen; // 0-64, or KV_INIT_LEN_KEEP in mode 0
    uint8_t au1UserPin[64];
    uint32_t u4UserPinLen; // 0-64, or KV_INIT_LEN_KEEP in mode 0
    uint8_t u1UserRetries;
    uint8_t au1Pad[3];
    uint32_t u4CachePin; // mode 1: store the new user PIN in the PIN cache
    uint8_t au1Reserved[16];
    uint32_t u4Word168; // mode 1: at most 32
    uint8_t au1Zero[220];
};
struct BlkInitTokenItemsTag {
    const char *pszLabel;
    const char *pszAppName;
    const char *pSoPin;
    uint32_t u4SoPinLen;
    uint32_t u4SoRetries;
    const char *pUserPin;
    uint32_t u4UserPinLen;
    uint32_t u4UserRetries;
};
struct BlkInitTokenParamTag {
    uint32_t u4Mode;
    uint32_t u4Reserved;
    union {
        BlkInitTokenInPlaceTag blkInPlace;
        BlkInitTokenItemsTag blkItems; // mode 3
    };
};
static_assert(sizeof(BlkInitTokenParamTag) == 392, "token initialisation record size");
static_assert(offsetof(BlkInitTokenParamTag, blkInPlace.u4LabelLen) == 72, "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, blkInPlace.au1UserPin) == 76, "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, blkInPlace.u1UserRetries) == 144,
              "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, blkInPlace.u4Word168) == 168, "initialisation record layout");
static_assert(offsetof(BlkInitTokenParamTag, blkItems.u4UserRetries) == 52, "initialisation record layout");

// The fingerprint alias list of SlotFpEnumAlias: ten entries at a stride of
// 22 bytes from offset 17, the last one without its 4 reserved bytes.
#define KV_FP_ENUM_INFO_SIZE 233u
#define KV_FP_MAX_FINGERS 10u
#define KV_FP_ALIAS_SIZE 17u
#pragma pack(push, 1)
struct BlkFpAliasTag {
    uint8_t u1Finger;
    char szAlias[KV_FP_ALIAS_SIZE];
};
struct BlkFpAliasEntryTag {
    BlkFpAliasTag blkAlias;
    uint8_t au1Reserved[4];
};
struct BlkFpEnumInfoTag {
    uint32_t u4Reserved;
    uint32_t u4Size; // the capacity on entry (above 232), 233 on return
    uint32_t u4PinType;
    uint8_t u1Count;
    uint8_t au1Zero[4];
    BlkFpAliasEntryTag blkEntries[KV_FP_MAX_FINGERS - 1];
    BlkFpAliasTag blkLast;
};
#pragma pack(pop)
static_assert(sizeof(BlkFpEnumInfoTag) == KV_FP_ENUM_INFO_SIZE, "fingerprint alias list size");
inline BlkFpAliasTag *SlotFpAliasAt(BlkFpEnumInfoTag *info, uint32_t i)
{
    return i + 1 < KV_FP_MAX_FINGERS ? &info->blkEntries[i].blkAlias : &info->blkLast;
}

// ---- Handles ----------------------------------------------------------------
// Application handle: slot in bits 0-7, application index in bits 8-15; a
// container handle adds the container index in bits 16-31.
inline uint32_t SlotHandleSlot(uint32_t handle) { return handle & 0xFFu; }
inline uint32_t SlotHandleApp(uint32_t handle) { return (handle >> 8) & 0xFFu; }
inline uint32_t SlotHandleCnt(uint32_t handle) { return handle >> 16; }
inline uint32_t SlotMakeAppHandle(uint32_t slot, uint32_t app) { return (slot & 0xFFu) | (app & 0xFFu) << 8; }
inline uint32_t SlotMakeCntHandle(uint32_t app, uint32_t cnt) { return (app & 0xFFFFu) | cnt << 16; }

#define KV_SLOT_OBJ_CLASS_TOKEN 0x80000001u

// ---- The function list --------------------------------------------------------
// X(place, name, return type, (parameters), (argument names), client, state):
// the 142 Slot functions in table order. client is Fwd when the Slot API
// client offers an X-prefixed forwarder, NoFwd when callers use a newer form.
// state is Todo while the function is a placeholder answering
// KV_ERR_SLOT_NOT_SUPPORTED; whoever implements it turns it into Done and adds
// the definition in the source file of its group.
// clang-format off
#define KV_SLOT_FUNCTIONS(X) \
    X(1, SlotLibInit, KvResult, (void), (), NoFwd, Done) \
    X(2, SlotLibFinal, KvResult, (void), (), NoFwd, Done) \
    X(3, SlotList, KvResult, (uint32_t flag, uint32_t *list, uint32_t *count), (flag, list, count), Fwd, Done) \
    X(4, SlotLock, KvResult, (uint32_t slot), (slot), Fwd, Done) \
    X(5, SlotUnlock, KvResult, (uint32_t slot), (slot), Fwd, Done) \
    X(6, SlotInitToken, KvResult, (uint32_t slot, struct BlkInitTokenParamTag *param), (slot, param), Fwd, Done) \
    X(7, SlotGetInfo, KvResult, (uint32_t slot, BlkSlotInfoTag *info), (slot, info), Fwd, Done) \
    X(8, SlotGetTokenInfo, KvResult, (uint32_t slot, BlkTokenInfoTag *info), (slot, info), Fwd, Done) \
    X(9, SlotGenRand, KvResult, (uint32_t slot, void *buffer, uint32_t length), (slot, buffer, length), Fwd, Done) \
    X(10, SlotGetProtectKeyInfo, KvResult, (uint32_t slot, uint16_t *record), (slot, record), Fwd, Done) \
    X(11, SlotUpdateProtectKey, KvResult, (uint32_t slot, const void *record), (slot, record), Fwd, Done) \
    X(12, SlotChangeLabel, KvResult, (uint32_t slot, const char *label), (slot, label), Fwd, Done) \
    X(13, SlotGetCharSetList, KvResult, (uint32_t slot, uint32_t *ids, uint32_t *count), (slot, ids, count), Fwd, Done) \
    X(14, SlotGetCharSet, KvResult, (uint32_t slot, uint32_t *charset), (slot, charset), Fwd, Done) \
    X(15, SlotSetCharSet, KvResult, (uint32_t slot, uint32_t charset), (slot, charset), Fwd, Done) \
    X(16, SlotGetLangIdList, KvResult, (uint32_t slot, uint32_t *ids, uint32_t *count), (slot, ids, count), Fwd, Done) \
    X(17, SlotGetLangId, KvResult, (uint32_t slot, uint32_t *lang), (slot, lang), Fwd, Done) \
    X(18, SlotSetLangId, KvResult, (uint32_t slot, uint32_t lang), (slot, lang), Fwd, Done) \
    X(19, SlotRegDevEventCallback, KvResult, (uint32_t number, uint32_t flag, SlotEventCallback callback), \
      (number, flag, callback), Fwd, Done) \
    X(20, SlotCntFind, KvResult, (uint32_t app, const char *name, uint32_t *cnt), (app, name, cnt), Fwd, Done) \
    X(21, SlotCntCreate, KvResult, (uint32_t app, const char *name, uint32_t *cnt), (app, name, cnt), Fwd, Done) \
    X(22, SlotCntDelete, KvResult, (uint32_t cnt, uint32_t mask), (cnt, mask), Fwd, Done) \
    X(23, SlotCntList, KvResult, (uint32_t app, uint32_t *handles, uint32_t *count), (app, handles, count), Fwd, Done) \
    X(24, SlotCntGenKey, KvResult, \
      (uint32_t cnt, uint32_t spec, uint32_t alg, uint32_t bits, uint32_t usage, void *reserved), \
      (cnt, spec, alg, bits, usage, reserved), Fwd, Done) \
    X(25, SlotCntWriteCert, KvResult, (uint32_t cnt, uint32_t spec, const void *cert, uint32_t len), \
      (cnt, spec, cert, len), Fwd, Done) \
    X(26, SlotCntReadCert, KvResult, (uint32_t cnt, uint32_t spec, void *cert, uint32_t *len), \
      (cnt, spec, cert, len), Fwd, Done) \
    X(27, SlotCntGetInfo, KvResult, (uint32_t cnt, void *info), (cnt, info), Fwd, Done) \
    X(28, SlotCntReadPubKey, KvResult, (uint32_t cnt, uint32_t spec, struct BlkAsymKeyV1Tag *key), \
      (cnt, spec, key), NoFwd, Done) \
    X(29, SlotCntReadEncryptedPubKey, KvResult, \
      (uint32_t cnt, uint32_t *request, const void *record, void *buffer, uint32_t *len), \
      (cnt, request, record, buffer, len), Fwd, Done) \
    X(30, SlotCntWritePubKey, KvResult, (uint32_t cnt, uint32_t spec, const struct BlkAsymKeyV1Tag *key), \
      (cnt, spec, key), NoFwd, Done) \
    X(31, SlotCntWritePriKey, KvResult, (uint32_t cnt, uint32_t spec, const struct BlkAsymKeyV1Tag *key), \
      (cnt, spec, key), NoFwd, Done) \
    X(32, SlotCntEnc, KvResult, \
      (uint32_t cnt, uint32_t spec, uint32_t mode, const void *data, uint32_t len, void *out, uint32_t *outLen), \
      (cnt, spec, mode, data, len, out, outLen), Fwd, Done) \
    X(33, SlotCntDec, KvResult, \
      (uint32_t cnt, uint32_t spec, uint32_t mode, const void *data, uint32_t len, void *out, uint32_t *outLen), \
      (cnt, spec, mode, data, len, out, outLen), Fwd, Done) \
    X(34, SlotCntSignHash, KvResult, (uint32_t cnt, uint32_t spec, uint32_t hash, void *sig, uint32_t *sigLen), \
      (cnt, spec, hash, sig, sigLen), Fwd, Done) \
    X(35, SlotVerifySignHash, KvResult, \
      (uint32_t slot, const struct BlkAsymKeyV1Tag *key, uint32_t hash, const void *sig, uint32_t sigLen), \
      (slot, key, hash, sig, sigLen), NoFwd, Done) \
    X(36, SlotVerifyPin, KvResult, (uint32_t handle, uint32_t kind, const char *pin, uint32_t len), \
      (handle, kind, pin, len), Fwd, Done) \
    X(37, SlotChangePin, KvResult, \
      (uint32_t handle, uint32_t kind, const char *oldPin, uint32_t oldLen, const char *newPin, uint32_t newLen), \
      (handle, kind, oldPin, oldLen, newPin, newLen), Fwd, Done) \
    X(38, SlotCachePinSet, KvResult, (uint32_t handle, const char *pin, uint32_t len), (handle, pin, len), Fwd, Done) \
    X(39, SlotCachePinVerify, KvResult, (uint32_t handle), (handle), NoFwd, Done) \
    X(40, SlotHashInit, KvResult, (uint32_t slot, uint32_t alg, uint32_t *hash), (slot, alg, hash), Fwd, Done) \
    X(41, SlotHashData, KvResult, (uint32_t hash, const void *data, uint32_t len, uint32_t final), \
      (hash, data, len, final), Fwd, Done) \
    X(42, SlotHashGetValue, KvResult, (uint32_t hash, void *buffer, uint32_t *len), (hash, buffer, len), Fwd, Done) \
    X(43, SlotHashSetValue, KvResult, (uint32_t hash, const void *value), (hash, value), Fwd, Done) \
    X(44, SlotHashGetDataType, KvResult, (uint32_t hash, uint32_t *type), (hash, type), Fwd, Done) \
    X(45, SlotHashRelease, KvResult, (uint32_t hash), (hash), Fwd, Done) \
    X(46, SlotFileCreate, KvResult, (uint32_t slot, const void *record, uint32_t *fileId), \
      (slot, record, fileId), Fwd, Done) \
    X(47, SlotFileDelete, KvResult, (uint32_t app, uint32_t fileId), (app, fileId), Fwd, Done) \
    X(48, SlotFileFind, KvResult, (uint32_t slot, uint16_t fileId, uint32_t *result), (slot, fileId, result), Fwd, Done) \
    X(49, SlotFileGetAttr, KvResult, (uint32_t slot, uint32_t fileId, uint32_t *attr), (slot, fileId, attr), Fwd, Done) \
    X(50, SlotFileRead, KvResult, (uint32_t app, uint32_t fileId, void *buffer, uint32_t offset, uint32_t len), \
      (app, fileId, buffer, offset, len), Fwd, Done) \
    X(51, SlotFileWrite, KvResult, (uint32_t app, uint32_t fileId, const void *data, uint32_t offset, uint32_t len), \
      (app, fileId, data, offset, len), Fwd, Done) \
    X(52, SlotUiGetPin, KvResult, (uint32_t handle, uint32_t kind, uint32_t newPin, char *text, uint32_t *len), \
      (handle, kind, newPin, text, len), Fwd, Done) \
    X(53, SlotUiVerifyPin, KvResult, (uint32_t handle, uint32_t kind, const BlkUiVerifyModeTag *mode), \
      (handle, kind, mode), Fwd, Done) \
    X(54, SlotUiChangePin, KvResult, (uint32_t handle, uint32_t kind), (handle, kind), Fwd, Done) \
    X(55, SlotUiChangeLabel, KvResult, (uint32_t slot), (slot), Fwd, Done) \
    X(56, SlotUiPrompt, KvResult, (uint32_t code, uint32_t flags, const void *data, uint32_t len), \
      (code, flags, data, len), Fwd, Done) \
    X(57, SlotUiSelToken, KvResult, (uint32_t *slot), (slot), Fwd, Done) \
    X(58, SlotUiSetLang, KvResult, (uint32_t lang), (lang), Fwd, Done) \
    X(59, SlotGetCfcaId, KvResult, (uint32_t slot, void *buffer, uint32_t *len), (slot, buffer, len), Fwd, Done) \
    X(60, SlotGetChipSn, KvResult, (uint32_t slot, void *buffer, uint32_t *len), (slot, buffer, len), Fwd, Done) \
    X(61, SlotGenTempAsymKey, KvResult, (uint32_t slot, uint32_t alg, uint32_t bits, struct BlkAsymKeyV1Tag *key), \
      (slot, alg, bits, key), NoFwd, Done) \
    X(62, SlotCntEnvImportAsymKey, KvResult, \
      (uint32_t cnt, uint32_t kind, const struct BlkEnvelopedKeyTag *envelope, struct BlkAsymKeyV1Tag *key), \
      (cnt, kind, envelope, key), NoFwd, Done) \
    X(63, SlotObjectRead, KvResult, (uint32_t app, uint32_t obj, void *buffer, uint32_t *len), \
      (app, obj, buffer, len), Fwd, Done) \
    X(64, SlotObjectWrite, KvResult, (uint32_t app, uint32_t obj, const void *data, uint32_t len), \
      (app, obj, data, len), Fwd, Done) \
    X(65, SlotSetWarningMsg, KvResult, (uint32_t slot, const char *text), (slot, text), Fwd, Done) \
    X(66, SlotGetCosFeatures, KvResult, (uint32_t slot, BlkCosFeaturesTag *features), (slot, features), Fwd, Done) \
    X(67, SlotSKeyOperationInit, KvResult, (uint64_t key, const struct BlkSKeyOpParamTag *param, void *reserved), \
      (key, param, reserved), Fwd, Done) \
    X(68, SlotSKeyOperationUpdate, KvResult, \
      (uint64_t key, const void *in, uint32_t len, void *out, uint32_t *outLen), (key, in, len, out, outLen), Fwd, Done) \
    X(69, SlotSKeyOperationFinal, KvResult, (uint64_t key, void *out, uint32_t *outLen), (key, out, outLen), Fwd, Done) \
    X(70, SlotFileCreateViaName, KvResult, \
      (uint32_t slot, const char *name, uint32_t size, uint32_t area, uint32_t *fileId), \
      (slot, name, size, area, fileId), Fwd, Done) \
    X(71, SlotFileEnum, KvResult, (uint32_t slot, uint32_t area, uint32_t *ids, uint32_t *count), \
      (slot, area, ids, count), Fwd, Done) \
    X(72, SlotFileGetName, KvResult, (uint32_t app, uint32_t fileId, char *name, uint32_t *len), \
      (app, fileId, name, len), Fwd, Done) \
    X(73, SlotObjectList, KvResult, (uint32_t app, uint32_t selector, uint32_t *handles, uint32_t *count), \
      (app, selector, handles, count), Fwd, Done) \
    X(74, SlotObjectCreate, KvResult, (uint32_t app, uint32_t cls, uint32_t arg, uint32_t *obj), \
      (app, cls, arg, obj), Fwd, Done) \
    X(75, SlotObjectDelete, KvResult, (uint32_t app, uint32_t obj), (app, obj), Fwd, Done) \
    X(76, SlotObjectGetKeyPairId, KvResult, \
      (uint32_t cnt, uint32_t selector, uint32_t *id1, uint32_t *id2, uint32_t *id3), \
      (cnt, selector, id1, id2, id3), Fwd, Done) \
    X(77, SlotUnblockPin, KvResult, \
      (uint32_t handle, const char *adminPin, uint32_t adminLen, const char *userPin, uint32_t userLen), \
      (handle, adminPin, adminLen, userPin, userLen), Fwd, Done) \
    X(78, SlotUiUnblockPin, KvResult, (uint32_t handle), (handle), Fwd, Done) \
    X(79, SlotLockTimeout, KvResult, (uint32_t slot, uint32_t timeoutMs), (slot, timeoutMs), Fwd, Done) \
    X(80, SlotGetMediaId, KvResult, (uint32_t slot, void *buffer, uint32_t *len), (slot, buffer, len), Fwd, Done) \
    X(81, SlotGetPinInfo, KvResult, \
      (uint32_t handle, uint32_t kind, uint32_t *maxTries, uint32_t *triesLeft, uint32_t *isDefault), \
      (handle, kind, maxTries, triesLeft, isDefault), Fwd, Done) \
    X(82, SlotCntGetDevSignature, KvResult, (uint32_t cnt, uint32_t arg, void *record), (cnt, arg, record), Fwd, Done) \
    X(83, SlotSetFontType, KvResult, (uint32_t slot, uint32_t font), (slot, font), Fwd, Done) \
    X(84, SlotGetFontType, KvResult, (uint32_t slot, uint32_t *font), (slot, font), Fwd, Done) \
    X(85, SlotSetParam, KvResult, (uint32_t slot, void *param), (slot, param), Fwd, Done) \
    X(86, SlotGetParam, KvResult, (uint32_t slot, void *param), (slot, param), Fwd, Done) \
    X(87, SlotCntCheckKeypairMatch, KvResult, (uint32_t cnt, uint32_t spec, uint32_t *result), \
      (cnt, spec, result), Fwd, Done) \
    X(88, SlotUnblockPinEx, KvResult, \
      (uint32_t handle, uint32_t plain, const char *adminPin, uint32_t adminLen, const char *userPin, \
       uint32_t userLen), \
      (handle, plain, adminPin, adminLen, userPin, userLen), Fwd, Done) \
    X(89, SlotSendApduPlus, KvResult, \
      (uint32_t slot, const void *command, uint32_t commandLen, void *answer, uint32_t *answerLen, uint32_t mode), \
      (slot, command, commandLen, answer, answerLen, mode), Fwd, Done) \
    X(90, SlotSelectFile, KvResult, (uint32_t slot, uint16_t fileId), (slot, fileId), Fwd, Done) \
    X(91, SlotUnblockPinRemote, KvResult, \
      (uint32_t handle, const struct BlkRemoteUnblockTag *record, uint32_t plain, const char *pin, uint32_t len), \
      (handle, record, plain, pin, len), Fwd, Done) \
    X(92, SlotGetRemoteAuthParam, KvResult, (uint32_t handle, uint32_t kind, void *data, uint32_t *answerLen), \
      (handle, kind, data, answerLen), Fwd, Done) \
    X(93, SlotInitTokenRemote, KvResult, \
      (uint32_t slot, const struct BlkRemoteUnblockTag *auth, struct BlkInitTokenParamTag *param, uint32_t word1, \
       uint32_t word2), \
      (slot, auth, param, word1, word2), Fwd, Done) \
    X(94, SlotGetParamEx, KvResult, (uint32_t slot, uint32_t id, void *buffer, uint32_t *len, uint32_t arg), \
      (slot, id, buffer, len, arg), Fwd, Done) \
    X(95, SlotSetParamEx, KvResult, (uint32_t handle, uint32_t id, const void *data, uint32_t len, uint32_t arg), \
      (handle, id, data, len, arg), Fwd, Done) \
    X(96, SlotUiGetRemoteUnblockPin, KvResult, \
      (uint32_t handle, char *pin, uint32_t *pinLen, void *data, uint32_t *dataLen), \
      (handle, pin, pinLen, data, dataLen), Fwd, Done) \
    X(97, SlotSet2GSignTimeOut, KvResult, (uint32_t slot, uint32_t timeout), (slot, timeout), Fwd, Done) \
    X(98, SlotCntEnvImportAsymKeyWithKeySpec, KvResult, \
      (uint32_t cnt, uint32_t spec, uint32_t kind, const struct BlkEnvelopedKeyTag *envelope, \
       struct BlkAsymKeyV1Tag *key), \
      (cnt, spec, kind, envelope, key), NoFwd, Done) \
    X(99, SlotSendApdu, KvResult, \
      (uint32_t slot, const void *command, uint32_t commandLen, void *answer, uint32_t *answerLen), \
      (slot, command, commandLen, answer, answerLen), Fwd, Done) \
    X(100, SlotReset, KvResult, (uint32_t slot, void *answer, uint32_t *answerLen), (slot, answer, answerLen), Fwd, Done) \
    X(101, SlotAppCreate, KvResult, \
      (uint32_t slot, const char *name, const char *soPin, uint32_t soLen, uint32_t soRetries, const char *userPin, \
       uint32_t userLen, uint32_t userRetries, uint32_t rights, uint32_t *app), \
      (slot, name, soPin, soLen, soRetries, userPin, userLen, userRetries, rights, app), Fwd, Done) \
    X(102, SlotAppEnum, KvResult, (uint32_t slot, char *list, uint32_t *len), (slot, list, len), Fwd, Done) \
    X(103, SlotAppDelete, KvResult, (uint32_t slot, const char *name), (slot, name), Fwd, Done) \
    X(104, SlotAppOpen, KvResult, (uint32_t slot, const char *name, uint32_t *app), (slot, name, app), Fwd, Done) \
    X(105, SlotAppClose, KvResult, (uint32_t app), (app), Fwd, Done) \
    X(106, SlotClearSecureState, KvResult, (uint32_t app), (app), Fwd, Done) \
    X(107, SlotAppGetInfo, KvResult, (uint32_t app, void *info), (app, info), Fwd, Done) \
    X(108, SlotCntListName, KvResult, (uint32_t app, char *names, uint32_t *len), (app, names, len), Fwd, Done) \
    X(109, SlotCachePinClr, KvResult, (uint32_t handle), (handle), Fwd, Done) \
    X(110, SlotCachePinSetEx, KvResult, (uint32_t handle, uint32_t kind, const char *pin, uint32_t len), \
      (handle, kind, pin, len), Fwd, Done) \
    X(111, SlotFileCreateViaNameEx, KvResult, \
      (uint32_t app, const char *name, uint32_t size, uint32_t readRights, uint32_t writeRights, uint32_t *fileId), \
      (app, name, size, readRights, writeRights, fileId), Fwd, Done) \
    X(112, SlotFileGetAttrEx, KvResult, (uint32_t app, uint32_t fileId, uint32_t *attr), (app, fileId, attr), Fwd, Done) \
    X(113, SlotFileFindEx, KvResult, (uint32_t app, const char *name, uint32_t *fileId), (app, name, fileId), Fwd, Done) \
    X(114, SlotFileEnumName, KvResult, (uint32_t app, char *names, uint32_t *len), (app, names, len), Fwd, Done) \
    X(115, SlotSKeyCreate, KvResult, \
      (uint32_t cnt, uint32_t alg, uint32_t mode, const BlkAsymKeyTag *wrapKey, void *wrapped, uint32_t *wrappedLen, \
       uint64_t *key), \
      (cnt, alg, mode, wrapKey, wrapped, wrappedLen, key), Fwd, Done) \
    X(116, SlotSKeyExport, KvResult, \
      (uint64_t key, uint32_t alg, const BlkAsymKeyTag *wrapKey, void *wrapped, uint32_t *wrappedLen), \
      (key, alg, wrapKey, wrapped, wrappedLen), Fwd, Done) \
    X(117, SlotSKeyImport, KvResult, \
      (uint32_t cnt, const struct BlkSKeyParamTag *param, const void *data, uint32_t len, uint64_t *key), \
      (cnt, param, data, len, key), Fwd, Done) \
    X(118, SlotSKeyDestroy, KvResult, (uint64_t key), (key), Fwd, Done) \
    X(119, SlotSKeyFind, KvResult, (uint32_t cnt, const struct BlkSKeyParamTag *param, uint64_t *key), \
      (cnt, param, key), Fwd, Done) \
    X(120, SlotSm2KeyAgreeGenData, KvResult, \
      (uint32_t cnt, uint32_t role, uint32_t alg, uint32_t mode, const void *id, uint32_t idLen, \
       BlkAsymKeyTag *tmpPub, uint64_t *agreement), \
      (cnt, role, alg, mode, id, idLen, tmpPub, agreement), Fwd, Done) \
    X(121, SlotSm2KeyAgreeGenDataAndKey, KvResult, \
      (uint32_t cnt, uint32_t role, uint32_t alg, uint32_t mode, const void *sponsorId, uint32_t sponsorIdLen, \
       const void *ownId, uint32_t ownIdLen, const BlkAsymKeyTag *sponsorPub, const BlkAsymKeyTag *sponsorTmpPub, \
       BlkAsymKeyTag *ownTmpPub, uint64_t *key), \
      (cnt, role, alg, mode, sponsorId, sponsorIdLen, ownId, ownIdLen, sponsorPub, sponsorTmpPub, ownTmpPub, key), \
      Fwd, Done) \
    X(122, SlotSm2KeyAgreeGenKey, KvResult, \
      (uint64_t agreement, const void *id, uint32_t idLen, const BlkAsymKeyTag *pub, const BlkAsymKeyTag *tmpPub, \
       uint64_t *key), \
      (agreement, id, idLen, pub, tmpPub, key), Fwd, Done) \
    X(123, SlotObjectFilter, KvResult, (uint32_t app, uint32_t selector, uint32_t *ids, uint32_t *count), \
      (app, selector, ids, count), Fwd, Done) \
    X(124, SlotObjectGetCntHandle, KvResult, (uint32_t app, uint32_t obj, uint32_t *cnt, uint32_t *second), \
      (app, obj, cnt, second), Fwd, Done) \
    X(125, SlotGenTempAsymKey2, KvResult, (uint32_t slot, uint32_t alg, uint32_t bits, BlkAsymKeyTag *key), \
      (slot, alg, bits, key), Fwd, Done) \
    X(126, SlotCntReadPubKey2, KvResult, (uint32_t cnt, uint32_t spec, BlkAsymKeyTag *key), (cnt, spec, key), Fwd, Done) \
    X(127, SlotCntWriteAsymKey, KvResult, (uint32_t cnt, uint32_t spec, uint32_t kind, const BlkAsymKeyTag *key), \
      (cnt, spec, kind, key), Fwd, Done) \
    X(128, SlotVerifySignHash2, KvResult, \
      (uint32_t slot, const BlkAsymKeyTag *key, uint32_t hash, const void *sig, uint32_t sigLen), \
      (slot, key, hash, sig, sigLen), Fwd, Done) \
    X(129, SlotCntEnvImportAsymKey2, KvResult, \
      (uint32_t cnt, uint32_t spec, uint32_t kind, const struct BlkEnvelopedKeyTag *envelope, BlkAsymKeyTag *key), \
      (cnt, spec, kind, envelope, key), Fwd, Done) \
    X(130, SlotObjectGetHandle, KvResult, (uint32_t app, uint32_t cls, uint32_t number, uint32_t *obj), \
      (app, cls, number, obj), Fwd, Done) \
    X(131, SlotObjectParseHandle, KvResult, \
      (uint32_t slot, uint32_t obj, uint32_t *cls, uint32_t *number, uint32_t *app), \
      (slot, obj, cls, number, app), Fwd, Done) \
    X(132, SlotFpRegister, KvResult, \
      (uint32_t app, uint32_t pinType, uint32_t finger, uint32_t arg, const char *alias), \
      (app, pinType, finger, arg, alias), Fwd, Done) \
    X(133, SlotFpUnregister, KvResult, (uint32_t app, uint32_t pinType, uint32_t finger), \
      (app, pinType, finger), Fwd, Done) \
    X(134, SlotFpEnum, KvResult, (uint32_t app, uint32_t pinType, uint8_t *indexes, uint32_t *count), \
      (app, pinType, indexes, count), Fwd, Done) \
    X(135, SlotFpEnumAlias, KvResult, (uint32_t app, uint32_t pinType, struct BlkFpEnumInfoTag *info), \
      (app, pinType, info), Fwd, Done) \
    X(136, SlotFpGetAlias, KvResult, \
      (uint32_t app, uint32_t pinType, uint32_t finger, char *alias, uint32_t *len), \
      (app, pinType, finger, alias, len), Fwd, Done) \
    X(137, SlotChangeMediaId, KvResult, (uint32_t slot, const char *id, uint32_t len), (slot, id, len), Fwd, Done) \
    X(138, SlotCachePinVerifyEx, KvResult, (uint32_t handle, uint32_t fingerprint), (handle, fingerprint), Fwd, Done) \
    X(139, SlotGetRemoteAuthParamEx, KvResult, \
      (uint32_t handle, uint32_t kind, void *data, uint32_t inLen, uint32_t *answerLen), \
      (handle, kind, data, inLen, answerLen), Fwd, Done) \
    X(140, SlotGetIdViaHandle, KvResult, (uint32_t handle, uint32_t kind, uint32_t wanted, uint32_t *id), \
      (handle, kind, wanted, id), Fwd, Done) \
    X(141, SlotSKeyCreateHandle, KvResult, \
      (uint32_t cnt, uint32_t alg, uint32_t mode, uint32_t keyId, uint64_t *key), \
      (cnt, alg, mode, keyId, key), Fwd, Done) \
    X(142, SlotGetEvent, KvResult, (uint32_t slot, uint32_t *events), (slot, events), Fwd, Done)
// clang-format on

#define KV_SLOT_FUN_TABLE_SIZE 1168u
#define KV_SLOT_FUN_VERSION 0x00060300u
#define KV_SLOT_FUNCTION_COUNT 142u

#define KV_SLOT_DECLARE_TYPE(n, name, ret, params, args, client, state) typedef ret(*PFN_##name) params;
KV_SLOT_FUNCTIONS(KV_SLOT_DECLARE_TYPE)
#undef KV_SLOT_DECLARE_TYPE

// The published table; function n sits at byte 8 + 8(n - 1), three NULL
// places follow the last one.
struct BlkSlotFunTag {
    uint32_t u4Size;
    uint32_t u4Version;
#define KV_SLOT_DECLARE_PLACE(n, name, ret, params, args, client, state) PFN_##name name;
    KV_SLOT_FUNCTIONS(KV_SLOT_DECLARE_PLACE)
#undef KV_SLOT_DECLARE_PLACE
    void *pReserved[3];
};

static_assert(sizeof(BlkSlotFunTag) == KV_SLOT_FUN_TABLE_SIZE, "Slot function table size");
static_assert(offsetof(BlkSlotFunTag, pReserved) == 1144, "Slot function table reserved places");
#define KV_SLOT_CHECK_PLACE(n, name, ret, params, args, client, state) \
    static_assert(offsetof(BlkSlotFunTag, name) == 8 + 8 * ((n)-1), "place of " #name);
KV_SLOT_FUNCTIONS(KV_SLOT_CHECK_PLACE)
#undef KV_SLOT_CHECK_PLACE

// The library's only export: copies the function table into *list. A size
// word of 1168 or more receives the whole table; a smaller one (at least 8)
// keeps its own size and version words and receives the whole pointer
// places that fit.
extern "C" KvResult SlotGetFunctionList(BlkSlotFunTag *list);
