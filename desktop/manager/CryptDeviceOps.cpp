// The token object's user operations: PINs, label, format, remote unblock,
// deletions and fingerprints. An operation without the PINs it needs lets
// the token library's dialog server ask for them and shows the outcome as a
// status message; a cancellation ends every dialog silently. Every card
// change reaches only the token the object stands for: checked after each
// question or dialog, and the slot held from the check through the change.
#include "CryptDevice.h"

#include "SlotApi.h"
#include "TokenHold.h"
#include "kvbase/kv_asn1.h"

#include <string.h>

#include <new>

namespace korvane {

namespace {

constexpr uint32_t kDialogOrdinary = 4;
constexpr uint32_t kDialogBeforeDelete = 5;
constexpr uint32_t kDialogFinger = 0;
// 0x33 is kDeleteCertOf (0x30) with bits 1 and 2 added, the bits DeleteCert sets for an empty
// exchange or signature pair.
constexpr uint32_t kDeleteWholeCnt = 0x33;
constexpr uint32_t kDeleteCertOf = 0x30;
constexpr uint32_t kHashSm3 = 0x80000006u;
constexpr uint32_t kRemoteWithRandom = 0;
constexpr uint32_t kPinRoom = 64;
constexpr uint32_t kCodeRoom = 2048;
constexpr uint32_t kCodeItemRoom = 1024;
constexpr uint32_t kRandomOffset = 16;
constexpr uint32_t kRandomLen = 8;
constexpr uint16_t kTagSequence = 0x30;
constexpr uint16_t kTagOctetString = 0x04;

KvResult UiVerify(uint32_t handle, uint32_t pinType, uint32_t operation)
{
    BlkUiVerifyModeTag mode = {0, operation};
    return SlotUiVerifyPin(handle, pinType, &mode);
}

uint32_t TextLen(const char *text) { return uint32_t(strlen(text)); }

// The next DER element of [*at, end): its tag, content and content length.
KvResult NextElement(const uint8_t *&at, const uint8_t *end, uint16_t *tag, const uint8_t **content,
                     uint32_t *len)
{
    uint32_t head = 0;
    uint32_t left = uint32_t(end - at);
    // The header is compared with left first: left - head is unsigned and would wrap if head were
    // larger, letting an overlong content through. For the bytes 04 02 AA BB, left is 4, head 2
    // and len 2, so content points at AA.
    if (KvDerGetTagAndLen(at, left, tag, len, &head) != KV_OK || head > left || *len > left - head)
        return KV_ERR_INVALID_DATA;
    *content = at + head;
    at += head + *len;
    return KV_OK;
}

// A remote-unblock code: SEQUENCE { OCTET STRING first, OCTET STRING
// response }, each at most one item buffer long; the random value is the
// 8 bytes at offset 16 of the first.
KvResult ParseUnblockCode(const uint8_t *code, uint32_t codeLen, uint8_t *first, uint32_t *firstLen,
                          uint8_t *second, uint32_t *secondLen)
{
    const uint8_t *at = code, *end = code + codeLen;
    uint16_t tag = 0;
    const uint8_t *content = nullptr;
    uint32_t len = 0;
    if (NextElement(at, end, &tag, &content, &len) != KV_OK || tag != kTagSequence)
        return KV_ERR_INVALID_DATA;
    const uint8_t *inner = content, *innerEnd = content + len;
    uint8_t *items[2] = {first, second};
    uint32_t *lengths[2] = {firstLen, secondLen};
    for (int i = 0; i < 2; ++i) {
        if (NextElement(inner, innerEnd, &tag, &content, &len) != KV_OK || tag != kTagOctetString ||
            len > kCodeItemRoom)
            return KV_ERR_INVALID_DATA;
        // The check above holds len to kCodeItemRoom; first and second must each have that much
        // room, as nothing else bounds this copy.
        memcpy(items[i], content, len);
        *lengths[i] = len;
    }
    // The random value ends at 16 + 8 = 24, so a first item of 23 bytes is refused and the caller
    // can read that far without its own check.
    if (*firstLen < kRandomOffset + kRandomLen)
        return KV_ERR_INVALID_DATA;
    return KV_OK;
}

} // namespace

// Shows a status and returns the answer to it, which callers compare with KV_MSG_ANSWER_YES to
// repeat an operation. A cancellation shows nothing and returns KV_OK, so callers that must pass
// it on test for it first.
KvResult CCryptDevice::PromptMsg(uint32_t status, uint32_t kind)
{
    if (status == KV_ERR_USER_CANCELLED)
        return KV_OK;
    BlkUiWrongPinTag record;
    memset(&record, 0, sizeof(record));
    record.u4Size = sizeof(record);
    record.u4Form = 1;
    record.u4SlotId = m_u4SlotId;
    record.u4Code = status;
    record.u4Flags = kind;
    return SlotUiPrompt(KV_MSG_STATUS, 0, &record, sizeof(record));
}

KvResult CCryptDevice::StillOwnToken() { return CheckToken(m_u4SlotId, m_token); }

template <typename Step> KvResult CCryptDevice::OnOwnToken(Step step)
{
    return OnToken(m_u4SlotId, m_token, step);
}

template <typename Dialog> KvResult CCryptDevice::OwnTokenDialog(Dialog dialog)
{
    return DialogOnToken(m_u4SlotId, m_token, dialog);
}

// Repeats the dialog while it fails and the user answers yes to the error shown. Success returns
// KV_OK whatever the answer to its message. After a failure that was shown, the return value is
// the answer, not the error: a wrong PIN answered with no gives KV_MSG_ANSWER_NO.
template <typename Dialog> KvResult CCryptDevice::DialogLoop(Dialog dialog, uint32_t kind)
{
    for (;;) {
        KvResult rc = dialog();
        if (rc == KV_OK) {
            PromptMsg(KV_OK, kind);
            return KV_OK;
        }
        if (rc == KV_ERR_USER_CANCELLED || rc == KV_MSG_ANSWER_NO)
            return rc;
        KvResult answer = PromptMsg(rc, kind);
        if (answer != KV_MSG_ANSWER_YES)
            return answer;
    }
}

KvResult CCryptDevice::CheckAndAlertBlockedPin(uint32_t pinType)
{
    return CheckAndAlertBlockedPin(m_u4SlotId, pinType);
}

// Reads the tries the PIN has left and stops the caller when there are none. A failed read is
// returned without a message. With 0 tries the user sees KV_STATUS_PIN_LOCKED, while the caller
// gets KV_ERR_PIN_BLOCKED.
KvResult CCryptDevice::CheckAndAlertBlockedPin(uint32_t handle, uint32_t pinType)
{
    uint32_t left = 0;
    KvResult rc = SlotGetPinInfo(HandleOf(handle), pinType, nullptr, &left, nullptr);
    if (rc != KV_OK)
        return rc;
    if (left > 0)
        return KV_OK;
    PromptMsg(KV_STATUS_PIN_LOCKED, kMsgAlert);
    return KV_ERR_PIN_BLOCKED;
}

KvResult CCryptDevice::VerifyPin(uint32_t pinType, const char *pin)
{
    return VerifyPin(m_u4SlotId, pinType, pin);
}

// A given PIN, even an empty one, is verified directly and its result comes back without a
// message. With a null pin the dialog asks, its outcome is shown, and the return value is the
// answer to that message.
KvResult CCryptDevice::VerifyPin(uint32_t handle, uint32_t pinType, const char *pin)
{
    handle = HandleOf(handle);
    if (pin)
        return OnOwnToken([&] { return SlotVerifyPin(handle, pinType, pin, TextLen(pin)); });
    KvResult rc = OwnTokenDialog([&] { return UiVerify(handle, pinType, kDialogOrdinary); });
    // Returned before PromptMsg, which would turn the cancellation into KV_OK.
    if (rc == KV_ERR_USER_CANCELLED)
        return rc;
    return PromptMsg(rc, kMsgVerifyPin);
}

KvResult CCryptDevice::ChangePin(uint32_t pinType, const char *oldPin, const char *newPin)
{
    return ChangePin(m_u4SlotId, pinType, oldPin, newPin);
}

KvResult CCryptDevice::ChangePin(uint32_t handle, uint32_t pinType, const char *oldPin, const char *newPin)
{
    handle = HandleOf(handle);
    if (oldPin && newPin)
        return OnOwnToken(
            [&] { return SlotChangePin(handle, pinType, oldPin, TextLen(oldPin), newPin, TextLen(newPin)); });
    KvResult rc = CheckAndAlertBlockedPin(handle, pinType);
    if (rc != KV_OK)
        return rc;
    // The token check sits inside the loop: the token can be exchanged while the message between
    // two rounds is open, so each round checks again.
    return DialogLoop([&] { return OwnTokenDialog([&] { return SlotUiChangePin(handle, pinType); }); },
                      kMsgChangePin);
}

// Offers to change a PIN reported as unchanged. A PIN that was changed, or has no tries left,
// gives KV_OK with nothing shown, so KV_OK does not prove that a change took place.
KvResult CCryptDevice::ChangeOrginalPin(uint32_t pinType)
{
    uint32_t left = 0, unchanged = 0;
    KvResult rc = SlotGetPinInfo(m_u4SlotId, pinType, nullptr, &left, &unchanged);
    if (rc != KV_OK)
        return rc;
    if (unchanged != 1 || left == 0)
        return KV_OK;
    KvResult answer = PromptMsg(KV_MSG_PIN_NOT_SET, kMsgAlert);
    if (answer == KV_MSG_ANSWER_NO || answer == KV_ERR_USER_CANCELLED)
        return answer;
    return DialogLoop([&] { return OwnTokenDialog([&] { return SlotUiChangePin(m_u4SlotId, pinType); }); },
                      kMsgChangePin);
}

KvResult CCryptDevice::ChangeLabel(const char *label)
{
    if (label)
        return OnOwnToken([&] { return SlotChangeLabel(m_u4SlotId, label); });
    BlkTokenInfoTag info;
    KvResult rc = GetTokenInfo(&info);
    if (rc != KV_OK)
        return rc;
    if (info.u4TokenType == 1) {
        rc = CheckAndAlertBlockedPin(m_u4SlotId, 1);
        if (rc != KV_OK)
            return rc;
    }
    KvResult answer;
    // Success and failure both go through PromptMsg, and a yes opens the dialog again. A cancelled
    // dialog comes back as KV_OK, which ends the loop and becomes the return value.
    do
        answer = PromptMsg(OwnTokenDialog([&] { return SlotUiChangeLabel(m_u4SlotId); }), kMsgChangeLabel);
    while (answer == KV_MSG_ANSWER_YES);
    return answer;
}

KvResult CCryptDevice::UnblockUserPin(const char *soPin, const char *newPin)
{
    return UnblockUserPin(m_u4SlotId, soPin, newPin);
}

KvResult CCryptDevice::UnblockUserPin(uint32_t handle, const char *soPin, const char *newPin)
{
    handle = HandleOf(handle);
    if (soPin && newPin)
        return OnOwnToken(
            [&] { return SlotUnblockPin(handle, soPin, TextLen(soPin), newPin, TextLen(newPin)); });
    KvResult rc = CheckAndAlertBlockedPin(handle, 2);
    if (rc != KV_OK)
        return rc;
    KvResult answer;
    do
        answer = PromptMsg(OwnTokenDialog([&] { return SlotUiUnblockPin(handle); }), kMsgUnblockPin);
    while (answer == KV_MSG_ANSWER_YES);
    return answer;
}

KvResult CCryptDevice::RemoteUnblockUserPin(const uint8_t *random, uint32_t randomLen,
                                            const uint8_t *response, uint32_t responseLen,
                                            const uint8_t *newPin, uint32_t newPinLen)
{
    BlkRemoteUnblockTag record;
    memset(&record, 0, sizeof(record));
    record.u4Mode = kRemoteWithRandom;
    record.u4HashAlg = kHashSm3;
    // Data1 takes the response and Data2 the random value, the reverse of the parameter order.
    // Both pointers are borrowed and must stay valid through the call.
    record.pu1Data1 = response;
    record.u4Data1Len = responseLen;
    record.pu1Data2 = random;
    record.u4Data2Len = randomLen;
    KvResult rc = OnOwnToken([&] {
        return SlotUnblockPinRemote(m_u4SlotId, &record, 1, reinterpret_cast<const char *>(newPin),
                                    newPinLen);
    });
    KvMemSafeClear(&record, sizeof(record));
    return rc;
}

// Gets the new PIN and the unblock code from a dialog, splits the code and hands the parts to the
// overload above. Later steps run only while rc is KV_OK, so a failure still reaches the wiping
// and freeing below.
KvResult CCryptDevice::RemoteUnblockUserPin()
{
    char *pin = new (std::nothrow) char[kPinRoom];
    // One block of 4096 bytes: the code at 0, the first item at 2048, the second at 3072. A single
    // delete[] frees the three.
    uint8_t *code = new (std::nothrow) uint8_t[kCodeRoom + 2 * kCodeItemRoom];
    KvResult rc = pin && code ? KV_OK : KV_ERR_NO_MEMORY;
    uint32_t pinLen = kPinRoom, codeLen = kCodeRoom;
    if (rc == KV_OK)
        rc = SlotUiGetRemoteUnblockPin(m_u4SlotId, pin, &pinLen, code, &codeLen);
    // The library reports these lengths back. One beyond its room would make later steps read past
    // the PIN buffer or into the item buffers.
    if (rc == KV_OK && (pinLen > kPinRoom || codeLen > kCodeRoom))
        rc = KV_ERR_INVALID_DATA;
    uint8_t *first = code + kCodeRoom, *second = first + kCodeItemRoom;
    uint32_t firstLen = 0, secondLen = 0;
    if (rc == KV_OK)
        rc = ParseUnblockCode(code, codeLen, first, &firstLen, second, &secondLen);
    if (rc == KV_OK)
        rc = RemoteUnblockUserPin(first + kRandomOffset, kRandomLen, second, secondLen,
                                  reinterpret_cast<const uint8_t *>(pin), pinLen);
    // The full 64 bytes are wiped whatever rc and pinLen say, as the dialog may have written a PIN
    // before a later step failed.
    if (pin) {
        KvMemSafeClear(pin, kPinRoom);
        delete[] pin;
    }
    delete[] code;
    return rc;
}

KvResult CCryptDevice::GetRemoteAuthParam(EnRemoteOp op, uint8_t *buffer, uint32_t *length)
{
    return SlotGetRemoteAuthParam(m_u4SlotId, op, buffer, length);
}

// The tries are checked first, with a message when none are left. A failed or cancelled dialog is
// returned without a message, and the calling delete stops there.
KvResult CCryptDevice::VerifyBeforeDelete(uint32_t app, uint32_t pinType)
{
    if (!pinType)
        return KV_OK;
    KvResult rc = CheckAndAlertBlockedPin(app, pinType);
    return rc != KV_OK ? rc : OwnTokenDialog([&] { return UiVerify(app, pinType, kDialogBeforeDelete); });
}

KvResult CCryptDevice::DeleteCert(uint32_t cnt, uint32_t keySpec, uint32_t pinType)
{
    // The low 16 bits of the container handle serve as its application's handle: 0x00020001 gives
    // 0x0001.
    KvResult rc = VerifyBeforeDelete(cnt & 0xFFFFu, pinType);
    if (rc != KV_OK)
        return rc;
    // Reading and deleting share one hold of the slot, so the flags come from the same token that
    // is changed.
    return OnOwnToken([&] {
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        KvResult read = SlotCntGetInfo(cnt, &info);
        if (read != KV_OK)
            return read;
        // A pair that is empty goes with the certificate.
        uint32_t flags = keySpec | kDeleteCertOf;
        // With keySpec 1 the flags start at 0x31. An empty signature pair adds 2 and makes 0x33,
        // the value DeleteCnt uses for a whole container; with both pairs in use they stay 0x31.
        if (info.blkSignKey.u4Flags == 0)
            flags |= 2;
        if (info.blkExchangeKey.u4Flags == 0)
            flags |= 1;
        return SlotCntDelete(cnt, flags);
    });
}

KvResult CCryptDevice::DeleteCnt(uint32_t cnt, uint32_t pinType)
{
    KvResult rc = VerifyBeforeDelete(cnt & 0xFFFFu, pinType);
    if (rc != KV_OK)
        return rc;
    return OnOwnToken([&] { return SlotCntDelete(cnt, kDeleteWholeCnt); });
}

KvResult CCryptDevice::DeleteApp(uint32_t app)
{
    // This 4 is the PIN type. kDialogOrdinary has the same value but is the dialog's operation, so
    // a change to one must leave the other alone.
    KvResult rc = OwnTokenDialog([&] { return UiVerify(app, 4, kDialogOrdinary); });
    if (rc != KV_OK)
        return rc;
    return OnOwnToken([&] {
        BlkAppInfoTag info;
        memset(&info, 0, sizeof(info));
        KvResult read = SlotAppGetInfo(app, &info);
        if (read != KV_OK)
            return read;
        // One byte longer than szName and zeroed, so a name that fills the whole field still ends
        // in a terminator.
        char name[sizeof(info.szName) + 1] = {};
        memcpy(name, info.szName, sizeof(info.szName));
        return SlotAppDelete(m_u4SlotId, name);
    });
}

KvResult CCryptDevice::Format(EnBool ask)
{
    BlkInitTokenParamTag defaults;
    memset(&defaults, 0, sizeof(defaults));
    return Format(&defaults, ask);
}

// Runs question, token check, PIN dialog (token type 2) and format in that order, each step only
// if the one before went well. The result returned is that of the step that ended it, not the
// answer to the closing message.
KvResult CCryptDevice::Format(const BlkInitTokenParamTag *param, EnBool ask)
{
    if (!param)
        return KV_ERR_PARAM;
    if (ask == 1) {
        KvResult answer = PromptMsg(KV_MSG_FORMAT_QUESTION, kMsgAlert);
        if (answer == KV_MSG_ANSWER_NO || answer == KV_MSG_ANSWER_CANCEL)
            return answer;
        // An answer that is neither yes, no nor cancel is treated as a failure: it is shown as the
        // format's outcome and nothing is formatted.
        if (answer != KV_MSG_ANSWER_YES) {
            PromptMsg(answer, kMsgFormat);
            return answer;
        }
    }
    // The question may have been open for long: the token is looked at again.
    KvResult rc = StillOwnToken();
    BlkTokenInfoTag info;
    if (rc == KV_OK)
        rc = GetTokenInfo(&info);
    if (rc == KV_OK && info.u4TokenType == 2)
        rc = OwnTokenDialog([&] { return UiVerify(m_u4SlotId, 2, kDialogOrdinary); });
    if (rc == KV_OK) {
        BlkInitTokenParamTag copy = *param;
        rc = OnOwnToken([&] { return SlotInitToken(m_u4SlotId, &copy); });
        KvMemSafeClear(&copy, sizeof(copy));
    }
    if (ask == 1)
        PromptMsg(rc, kMsgFormat);
    return rc;
}

KvResult CCryptDevice::Set2GSignTimeOut(uint32_t value)
{
    KvResult rc = OnOwnToken([&] { return SlotSet2GSignTimeOut(m_u4SlotId, value); });
    // PromptMsg would report a cancellation as KV_OK; other results are replaced by the answer to
    // the message.
    if (rc == KV_ERR_USER_CANCELLED)
        return rc;
    return PromptMsg(rc, kMsgSignTimeOut);
}

// Verification and enrolment each check the token, because it can be exchanged once the dialog has
// closed. The step's own result is returned and the answer to its message is dropped, unlike in
// VerifyPin.
KvResult CCryptDevice::RegisterFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType,
                                           uint8_t index, const char *alias)
{
    KvResult rc = OwnTokenDialog([&] { return UiVerify(handle, pinType, kDialogOrdinary); });
    // Shown as a PIN message, not an enrolment one, so the user can tell which step failed.
    if (rc != KV_OK) {
        PromptMsg(rc, kMsgVerifyPin);
        return rc;
    }
    rc = OnOwnToken([&] { return SlotFpRegister(handle, fingerType, index, 1, alias); });
    PromptMsg(rc, kMsgFingerEnrol);
    return rc;
}

