// Services several type-1 operations share: the driver attribute record,
// the PIN authentication, change and unblock senders, the on-token
// confirmation wait with its dialog-wait steps, and the remote key byte.
#include "fat_internal.h"
#include "type1_keyref.h"
#include "type1_profile.h"

#include <string.h>

namespace {

constexpr uint32_t kSymm3Des2 = 2u;

// Spreads nine bits over nine words, lowest bit first: first 0x05 and second 0x01 give
// 1,0,1,0,0,0,0,0,1. Of second only bit 0 counts.
void FillGroup(uint32_t *group, uint8_t first, uint8_t second)
{
    for (int bit = 0; bit < 8; ++bit)
        group[bit] = (first >> bit) & 1u;
    group[8] = second & 1u;
}

// Drops the low byte before comparing, so high 0x90 takes in 0x9088 and 0x90B3 alike.
bool IsSwRange(KvResult rc, uint32_t high) { return (rc & 0xFFFFFF00u) == KV_T1_SW(high << 8); }

} // namespace

KvResult FatFillDrvAttr(uint32_t slot, const uint8_t block[128])
{
    if (!block)
        return KV_ERR_PARAM;
    ProductProfile *profile = nullptr;
    KvResult rc = Type1Profile(&profile);
    if (rc != 0)
        return rc;
    BlkFatDevInfoTag *info = nullptr;
    if ((rc = FatCmdGetDevInfo(slot, &info)) != 0)
        return rc;
    // Set with a size but no data, then fetched again below: the record is filled in place through
    // the returned pointer and not set a second time. The profile and device info are asked first,
    // so their failure leaves the property untouched.
    if ((rc = DevSlotSetProp(slot, KV_T1_PROP_DRV_ATTR, nullptr, KV_T1_DRV_ATTR_SIZE)) != 0)
        return rc;
    uint8_t *buffer = nullptr;
    uint32_t size = sizeof(buffer);
    if ((rc = DevSlotGetProp(slot, KV_T1_PROP_DRV_ATTR, &buffer, &size)) != 0)
        return rc;
    if (!buffer || size < KV_T1_DRV_ATTR_SIZE)
        return KV_ERR_INVALID_DATA;
    BlkT1DrvAttrTag *attr = reinterpret_cast<BlkT1DrvAttrTag *>(buffer);
    memset(attr, 0, sizeof(*attr));
    FillGroup(attr->au4Group0, block[8], block[9]);
    FillGroup(attr->au4Group1, block[10], block[11]);
    FillGroup(attr->au4Group2, block[30], block[31]);
    FillGroup(attr->au4Group3, block[12], block[13]);
    memcpy(attr->au1Bytes15, block + 15, 8);
    memcpy(attr->au1Bytes24, block + 24, 2);
    attr->u1Byte32 = block[32];
    attr->u4ConfirmWord = block[23];
    // Three single flags from one byte: block[4] = 0x05 gives bit 0 = 1, bit 1 = 0 and bit 2 = 1.
    attr->u4Byte4Bit1 = (block[4] >> 1) & 1u;
    attr->u4Byte4Bit0 = block[4] & 1u;
    attr->u4Byte4Bit2 = (block[4] >> 2) & 1u;
    attr->u4VerifyEntry = block[1];
    attr->u4ChangeEntry = block[2];
    attr->u4Byte3 = block[3];
    memcpy(&attr->u4Word26, block + 26, 4);
    // Has to follow the copy of block[23]: with this device bit clear the word becomes 1 whatever
    // the block says.
    if (!(info->au1DevBytes[3] & 0x02))
        attr->u4ConfirmWord = 1;
    return 0;
}

KvResult FatAuthSend(uint32_t slot, uint32_t pinRef, const uint8_t *data, uint32_t len)
{
    // Reference 2 takes builder 9, reference 4 builder 10 and every other value builder 8.
    uint32_t entry = pinRef == 2 ? 9 : pinRef == 4 ? 10 : 8;
    PFN_T1BuildAuth build = Type1Hook<PFN_T1BuildAuth>(entry);
    // The transmit hook is tested before building, so no command with PIN data is made that could
    // not be sent.
    if (!build || !Type1Hook<PFN_T1Transmit>(1))
        return KV_ERR_INVALID_DATA;
    uint8_t cmd[256];
    uint32_t cmdLen = sizeof(cmd);
    KvResult rc = build(slot, pinRef, data, len, cmd, &cmdLen);
    // The builder is replaceable and reports its own length. One above 256 is refused here, as the
    // send would read past cmd.
    if (rc == 0)
        rc = cmdLen <= sizeof(cmd) ? FatSendSecure(slot, cmd, cmdLen, nullptr, nullptr) : KV_ERR_PARAM;
    KvMemSafeClear(cmd, sizeof(cmd));
    return rc;
}

