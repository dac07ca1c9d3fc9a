// The manager's view of one present token: identity questions answered from
// the token, the lists of its applications and certificates (rebuilt on
// every device event), and the user operations with their messages.
#pragma once

#include "Object.h"
#include "TokenHold.h"
#include "kvbase/kv_ipc.h"

namespace korvane {

// Answers of a message and the codes the operations report.
#define KV_MSG_ANSWER_OK 0x60600001u
#define KV_MSG_ANSWER_YES 0x60600002u
#define KV_MSG_ANSWER_NO 0x60600003u
#define KV_MSG_ANSWER_CANCEL 0x60600004u
#define KV_MSG_STATUS 0xE0603010u
#define KV_MSG_PIN_NOT_SET 0x60606001u
#define KV_MSG_FORMAT_QUESTION 0x60606002u
#define KV_ERR_PIN_BLOCKED 0xE060300Fu
#define KV_ERR_NOTHING_TO_UNBLOCK 0xE0603015u
#define KV_STATUS_PIN_LOCKED 0xE06163C0u

// Message kinds: what the outcome shown belongs to.
enum EnMessageKind : uint32_t {
    kMsgAlert = 0,
    kMsgChangePin = 1,
    kMsgChangeLabel = 2,
    kMsgFormat = 3,
    kMsgVerifyPin = 4,
    kMsgUnblockPin = 6,
    kMsgSignTimeOut = 8,
    kMsgFingerEnrol = 9,
    kMsgFingerDelete = 10,
    kMsgFingerVerify = 11,
    kMsgFingerUnblock = 12,
};

#define KV_DEVICE_CERT_ROOM 256u
#define KV_DEVICE_APP_ROOM 255u

class CCryptDevice : public ICryptDevice, public CObject {
public:
    // Holds a reference to the device manager (when given) for its lifetime.
    CCryptDevice(uint32_t slot, IDeviceManager *manager, EnBool defaultAppOnly);

    uint32_t GetSlotId() override;
    KvResult GetSn(char *sn, uint32_t size) override;
    KvResult GetSn(wchar_t *sn, uint32_t size) override;
    KvResult GetLabel(char *label, uint32_t size) override;
    KvResult GetLabel(wchar_t *label, uint32_t size) override;
    EnBool IsPersonalKey() override;
    EnBool IsEnterpriseKey() override;
    uint32_t GetCertCount() override;
    uint32_t GetCertCount(uint32_t app) override;
    ICert *EnumCert(uint32_t &position) override;
    ICert *EnumCert(uint32_t app, uint32_t &position) override;
    ICert *GetCert(uint32_t cnt, uint32_t keySpec) override;
    EnBool IsUserPinOriginal() override;
    EnBool IsActivated() override;
    KvResult GetPinInfo(uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft,
                        EnBool *unchanged) override;
    KvResult GetPinInfo(uint32_t handle, uint32_t pinType, uint32_t *maxTries, uint32_t *triesLeft,
                        EnBool *unchanged) override;
    EnBool IsDisconnected() override;
    KvResult PromptMsg(uint32_t status, uint32_t kind) override;
    KvResult CheckAndAlertBlockedPin(uint32_t pinType) override;
    KvResult CheckAndAlertBlockedPin(uint32_t handle, uint32_t pinType) override;
    KvResult VerifyPin(uint32_t pinType, const char *pin) override;
    KvResult VerifyPin(uint32_t handle, uint32_t pinType, const char *pin) override;
    KvResult ChangePin(uint32_t pinType, const char *oldPin, const char *newPin) override;
    KvResult ChangePin(uint32_t handle, uint32_t pinType, const char *oldPin, const char *newPin) override;
    KvResult ChangeOrginalPin(uint32_t pinType) override;
    KvResult ChangeLabel(const char *label) override;
    KvResult UnblockUserPin(const char *soPin, const char *newPin) override;
    KvResult UnblockUserPin(uint32_t handle, const char *soPin, const char *newPin) override;
    KvResult RemoteUnblockUserPin(const uint8_t *random, uint32_t randomLen, const uint8_t *response,
                                  uint32_t responseLen, const uint8_t *newPin, uint32_t newPinLen) override;
    KvResult RemoteUnblockUserPin() override;
    KvResult GetRemoteAuthParam(EnRemoteOp op, uint8_t *buffer, uint32_t *length) override;
    KvResult DeleteCert(uint32_t cnt, uint32_t keySpec, uint32_t pinType) override;
    KvResult DeleteCnt(uint32_t cnt, uint32_t pinType) override;
    KvResult DeleteApp(uint32_t app) override;
    KvResult Format(EnBool ask) override;
    KvResult Format(const BlkInitTokenParamTag *param, EnBool ask) override;
    KvResult GetUserProfile(uint8_t *buffer, uint32_t *length) override;
    KvResult UpdateUserProfile(uint8_t *buffer, uint32_t length) override;
    KvResult RefreshData() override;
    KvResult ClearData() override;
    KvResult Set2GSignTimeOut(uint32_t value) override;
    KvResult RegisterFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType, uint8_t index,
                                 const char *alias) override;
    KvResult UnregFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType, uint8_t index) override;
    KvResult EnumFingerPrintInfo(uint32_t handle, uint32_t fingerType, BlkFpEnumInfoTag *info) override;
    KvResult UnblockFingerPrint(uint32_t handle, uint32_t pinType, uint32_t fingerType) override;
    KvResult VerifyFingerPrint(uint32_t handle, uint32_t pinType) override;
    IApplication *EnumApp(uint32_t &position) override;
    IApplication *GetDefaultApp() override;
    uint32_t GetAppCount() override;
    EnBool IsSupportMultiApp() override;
    KvResult GetTokenInfo(BlkTokenInfoTag *info) override;
    BlkTokenIdTag GetTokenId() override;

    KvResult Lock();
    KvResult Unlock();
    KvResult ListApps();
    KvResult ClearApps();
    KvResult ClearDelectApp();
    KvResult InsertApp(uint32_t app);
    KvResult ListCerts();
    KvResult ClearCerts();
    KvResult ClearDeletedCert();
    KvResult InsertCert(uint32_t cnt, uint32_t keySpec);