KvResult CCryptDevice::UnregFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType, uint8_t index)
{
    KvResult rc = OwnTokenDialog([&] { return UiVerify(handle, pinType, kDialogOrdinary); });
    if (rc != KV_OK) {
        PromptMsg(rc, kMsgVerifyPin);
        return rc;
    }
    rc = OnOwnToken([&] { return SlotFpUnregister(handle, fingerType, index); });
    PromptMsg(rc, kMsgFingerDelete);
    return rc;
}

KvResult CCryptDevice::EnumFingerPrintInfo(uint32_t handle, uint32_t fingerType, BlkFpEnumInfoTag *info)
{
    // The caller must set u4Size beforehand, as it states the room for the copy below. A null info
    // gets the same error as a short one.
    if (!info || info->u4Size < KV_FP_ENUM_INFO_SIZE)
        return KV_ERR_BUFFER_TOO_SMALL;
    BlkFpEnumInfoTag local;
    memset(&local, 0, sizeof(local));
    local.u4Size = KV_FP_ENUM_INFO_SIZE;
    KvResult rc = SlotFpEnumAlias(handle, fingerType, &local);
    if (rc == KV_OK)
        memcpy(info, &local, sizeof(local));
    return rc;
}

KvResult CCryptDevice::UnblockFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType)
{
    uint32_t left = 0;
    // fingerType stands in the place of the PIN type, so these are the fingerprint's tries; with
    // one or more left there is nothing to unblock.
    KvResult rc = SlotGetPinInfo(handle, fingerType, nullptr, &left, nullptr);
    if (rc != KV_OK) {
        PromptMsg(rc, kMsgFingerVerify);
        return rc;
    }
    if (left > 0) {
        PromptMsg(KV_ERR_NOTHING_TO_UNBLOCK, kMsgFingerUnblock);
        return KV_ERR_NOTHING_TO_UNBLOCK;
    }
    rc = OwnTokenDialog([&] { return UiVerify(handle, pinType, kDialogOrdinary); });
    PromptMsg(rc, rc == KV_OK ? kMsgFingerUnblock : kMsgVerifyPin);
    return rc;
}

KvResult CCryptDevice::VerifyFingerPrint(uint32_t handle, uint32_t pinType)
{
    // For type 6 the PIN cache of the handle is cleared first, so the dialog does not start with a
    // PIN cached earlier.
    if (pinType == 6)
        SlotCachePinClr(handle);
    KvResult rc = OwnTokenDialog([&] { return UiVerify(handle, pinType, kDialogFinger); });
    PromptMsg(rc, kMsgFingerVerify);
    return rc;
}

} // namespace korvane
