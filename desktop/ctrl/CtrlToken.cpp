// Tokens, PINs and certificates: listing and formatting tokens, PIN
// information, verification, change and unblock, and finding, listing and
// reading certificates by their subject DN.
#include "ctrl_internal.h"
#include "kvslotclient.h"

#include <string.h>

namespace {

constexpr uint32_t kSlotRoom = 32;
constexpr uint32_t kPresentOnly = 1;
// The operation kind the PIN dialogs are shown for.
constexpr uint32_t kPinDialogOperation = 4;
// A serial number has at most 32 characters; the room takes one more.
constexpr uint32_t kSerialRoom = 33;

uint32_t TextLength(const char *text) { return static_cast<uint32_t>(strlen(text)); }

// The key pair whose certificate subject matches the DN (the context).
KvResult MatchDn(uint32_t u4Cnt, uint32_t u4KeySpec, void *pContext)
{
    return CtrlKeyPairCmpDn(u4Cnt, u4KeySpec, static_cast<const char *>(pContext));
}

// Hands a byte array to the caller and releases it.
KvResult ReturnArray(BlkArrayTag *array, void *out, uint32_t *pu4Len)
{
    KvResult rv = KvGetReturnData(KvArrayGetData(array), KvArrayGetSize(array), out, pu4Len);
    KvArrayRelease(array);
    return rv;
}

} // namespace

KvResult KvCtrlListUsbKey(char *pszList, uint32_t *pu4Len)
{
    if (pu4Len == nullptr)
        return KV_ERR_PARAM;
    BlkArrayTag *list = nullptr;
    KvResult rv = KvArrayInit(&list);
    if (rv != KV_OK)
        return rv;
    uint32_t slots[kSlotRoom];
    uint32_t count = kSlotRoom;
    if (XSlotList(kPresentOnly, slots, &count) != KV_OK)
        count = 0; // no list: no tokens
    for (uint32_t i = 0; i < count && i < kSlotRoom; ++i) {
        char serial[kSerialRoom + 1] = {};
        uint32_t len = kSerialRoom;
        if (XSlotGetMediaId(slots[i], serial, &len) != KV_OK || len > kSerialRoom)
            continue;
        serial[len] = '\0';
        rv = KvArrayAppend(list, serial, len + 1);
        if (rv != KV_OK) {
            KvArrayRelease(list);
            return rv;
        }
    }
    rv = KvArrayAppend(list, "", 1);
    if (rv != KV_OK) {
        KvArrayRelease(list);
        return rv;
    }
    return ReturnArray(list, pszList, pu4Len);
}

KvResult KvCtrlFormatUsbKey(const char *szSn)
{
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    BlkTokenInfoTag info;
    memset(&info, 0, sizeof(info));
    info.u4Size = KV_TOKEN_INFO_SIZE;
    info.u4Version = KV_TOKEN_INFO_VERSION;
    rv = XSlotGetTokenInfo(slot, &info);
    if (rv != KV_OK)
        return rv;
    // A token with several applications is initialised only by its administrator.
    if (info.u4TokenType == 2) {
        rv = XSlotUiVerifyPinDefaultMode(slot, KV_CTRL_PIN_SO, kPinDialogOperation);
        if (rv != KV_OK)
            return rv;
    }
    BlkInitTokenParamTag param;
    memset(&param, 0, sizeof(param));
    return XSlotInitToken(slot, &param);
}

KvResult KvCtrlGetPinInfo(const char *szSn, uint32_t u4PinType, uint32_t *pu4MaxTries, uint32_t *pu4TriesLeft,
                          uint32_t *pu4Default)
{
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    return XSlotGetPinInfo(slot, u4PinType, pu4MaxTries, pu4TriesLeft, pu4Default);
}

KvResult KvCtrlVerifyPin(const char *szSn, uint32_t u4PinType, const char *szPin)
{
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    if (szPin == nullptr)
        return XSlotUiVerifyPinDefaultMode(slot, u4PinType, kPinDialogOperation);
    return XSlotVerifyPin(slot, u4PinType, szPin, TextLength(szPin));
}