protected:
    ~CCryptDevice() override;

private:
    // The handle of an operation: the slot id on a token with one application.
    uint32_t HandleOf(uint32_t handle);
    // Runs a dialog until it succeeds, is cancelled, or the answer to its
    // outcome is not yes.
    template <typename Dialog> KvResult DialogLoop(Dialog dialog, uint32_t kind);
    // Runs a step of card changes while the slot holds this object's token;
    // KV_STATUS_NO_DEVICE, and the card untouched, when another is there.
    template <typename Step> KvResult OnOwnToken(Step step);
    // Runs a dialog of the token library (which may change the card when it
    // ends) only while the slot holds this object's token, and reports its
    // outcome only when it still does afterwards.
    template <typename Dialog> KvResult OwnTokenDialog(Dialog dialog);
    // Whether the slot still holds this object's token; nothing is held.
    KvResult StillOwnToken();
    // The PIN a delete asks for first (none when pinType is 0), on this
    // object's token only.
    KvResult VerifyBeforeDelete(uint32_t app, uint32_t pinType);
    // Lists the certificates of the application's containers; every entry
    // the listing names is marked in listed (by its index).
    KvResult ListCertsOf(uint32_t app, bool *listed);
    // Marks the entry of the container's key spec, when there is one.
    void MarkListed(uint32_t cnt, uint32_t keySpec, bool *listed);
    uint32_t CountCerts(uint32_t app);

    uint32_t m_u4SlotId;
    BlkTokenIdTag m_token; // read at construction
    IDeviceManager *m_pDeviceManager;
    // The manager's lock order (see the tree's lock, ManagerTool.h): a
    // refresh's turn, then a token's hold, then the tree's, the device
    // table's or a list lock, each taken last: nothing under them waits.
    BlkMutexTag *m_hLock = nullptr;        // the lists; no card command is made under it
    BlkMutexTag *m_hRefreshLock = nullptr; // one refresh of the lists at a time (RefreshTurn)
    ICert *m_apCerts[KV_DEVICE_CERT_ROOM];
    IApplication *m_apApps[KV_DEVICE_APP_ROOM];
    EnBool m_bMultiApp = 0;
    EnBool m_bDefaultAppOnly;
};

} // namespace korvane
