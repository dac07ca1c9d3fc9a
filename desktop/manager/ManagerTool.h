// The window-independent logic behind the manager's windows: the device tree
// model (per token its display name, certificates and applications), its
// upkeep on device events, and the operations behind the buttons on the
// selected token, certificate or application. The window classes derive from
// it and supply the hooks left empty here (selection, redraws, activation).
#pragma once

#include "Object.h"
#include "kvbase/kv_ipc.h"

namespace korvane {

#define KV_NODE_ROOM 32u
#define KV_NODE_CERT_ROOM 64u
#define KV_NODE_APP_ROOM 64u
#define KV_NODE_NAME_ROOM 65u
#define KV_CERT_NAME_ROOM 128u
#define KV_APP_NAME_ROOM 64u

// Texts of the tool's messages.
#define KV_TEXT_TOOL_TITLE 0x210017u
#define KV_TEXT_CERT_DELETED 0x210042u

struct BlkCertNodeTag {
    ICert *pCert;
    wchar_t wszName[KV_CERT_NAME_ROOM];
    EnBool bHidden;
    EnBool bSm2;        // read once when the node is filled
    uint32_t u4KeyBits; // likewise; 0 when the container could not be read
};

struct BlkAppNodeTag {
    IApplication *pApp;
    wchar_t wszName[KV_APP_NAME_ROOM];
};

struct BlkDeviceNodeTag {
    ICryptDevice *pDevice;
    uint32_t u4Listed;
    wchar_t wszName[KV_NODE_NAME_ROOM];
    BlkCertNodeTag blkCerts[KV_NODE_CERT_ROOM];
    BlkAppNodeTag blkApps[KV_NODE_APP_ROOM];
};

class CMainToolManager : public IMainToolManager, public CObject {
public:
    explicit CMainToolManager(IConfig *config);

    // Event handling.
    KvResult Lock(uint32_t timeoutMs) override;
    KvResult Unlock() override;
    EnBool IsEventSupported(EnDeviceEventTag tag) override;
    KvResult HandleEvent(EnDeviceEventTag tag, ICryptDevice *device) override;
    KvResult SetLanguage(uint32_t language) override;
    KvResult RefreshUI() override;

    EnBool IsStandaloneVersion() override;
    EnBool IsAdminVersion() override;
    KvResult OpenCustomerMainPage(EnUserTypeTag userType) override;
    KvResult Activate(EnBool active) override;
    ICryptDevice *GetSelectedDevice() override;
    ICert *GetSelectedCert() override;
    IApplication *GetSelectedApp() override;
    KvResult ShowSm2Cert(EnBool show) override;
    KvResult AddDevice(ICryptDevice *device) override;
    KvResult RemoveDevice(ICryptDevice *device) override;
    KvResult RefreshDevice(ICryptDevice *device) override;
    KvResult ViewCertContent() override;
    KvResult GotoPersonalBankPage() override;
    KvResult GotoEnterprisLedgraPage() override;
    KvResult ChangeUserPin() override;
    KvResult VerifyUserPin() override;
    KvResult RegisterCert() override;
    KvResult UnregisterCert() override;
    KvResult ReverseCertRegisterState() override;
    KvResult ChangeDeviceLabel() override;
    KvResult ReverseSM2ShowState() override;
    KvResult FormatDevice() override;
    KvResult FormatDevice(const BlkInitTokenParamTag *param) override;
    KvResult VerifySoPin() override;
    KvResult ChangeSoPin() override;
    KvResult UnlockUserPin() override;
    KvResult DeleteCert() override;
    KvResult DeleteApp() override;
    KvResult EditUserProfile() override;
    KvResult ViewSystemAndDeviceInfo() override;
    KvResult Set2GSignTimeOut(uint32_t value) override;
    KvResult FingerPrintManager() override;

    virtual KvResult ChangeAuthPin();
    virtual KvResult PromptMessage(uint32_t type, uint32_t titleId, uint32_t textId);
    virtual KvResult PromptMessage(uint32_t type, const wchar_t *title, const wchar_t *text);
    virtual KvResult OnInsertDevice(ICryptDevice *device);
    virtual KvResult OnRemoveDevice(ICryptDevice *device);
    virtual KvResult OnRefreshDevice(ICryptDevice *device);
    virtual KvResult OnCertSelectChange(ICryptDevice *device, ICert *cert);
    virtual KvResult RefreshButtons();
    virtual KvResult RefreshDeviceTree();
    virtual KvResult FormatDeviceName(ICryptDevice *device, wchar_t *name, uint32_t size);
    virtual KvResult FormatCertName(ICert *cert, wchar_t *name, uint32_t size);
    virtual KvResult FormatDeviceName(ICryptDevice *device, char *name, uint32_t size);
    virtual KvResult FormatCertName(ICert *cert, char *name, uint32_t size);
    virtual EnBool IsDeviceExisted(uint32_t slot);

    // The tree model, for walks under Lock: nodes 0 .. count - 1 are in use.
    const BlkDeviceNodeTag *Nodes() const { return m_pNodes; }
    int32_t NodeCount() const { return m_i4DeviceCount; }
    EnBool IsSm2Hidden() const { return m_bHideSm2; }

protected:
    ~CMainToolManager() override;

private:
    enum class PinOp { Verify, Change, Unblock };
    KvResult PinOperation(PinOp op, uint32_t pinType);
    KvResult ReportDeletion(ICryptDevice *device, KvResult rc);
    // Fills a detached node from the token; what was made before a failure stays.
    KvResult BuildNode(ICryptDevice *device, BlkDeviceNodeTag *node);
    void AddCertNodes(ICryptDevice *device, BlkDeviceNodeTag *node, uint32_t &certCount, bool ofApp,
                      uint32_t app);
    static void ReleaseNode(BlkDeviceNodeTag *node);
    // A zeroed node of the heap; released with its references by DropNode.
    static BlkDeviceNodeTag *NewNode();
    static void DropNode(BlkDeviceNodeTag *node);
    // Under the lock: moves the slot's node out of the table; whether there was one.
    bool TakeNode(uint32_t slot, BlkDeviceNodeTag *out);

    // The tree's lock guards the nodes only. Lock order: a token's hold
    // (CTokenHold, a call of the token library) may be held when it is
    // taken, and is never taken under it: nothing under it asks a token,
    // and no reference a node held goes under it (a token object's last
    // reference ends under its token's hold), so the nodes taken out or
    // replaced are released after it.
    BlkMutexTag *m_hLock = nullptr;
    IConfig *m_pConfig;
    IObject *m_pCertStore;
    BlkDeviceNodeTag *m_pNodes;
    int32_t m_i4DeviceCount = 0;
    EnBool m_bHideSm2 = 0;
};

} // namespace korvane