KvResult FatChangeKeySend(uint32_t slot, uint32_t pinRef, const uint8_t *oldData, uint32_t oldLen,
                          const uint8_t *newData, uint32_t newLen)
{
    if (!Type1Hook<PFN_T1Transmit>(1))
        return KV_ERR_INVALID_DATA;
    uint8_t cmd[256];
    uint32_t cmdLen = sizeof(cmd);
    KvResult rc;
    // Reference 4 is set from the new data alone, through a builder of the authentication shape;
    // oldData and oldLen are ignored. Other references need both values.
    if (pinRef == 4) {
        PFN_T1BuildAuth build = Type1Hook<PFN_T1BuildAuth>(12);
        // A missing builder becomes a code instead of a return, so the wipe at the end still runs.
        rc = build ? build(slot, pinRef, newData, newLen, cmd, &cmdLen) : KV_ERR_INVALID_DATA;
    } else {
        PFN_T1BuildChange build = Type1Hook<PFN_T1BuildChange>(11);
        rc =
            build ? build(slot, pinRef, oldData, oldLen, newData, newLen, cmd, &cmdLen) : KV_ERR_INVALID_DATA;
    }
    if (rc == 0)
        rc = cmdLen <= sizeof(cmd) ? FatSendSecure(slot, cmd, cmdLen, nullptr, nullptr) : KV_ERR_PARAM;
    KvMemSafeClear(cmd, sizeof(cmd));
    return rc;
}

KvResult FatCmdUnblockPin(uint32_t slot, const uint8_t soKey[16], const uint8_t newPinBlock[16])
{
    if (!soKey || !newPinBlock)
        return KV_ERR_PARAM;
    PFN_T1GetChallenge challenge = Type1Hook<PFN_T1GetChallenge>(3);
    if (!challenge)
        return KV_ERR_INVALID_DATA;
    uint8_t c[16];
    // Five header bytes, the encrypted PIN block at 5 to 20 and a 4-byte MAC at 21 to 24. The
    // length byte 0x14 is 20, the 16 and 4 bytes together.
    uint8_t cmd[25] = {0x80, 0x2C, 0x83, 0x81, 0x14};
    KvResult rc = challenge(slot, 1, c, sizeof(c));
    if (rc == 0) {
        uint32_t n = 16;
        rc = KvSymmEncEcb(kSymm3Des2, soKey, newPinBlock, 16, cmd + 5, &n);
    }
    if (rc == 0) {
        uint32_t n = 4;
        // The MAC takes in the card's challenge and the encrypted block, not the clear one, so
        // both earlier steps must have succeeded.
        rc = KvSymmMac(kSymm3Des2, soKey, c, cmd + 5, 16, cmd + 21, &n);
    }
    if (rc == 0)
        rc = FatSendSecure(slot, cmd, sizeof(cmd), nullptr, nullptr);
    KvMemSafeClear(c, sizeof(c));
    KvMemSafeClear(cmd, sizeof(cmd));
    return rc;
}

