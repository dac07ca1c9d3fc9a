// The SKF hook block and its shipped entries.
#include "skf/skf_hooks.h"

#include "skf/skf_frame.h"

#include "kvslot.h"
#include "kvslotclient.h"
#include "slot_pin.h"

#include <stdlib.h>
#include <string.h>

// Supplies the checks and conversions that other SKF functions reach through a table of function
// pointers. The table is filled by position, so its rows must keep the order of the struct's
// fields, with nullptr for an empty entry. The filled entries choose a key generation policy, vet
// a signing request, check the cached PIN before a key is used and unpack a wrapped session key.
// They keep no state between calls and ask the slot layer about the ids they are given.
const BlkSkfHookTag g_blkSkfHook = {
    sizeof(BlkSkfHookTag),
    SkfHookCheckOpKind1,
    SkfHookCheckSignOp,
    SkfHookCheckSignOp,
    SkfHookCachePinVerify,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SkfHookCntEccCipher,
    nullptr,
};

namespace {

constexpr uint32_t kAlgRsa = 1;
constexpr uint32_t kPolicyRsaDefault = 7;
constexpr uint32_t kPolicySm2Default = 5;
constexpr uint32_t kDrvRecordSize = 512;
constexpr uint32_t kDrvNamedPolicyOffset = 5;
// Container name prefixes that choose a generation policy on tokens whose
// driver record asks for it.
struct NamedPolicy {
    char prefix[3];
    uint32_t policy;
};
constexpr NamedPolicy kNamedPolicies[] = {{"@1", 5}, {"@2", 6}, {"@3", 7}};

// Bit 0x08 of token-information byte 130: the user PIN must still be changed.
constexpr uint32_t kFlagPinChangePending = 0x00080000u;
constexpr uint32_t kSignKindHashOnly = 3;
constexpr uint32_t kSignKindData = 4;
constexpr uint32_t kHashDataTypeHash = 1;
constexpr uint32_t kAttrKeyPartWord = 3;
constexpr uint32_t kKeyPartSignature = 2;
constexpr uint32_t kCntAlgRsa = 0;

} // namespace

KvResult SkfKeyUsePreCheck(uint32_t slotId, uint32_t slotApp, uint32_t operation)
{
    PFN_SkfHookKeyUse hook = g_blkSkfHook.SkfHookKeyUse;
    if (!hook)
        return KV_ERR_INVALID_DATA;
    return hook(slotId, slotApp, operation);
}

KvResult SkfHookCachePinVerify(uint32_t, uint32_t slotApp, uint32_t)
{
    return XSlotCachePinVerifyEx(slotApp, 1);
}

// Starts from a default, 7 for RSA and 5 for any other algorithm, which the container's name may
// override if the driver record says so. With the record's word at 1, a container named "@2abc"
// gets 6 for either algorithm; with any other word an RSA key keeps 7. On an error *policy stays
// unwritten.
KvResult SkfHookCheckOpKind1(uint32_t slotId, uint32_t, uint32_t slotCnt, uint32_t, uint32_t algorithm,
                             uint32_t, uint32_t *policy)
{
    uint32_t chosen = algorithm == kAlgRsa ? kPolicyRsaDefault : kPolicySm2Default;
    uint8_t record[kDrvRecordSize] = {};
    uint32_t len = sizeof(record);
    // A failed read is not an error: the record is zeroed again in case it was partly filled, so
    // the default policy stands.
    if (XSlotGetParamEx(slotId, kSlotParamDevCaps, record, &len, 0) != 0)
        memset(record, 0, sizeof(record));
    uint32_t named = 0;
    // Offset 5 is not aligned for a 32-bit read, hence the copy.
    memcpy(&named, record + kDrvNamedPolicyOffset, sizeof(named));
    if (named == 1) {
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        KvResult rc = XSlotCntGetInfo(slotCnt, &info);
        if (rc)
            return rc;
        for (const NamedPolicy &row : kNamedPolicies)
            if (info.szName[0] == row.prefix[0] && info.szName[1] == row.prefix[1])
                chosen = row.policy;
    }
    if (policy)
        *policy = chosen;
    return 0;
}

