// The SKF hook block: a constant table of optional functions that the SKF
// functions consult at fixed points. Five entries are filled; an empty entry
// lets its caller take the default path (or fail, for entries 1, 4 and 12).
#pragma once

#include "skf/skf_types.h"

typedef KvResult (*PFN_SkfHookKeyGenPolicy)(uint32_t slotId, uint32_t slotApp, uint32_t slotCnt,
                                            uint32_t keySpec, uint32_t algorithm, uint32_t bits,
                                            uint32_t *policy);
typedef KvResult (*PFN_SkfHookSignCheck)(uint32_t slotId, uint32_t slotApp, uint32_t slotCnt,
                                         uint32_t keySpec, uint32_t hashId, uint32_t slotHash);
typedef KvResult (*PFN_SkfHookKeyUse)(uint32_t slotId, uint32_t slotApp, uint32_t operation);
typedef uint32_t (*PFN_SkfHookMapStatus)(const char *operationName, KvResult status, ULONG *out);
typedef KvResult (*PFN_SkfHookSKeyAttrCheck)(uint32_t slotId, uint32_t slotApp, uint32_t slotCnt,
                                             const void *attributes);
typedef KvResult (*PFN_SkfHookPinRule)(uint32_t pinKind, const char *pin);
typedef KvResult (*PFN_SkfHookWaitForDevEvent)(LPSTR name, ULONG *nameLen, ULONG *event);
typedef KvResult (*PFN_SkfHookCntWrappedKey)(uint32_t slotId, uint32_t slotApp, uint32_t slotCnt,
                                             const void *attributes, const uint8_t *wrapped,
                                             uint32_t wrappedLen, uint8_t **out, uint32_t *outLen);

struct BlkSkfHookTag {
    uint64_t u8Size; // 0x70
    PFN_SkfHookKeyGenPolicy SkfHookKeyGenPolicy;
    PFN_SkfHookSignCheck SkfHookSignData;
    PFN_SkfHookSignCheck SkfHookSignHash;
    PFN_SkfHookKeyUse SkfHookKeyUse;
    PFN_SkfHookMapStatus SkfHookMapStatus;
    PFN_SkfHookSKeyAttrCheck SkfHookSKeyAttrCheck;
    PFN_SkfHookPinRule SkfHookPinRule;
    PFN_SkfHookWaitForDevEvent SkfHookWaitForDevEvent;
    void *SkfHookEccKeyGenCheck;
    void *SkfHookVerifyPin;
    void *SkfHookAppCreate;
    PFN_SkfHookCntWrappedKey SkfHookCntWrappedKey;
    void *pEntry13;
};
static_assert(sizeof(BlkSkfHookTag) == 0x70, "SKF hook block size");

extern const BlkSkfHookTag g_blkSkfHook;

// Operation codes of the key-use pre-check.
enum SkfKeyUseOp : uint32_t {
    kSkfUseKeyGen = 1,
    kSkfUsePrivateKey = 2,
    kSkfUseSign = 3,
    kSkfUseCntDelete = 5,
    kSkfUseCntCreate = 6,
    kSkfUseEnvelopeImport = 8,
};

// Runs entry 4 (0xE0600003 when it is empty).
KvResult SkfKeyUsePreCheck(uint32_t slotId, uint32_t slotApp, uint32_t operation);

// The shipped entries.
KvResult SkfHookCheckOpKind1(uint32_t slotId, uint32_t slotApp, uint32_t slotCnt, uint32_t keySpec,
                             uint32_t algorithm, uint32_t bits, uint32_t *policy);
KvResult SkfHookCheckSignOp(uint32_t slotId, uint32_t slotApp, uint32_t slotCnt, uint32_t keySpec,
                            uint32_t hashId, uint32_t slotHash);
KvResult SkfHookCheckSignOpMode(uint32_t slotId, uint32_t kind);
KvResult SkfHookCachePinVerify(uint32_t slotId, uint32_t slotApp, uint32_t operation);
// The wrapped session key as the container's key wants it: RSA data as it
// is, an ECC cipher blob as raw SM2 ciphertext. *out is the caller's to free.
KvResult SkfHookCntEccCipher(uint32_t slotId, uint32_t slotApp, uint32_t slotCnt, const void *attributes,
                             const uint8_t *wrapped, uint32_t wrappedLen, uint8_t **out, uint32_t *outLen);

// Returned by the signing check when the user PIN must still be changed.
#define KV_SKF_PIN_CHANGE_PENDING 0x60600001u