// The wait command and its raw result: the code, the state and the reply.
static KvResult WaitConfirm(uint32_t slot, uint32_t *state, uint8_t *reply, uint32_t *replyLen)
{
    *state = kT1ConfirmFailed;
    if (!Type1Hook<PFN_T1Transmit>(1))
        return KV_ERR_INVALID_DATA;
    // FF FF FF FF and 1300 ms little-endian: the transport does not repeat it.
    const uint8_t cmd[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
    *replyLen = 1024;
    // The length offered is fixed at 1024, so reply must have that much room; both callers pass
    // such a buffer.
    KvResult rc = FatSendSecure(slot, cmd, sizeof(cmd), reply, replyLen);
    // This and the next two outcomes return 0 and differ only in the state. A caller must
    // therefore read the state too: 0 alone does not mean confirmed.
    if (rc == KV_ERR_DEV_BUSY_TIMEOUT) {
        *state = kT1ConfirmNoAnswer;
        return 0;
    }
    if (rc == KV_T1_SW(0x6FF9)) {
        *state = kT1ConfirmTimedOut;
        return 0;
    }
    if (rc == KV_T1_SW(0x6FF8)) {
        *state = kT1ConfirmCancelled;
        return 0;
    }
    // The mask drops the last digit, so 0x63C0 to 0x63CF all count as done, yet the code itself is
    // still returned below.
    if (rc == 0 || (rc & 0xFFFFFFF0u) == KV_T1_SW(0x63C0))
        *state = kT1ConfirmDone;
    return rc;
}

KvResult FatCmdWaitConfirm(uint32_t slot, uint32_t *state, uint8_t *reply, uint32_t *replyLen)
{
    uint32_t s = 0;
    uint8_t answer[1024];
    uint32_t answerLen = 0;
    // Waits once. On kT1ConfirmNoAnswer the caller gets 0 and decides itself whether to call
    // again.
    KvResult rc = WaitConfirm(slot, &s, answer, &answerLen);
    if (state)
        *state = s;
    // The reply is unpacked only after a confirmation. Other results with code 0 set the length to
    // 0, while a failing code leaves *replyLen as it was.
    if (rc == 0 && s == kT1ConfirmDone && reply && replyLen)
        rc = KvGetReturnData(answer, answerLen, reply, replyLen);
    else if (rc == 0 && replyLen)
        *replyLen = 0;
    return rc;
}

uint32_t FatConfirmPollStep(uint32_t slot, tagBlkUiParam *record, void *reply, uint32_t *len, uint32_t *again)
{
    // The loop's contract: 0 with *again 1 asks for another step, 0 with *again 0 is the finish,
    // and any other value ends the wait as an error.
    if (!again)
        return KV_ERR_PARAM;
    *again = 0;
    uint32_t state = 0;
    uint8_t answer[1024];
    uint32_t answerLen = 0;
    KvResult rc = WaitConfirm(slot, &state, answer, &answerLen);
    if (rc == 0 && state == kT1ConfirmNoAnswer) {
        *again = 1;
        return 0;
    }
    if (rc == KV_T1_SW(0x90B3)) {
        *again = 1;
        return 0;
    }
    if (rc == KV_T1_SW(0x9088) || rc == KV_T1_SW(0x9089)) {
        // The hook is optional and its result is not looked at; polling goes on either way.
        PFN_T1PrepareConfirm prepare = Type1Hook<PFN_T1PrepareConfirm>(25);
        if (prepare)
            prepare(slot, record);
        *again = 1;
        return 0;
    }
    // Must stay after the tests for 0x90B3, 0x9088 and 0x9089, which lie in this range and would
    // otherwise end the wait.
    if (IsSwRange(rc, 0x90))
        return rc;
    if (rc == 0 && state == kT1ConfirmDone) {
        if (len)
            return KvGetReturnData(answer, answerLen, reply, len);
        return 0;
    }
    if (state == kT1ConfirmDone) // 63Cx: a wrong PIN entered on the token
        return rc;
    if (rc == 0 && state == kT1ConfirmTimedOut)
        return KV_ERR_T1_TIMEOUT;
    // Takes whatever is left, transport errors included, so the original code is lost to the
    // caller. A removal can still be read with FatRemovalAnswered, since FatSendSecure noted it.
    return KV_ERR_T1_CANCELLED;
}

uint32_t FatPollSignStep(uint32_t slot, tagBlkUiParam *record, void *reply, uint32_t *len, uint32_t *again)
{
    if (!again)
        return KV_ERR_PARAM;
    *again = 0;
    // Without dialogs the loops pass no record: no count-down to show.
    uint8_t seconds = record ? (uint8_t)record->payload.confirm.countdownSeconds : 0;
    const uint8_t poll[5] = {0x80, 0x38, 0x02, seconds, 0x00};
    // The poll only asks for the state and drops its answer; the result is fetched by the second
    // command, once the poll has returned 0.
    KvResult rc = FatSendPlain(slot, poll, sizeof(poll), nullptr, nullptr);
    // These three codes keep the loop going.
    if (rc == KV_T1_SW(0x6FF3) || rc == KV_T1_SW(0x6FF4) || rc == KV_T1_SW(0x6FF7)) {
        *again = 1;
        return 0;
    }
    if (rc == KV_T1_SW(0x6FF9))
        return KV_ERR_T1_TIMEOUT;
    if (rc == KV_T1_SW(0x6FF8))
        return KV_ERR_T1_CANCELLED;
    if (rc != 0)
        return rc;
    const uint8_t fetch[5] = {0x80, 0x38, 0x03, 0x00, 0x00};
    uint8_t answer[512];
    uint32_t answerLen = sizeof(answer);
    if ((rc = DevSlotTransmit(slot, kTransmitPlainSession, fetch, sizeof(fetch), answer, &answerLen)) != 0)
        return rc;
    // With no len the fetch has still been sent, but its answer is dropped.
    return len ? KvGetReturnData(answer, answerLen, reply, len) : 0;
}

KvResult FatCancelStepResult(uint32_t slot)
{
    KvResult rc = FatCmdCancel(slot);
    // 0x6FFA counts as a successful cancel; other codes pass through.
    return rc == KV_T1_SW(0x6FFA) ? 0 : rc;
}

void FatCancelStep(uint32_t slot) { FatCancelStepResult(slot); }

KvResult FatRemoteKeyByte(const BlkT1RemoteRecordTag *record, uint8_t *keyByte)
{
    if (!record || !keyByte)
        return KV_ERR_SLOT_PARAM;
    ProductProfile *profile = nullptr;
    KvResult rc = Type1NeedProfile(&profile);
    if (rc != 0)
        return rc;
    uint32_t kind = profile->u4Type1Mode;
    // Only modes 1 and 2 have a key kind, and a record with u4Zero set is refused as well;
    // *keyByte is not written in either case.
    if ((kind != 1 && kind != 2) || record->u4Zero != 0)
        return KV_ERR_SLOT_PARAM;
    // The key byte is the signing code of the mode's key kind (1 RSA, 2 SM2).
    return Type1SignCode(kind == 1 ? KV_T1_KEY_ALG_RSA : KV_T1_KEY_ALG_SM2, record->u4HashId, keyByte);
}