KvResult KvCtrlChangePin(const char *szSn, uint32_t u4PinType, const char *szOldPin, const char *szNewPin)
{
    if (szSn == nullptr)
        return KV_ERR_PARAM;
    // Refused before the token is even looked for: nothing reaches it.
    if (szOldPin != nullptr && szNewPin != nullptr && strcmp(szOldPin, szNewPin) == 0)
        return KV_ERR_INVALID_DATA;
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    if (szOldPin == nullptr || szNewPin == nullptr)
        return XSlotUiChangePin(slot, u4PinType);
    return XSlotChangePin(slot, u4PinType, szOldPin, TextLength(szOldPin), szNewPin, TextLength(szNewPin));
}

KvResult KvCtrlUnblockPin(const char *szSn, const char *szSoPin, const char *szNewUserPin)
{
    uint32_t slot = 0;
    KvResult rv = CtrlFindSlotBySn(szSn, &slot);
    if (rv != KV_OK)
        return rv;
    if (szSoPin == nullptr || szNewUserPin == nullptr)
        return XSlotUiUnblockPin(slot);
    return XSlotUnblockPin(slot, szSoPin, TextLength(szSoPin), szNewUserPin, TextLength(szNewUserPin));
}

KvResult KvCtrlGetSnByCert(const char *szDn, char *szSn, uint32_t *pu4Len)
{
    if (szDn == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    KvResult rv = CtrlCheckDn(szDn);
    if (rv != KV_OK)
        return rv;
    uint32_t slot = 0;
    rv = CtrlKeyPairTraverse(MatchDn, const_cast<char *>(szDn), &slot, nullptr, nullptr);
    if (rv != KV_OK)
        return rv;
    // Read into a room of our own, so that the caller's buffer sees the
    // serial and its terminator only when both fit.
    char serial[kSerialRoom + 1] = {};
    uint32_t len = kSerialRoom;
    rv = XSlotGetMediaId(slot, serial, &len);
    if (rv != KV_OK)
        return rv;
    if (len > kSerialRoom)
        return KV_ERR_INVALID_DATA;
    return KvGetReturnString(serial, len, szSn, pu4Len);
}

KvResult KvCtrlListCert(char *pszList, uint32_t *pu4Len)
{
    if (pu4Len == nullptr)
        return KV_ERR_PARAM;
    BlkArrayTag *list = nullptr;
    KvResult rv = KvArrayInit(&list);
    if (rv != KV_OK)
        return rv;
    CtrlKeyPairTraverse(CtrlDnTraverse, list, nullptr, nullptr, nullptr);
    rv = KvArrayAppend(list, "", 1);
    if (rv != KV_OK) {
        KvArrayRelease(list);
        return rv;
    }
    return ReturnArray(list, pszList, pu4Len);
}

KvResult KvCtrlSelectCertByDlg(char *pszOut, uint32_t *pu4Len)
{
    (void)pszOut;
    (void)pu4Len;
    return KV_CTRL_ERR_NO_DIALOG;
}

KvResult KvCtrlReadCert(const char *szDn, uint32_t u4Usage, uint8_t *pu1Cert, uint32_t *pu4Len)
{
    if (szDn == nullptr || pu4Len == nullptr)
        return KV_ERR_PARAM;
    KvResult rv = CtrlCheckDn(szDn);
    if (rv != KV_OK)
        return rv;
    uint32_t cnt = 0, spec = 0;
    rv = CtrlKeyPairTraverse(MatchDn, const_cast<char *>(szDn), nullptr, &cnt, &spec);
    if (rv != KV_OK)
        return rv;
    // Usage 0 asks for the encryption certificate where the container has one
    // with this subject.
    if (u4Usage == 0 && spec == KV_CTRL_SPEC_SIGN &&
        CtrlKeyPairCmpDn(cnt, KV_CTRL_SPEC_EXCHANGE, szDn) == KV_OK)
        spec = KV_CTRL_SPEC_EXCHANGE;
    return XSlotCntReadCert(cnt, spec, pu1Cert, pu4Len);
}