KvResult SkfHookCheckSignOpMode(uint32_t slotId, uint32_t kind)
{
    auto policy = reinterpret_cast<PFN_SlotHookGetPinPolicy>(g_blkSlotHook.SlotHookGetPinPolicy);
    if (!policy)
        return KV_ERR_INVALID_DATA;
    // needPin starts at 1, so a policy hook that leaves it alone leads on to the PIN-change check.
    uint32_t word = 0, needPin = 1;
    KvResult rc = policy(slotId, kind, &word, &needPin, nullptr);
    if (rc)
        return rc;
    if (needPin != 1)
        return 0;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    rc = XSlotGetTokenInfo(slotId, &info);
    if (rc)
        return rc;
    return (info.u4Flags & kFlagPinChangePending) ? KV_SKF_PIN_CHANGE_PENDING : 0;
}

// Serves both the data and the hash signing entries; the hash object's data type tells them apart,
// type 1 giving kind 3 and any other kind 4.
KvResult SkfHookCheckSignOp(uint32_t slotId, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t slotHash)
{
    uint32_t dataType = 0;
    KvResult rc = XSlotHashGetDataType(slotHash, &dataType);
    if (rc)
        return rc;
    return SkfHookCheckSignOpMode(slotId, dataType == kHashDataTypeHash ? kSignKindHashOnly : kSignKindData);
}

KvResult SkfHookCntEccCipher(uint32_t, uint32_t, uint32_t slotCnt, const void *attributes,
                             const uint8_t *wrapped, uint32_t wrappedLen, uint8_t **out, uint32_t *outLen)
{
    if (!attributes || !wrapped || !out || !outLen)
        return KV_ERR_INVALID_DATA;
    BlkCntInfoTag info;
    memset(&info, 0, sizeof(info));
    KvResult rc = XSlotCntGetInfo(slotCnt, &info);
    if (rc)
        return rc;
    // malloc(0) may return null, which would be taken for lack of memory.
    uint8_t *buffer = static_cast<uint8_t *>(malloc(wrappedLen ? wrappedLen : 1));
    if (!buffer)
        return KV_ERR_NO_MEMORY;
    uint32_t keyPart = 0;
    // Word 3 starts at byte 12, so attributes must span at least 16 bytes. Any value but 2 selects
    // the exchange key.
    memcpy(&keyPart, static_cast<const uint8_t *>(attributes) + 4 * kAttrKeyPartWord, sizeof(keyPart));
    const BlkCntKeyInfoTag &part = keyPart == kKeyPartSignature ? info.blkSignKey : info.blkExchangeKey;
    if (part.u4Alg == kCntAlgRsa) {
        memcpy(buffer, wrapped, wrappedLen);
        *out = buffer;
        *outLen = wrappedLen;
        return 0;
    }
    // An ECC cipher blob: its fixed part and CipherLen bytes must lie inside
    // what the caller handed over.
    uint32_t rawLen = wrappedLen;
    const uint32_t fixed = offsetof(SkfEccCipherBlob, cipher);
    uint32_t cipherLen = 0;
    if (wrappedLen >= fixed)
        memcpy(&cipherLen, wrapped + offsetof(SkfEccCipherBlob, cipherLen), sizeof(cipherLen));
    // The sum is taken in 64 bits: a cipherLen of 0xFFFFFFFF would wrap in 32 bits to fixed - 1
    // and pass the test.
    if (wrappedLen < fixed || uint64_t(cipherLen) + fixed > wrappedLen)
        rc = KV_SAR_INVALID_PARAM;
    else
        rc = SkfEccBlobToCipher(reinterpret_cast<const SkfEccCipherBlob *>(wrapped), buffer, &rawLen);
    if (rc) {
        free(buffer);
        return rc;
    }
    *out = buffer;
    *outLen = rawLen;
    return 0;
}
