/*
 * Keeps a fixed table of token nodes in step with insert, remove and change events, and runs the
 * PIN, label, format and delete actions on whatever the window hooks report as selected. An event
 * enters at HandleEvent, which changes the table and then calls the redraw hooks. Slow token reads
 * fill a detached heap node first; the finished contents are exchanged under the lock, and what
 * they replace is released after it. Pointers from the selection hooks and enumerations are owned
 * references, so the code here gives them back or stores them in a node.
 */
#include "ManagerTool.h"

#include "ManagerFactory.h"
#include "SlotApi.h"

#include <string.h>

#include <new>
#include <utility>

namespace korvane {

namespace {

constexpr uint32_t kMediaIdRoom = 64;
// One byte less than the buffer BuildNode reads into, so a name that fills all 33 bytes still has
// a terminator behind it.
constexpr uint32_t kAppNameRead = 33;
constexpr uint32_t kCnRoom = 2048;
constexpr uint32_t kDateRoom = 32;
// What a certificate name needs beyond the CN: two brackets, a dash and two dates of eight
// characters make 19, and the terminator makes 20. With a buffer of 128, a CN of 108 characters
// just fits and one of 109 is refused.
constexpr uint32_t kNameMargin = 20;
constexpr uint32_t kPromptTextRoom = 256;
constexpr uint32_t kCertDataRoom = 10240;

bool IsCancelOrBlocked(KvResult rc) { return rc == 0xE060300Fu || rc == 0xE0603007u; }

} // namespace

// A failed table allocation is not reported from here; AddDevice, RemoveDevice and RefreshDevice
// test m_pNodes before they use it. The table is zeroed because a null pointer is what marks an
// entry as empty.
CMainToolManager::CMainToolManager(IConfig *config) : m_pConfig(config)
{
    KvMutexCreate(nullptr, &m_hLock);
    if (m_pConfig)
        m_pConfig->AddRef();
    m_pNodes = new (std::nothrow) BlkDeviceNodeTag[KV_NODE_ROOM];
    if (m_pNodes)
        memset(m_pNodes, 0, sizeof(BlkDeviceNodeTag) * KV_NODE_ROOM);
    m_pCertStore = IManagerFactory::GetInstance()->GetSingletonCertStore(config);
}

CMainToolManager::~CMainToolManager()
{
    if (m_pNodes) {
        // The walk covers the whole table, not just the nodes in use. This works because TakeNode
        // zeroes the entry it vacates, so entries past the count hold null pointers.
        for (uint32_t i = 0; i < KV_NODE_ROOM; ++i)
            ReleaseNode(&m_pNodes[i]);
        delete[] m_pNodes;
    }
    SafeRelease(m_pCertStore);
    if (m_hLock)
        KvMutexDestroy(m_hLock);
    SafeRelease(m_pConfig);
    CManagerFactory::ForgetSingleton(static_cast<IMainToolManager *>(this));
}

// Gives back the references a node owns but not its memory, since the node may be a table entry or
// a heap node.
void CMainToolManager::ReleaseNode(BlkDeviceNodeTag *node)
{
    for (BlkCertNodeTag &cert : node->blkCerts)
        SafeRelease(cert.pCert);
    for (BlkAppNodeTag &app : node->blkApps)
        SafeRelease(app.pApp);
    SafeRelease(node->pDevice);
}

BlkDeviceNodeTag *CMainToolManager::NewNode()
{
    BlkDeviceNodeTag *node = new (std::nothrow) BlkDeviceNodeTag;
    if (node)
        memset(node, 0, sizeof(*node));
    return node;
}

void CMainToolManager::DropNode(BlkDeviceNodeTag *node)
{
    if (!node)
        return;
    ReleaseNode(node);
    delete node;
}

// Closes the gap so that the nodes in use stay contiguous: with five nodes and a match at index 2,
// nodes 3 and 4 move down to 2 and 3, entry 4 is zeroed and the count becomes 4. The references
// move with the bytes and no count changes. The former contents of out are overwritten without a
// release, so callers pass a zeroed node.
bool CMainToolManager::TakeNode(uint32_t slot, BlkDeviceNodeTag *out)
{
    for (int32_t i = 0; i < m_i4DeviceCount; ++i) {
        if (!m_pNodes[i].pDevice || m_pNodes[i].pDevice->GetSlotId() != slot)
            continue;
        memcpy(out, &m_pNodes[i], sizeof(*out));
        memmove(&m_pNodes[i], &m_pNodes[i + 1], sizeof(BlkDeviceNodeTag) * size_t(m_i4DeviceCount - i - 1));
        // The last entry still holds copies of pointers that now belong to another node; left
        // there, they would be released twice.
        memset(&m_pNodes[m_i4DeviceCount - 1], 0, sizeof(BlkDeviceNodeTag));
        --m_i4DeviceCount;
        return true;
    }
    return false;
}

// ---- Event handling --------------------------------------------------------------------

KvResult CMainToolManager::Lock(uint32_t timeoutMs)
{
    return m_hLock ? KvMutexWait(m_hLock, timeoutMs) : KV_ERR_INVALID_DATA;
}

KvResult CMainToolManager::Unlock() { return m_hLock ? KvMutexRelease(m_hLock) : KV_ERR_INVALID_DATA; }

EnBool CMainToolManager::IsEventSupported(EnDeviceEventTag tag)
{
    switch (tag) {
    case DEVICE_EVENT_INSERT:
    case DEVICE_EVENT_INSERT_EX:
    case DEVICE_EVENT_CHANGED_4:
    case DEVICE_EVENT_REMOVE:
    case DEVICE_EVENT_CHANGED_8:
    case DEVICE_EVENT_CHANGED_10:
    case DEVICE_EVENT_REMOVE_EX:
    case DEVICE_EVENT_LAST_REMOVED:
        return 1;
    default:
        return 0;
    }
}

// Takes over the caller's reference to the device and releases it at the end, whichever case ran.
// A null device does nothing and returns KV_OK.
KvResult CMainToolManager::HandleEvent(EnDeviceEventTag tag, ICryptDevice *device)
{
    KvResult rc = KV_OK;
    if (device) {
        switch (tag) {
        case DEVICE_EVENT_CHANGED_4:
        case DEVICE_EVENT_CHANGED_8:
        case DEVICE_EVENT_CHANGED_10:
            RefreshDevice(device);
            RefreshDeviceTree();
            RefreshButtons();
            break;
        case DEVICE_EVENT_REMOVE:
        case DEVICE_EVENT_REMOVE_EX:
            // The slot is asked again, since the token's state can change before its event is
            // handled: a removal is dropped when the slot answers, and an insertion below is
            // dropped when it does not.
            if (!IsDeviceExisted(device->GetSlotId()))
                rc = OnRemoveDevice(device);
            break;
        case DEVICE_EVENT_INSERT:
        case DEVICE_EVENT_INSERT_EX:
            if (IsDeviceExisted(device->GetSlotId()))
                rc = OnInsertDevice(device);
            break;
        default:
            break;
        }
        device->Release();
    }
    return rc;
}

KvResult CMainToolManager::SetLanguage(uint32_t language)
{
    if (m_pConfig)
        m_pConfig->SetLanguage(language);
    RefreshUI();
    return KV_OK;
}

// ---- Tree model ----------------------------------------------------------------------------

// The node of the slot that the new one replaces is released after the lock.
KvResult CMainToolManager::AddDevice(ICryptDevice *device)
{
    if (!device || !m_pNodes)
        return KV_ERR_PARAM;
    BlkDeviceNodeTag *gone = NewNode();
    if (!gone)
        return KV_ERR_NO_MEMORY;
    // Holds the device through the whole call: DropNode below may release the reference the old
    // node had to this same object, and RefreshDevice still needs it. The node takes a separate
    // reference of its own.
    device->AddRef();
    const uint32_t slot = device->GetSlotId();
    Lock(KV_WAIT_INFINITE);
    // Taking the old node out first frees its place, so a full table of 32 still accepts a token
    // that is already listed; a 33rd slot gets KV_ERR_BUFFER_TOO_SMALL.
    TakeNode(slot, gone);
    KvResult rc = KV_OK;
    if (m_i4DeviceCount > int32_t(KV_NODE_ROOM) - 1) {
        rc = KV_ERR_BUFFER_TOO_SMALL;
    } else {
        BlkDeviceNodeTag &node = m_pNodes[m_i4DeviceCount++];
        memset(&node, 0, sizeof(node));
        node.pDevice = device;
        device->AddRef();
    }
    Unlock();
    DropNode(gone);
    // The node is in the table by now with just its device set, and RefreshDevice finds it by slot
    // to fill in the rest. Its result is ignored, so a token that cannot be read fully still
    // counts as added.
    if (rc == KV_OK)
        RefreshDevice(device);
    device->Release();
    return rc;
}

// Succeeds also when the slot has no node, so OnRemoveDevice redraws in that case too.
KvResult CMainToolManager::RemoveDevice(ICryptDevice *device)
{
    if (!device || !m_pNodes)
        return KV_OK;
    BlkDeviceNodeTag *gone = NewNode();
    if (!gone)
        return KV_ERR_NO_MEMORY;
    const uint32_t slot = device->GetSlotId();
    Lock(KV_WAIT_INFINITE);
    TakeNode(slot, gone);
    Unlock();
    DropNode(gone);
    return KV_OK;
}

// Appends the certificates of the device, or of one application on it, to the node. certCount runs
// on across calls, so the limit of 64 holds for the whole device: if a first application fills 40
// entries, a second can add 24.
void CMainToolManager::AddCertNodes(ICryptDevice *device, BlkDeviceNodeTag *node, uint32_t &certCount,
                                    bool ofApp, uint32_t app)
{
    uint32_t position = 0;
    for (;;) {
        // Nothing else in the loop changes position, so its end depends on the enumeration
        // advancing it. The returned reference passes to the node entry below, or is released when
        // the node is full.
        ICert *cert = ofApp ? device->EnumCert(app, position) : device->EnumCert(position);
        if (!cert)
            break;
        // A node shows at most its first 64 certificates.
        if (certCount >= KV_NODE_CERT_ROOM) {
            cert->Release();
            break;
        }
        BlkCertNodeTag &entry = node->blkCerts[certCount++];
        entry.pCert = cert;
        if (FormatCertName(cert, entry.wszName, KV_CERT_NAME_ROOM) != KV_OK)
            memset(entry.wszName, 0, sizeof(entry.wszName));
        entry.bSm2 = cert->IsSm2() == 1 ? 1 : 0;
        // Applies the current hide state to new entries, so a refresh does not bring back
        // certificates that ReverseSM2ShowState has hidden.
        entry.bHidden = m_bHideSm2 && entry.bSm2 ? 1 : 0;
        BlkCntInfoTag info;
        memset(&info, 0, sizeof(info));
        if (SlotCntGetInfo(cert->GetCntHandle(), &info) == KV_OK)
            entry.u4KeyBits = cert->GetKeySpec() == 2 ? info.blkSignKey.u4Bits : info.blkExchangeKey.u4Bits;
    }
}

KvResult CMainToolManager::BuildNode(ICryptDevice *device, BlkDeviceNodeTag *node)
{
    node->pDevice = device;
    device->AddRef();
    node->u4Listed = 1;
    // A label that cannot be read now (the token does not answer) leaves the
    // name empty here, and RefreshDevice keeps the one the node had; the
    // lists are made all the same.
    const KvResult named = FormatDeviceName(device, node->wszName, KV_NODE_NAME_ROOM);
    if (named != KV_OK)
        memset(node->wszName, 0, sizeof(node->wszName));
    uint32_t certCount = 0;
    if (!device->IsSupportMultiApp()) {
        AddCertNodes(device, node, certCount, false, 0);
        return named;
    }
    KvResult rc = KV_OK;
    uint32_t position = 0, appCount = 0;
    while (IApplication *app = device->EnumApp(position)) {
        if (appCount >= KV_NODE_APP_ROOM) {
            app->Release();
            break;
        }
        char name[kAppNameRead + 1] = {};
        uint32_t len = kAppNameRead;
        rc = app->GetAppName(reinterpret_cast<uint8_t *>(name), &len);
        if (rc != KV_OK) {
            // The application is not in the node yet, so it has to be released here. Once
            // entry.pApp is set, an early return leaves that to DropNode.
            app->Release();
            return rc;
        }
        BlkAppNodeTag &entry = node->blkApps[appCount++];
        entry.pApp = app;
        uint32_t room = KV_APP_NAME_ROOM;
        rc = KvMultiByteToWideChar(name, KV_CP_DEFAULT, entry.wszName, &room);
        if (rc != KV_OK)
            return rc;
        AddCertNodes(device, node, certCount, true, app->GetAppHandle());
    }
    // A label failure takes precedence over the walk's result, because RefreshDevice needs an
    // error together with the empty name before it copies the old name.
    return named != KV_OK ? named : rc;
}

// The token is asked first, outside the lock; the node's contents are then
// exchanged under the lock, so a walk over the nodes never waits for the
// token, and the old contents are released after it.
KvResult CMainToolManager::RefreshDevice(ICryptDevice *device)
{
    if (!device || !m_pNodes)
        return KV_ERR_NOT_FOUND;
    BlkDeviceNodeTag *fresh = NewNode();
    if (!fresh)
        return KV_ERR_NO_MEMORY;
    KvResult built = BuildNode(device, fresh);
    // Stays this way when the slot has no node, for instance because it was removed while the
    // token was being read; fresh is then dropped unused.
    KvResult rc = KV_ERR_NOT_FOUND;
    uint32_t slot = device->GetSlotId();
    Lock(KV_WAIT_INFINITE);
    for (int32_t i = 0; i < m_i4DeviceCount; ++i) {
        BlkDeviceNodeTag &node = m_pNodes[i];
        if (!node.pDevice || node.pDevice->GetSlotId() != slot)
            continue;
        // The node keeps its own device reference, and its name when the
        // label could not be read.
        if (built != KV_OK && fresh->wszName[0] == L'\0')
            memcpy(fresh->wszName, node.wszName, sizeof(fresh->wszName));
        // pDevice is left out of the exchange, so fresh ends up with its own device reference and
        // the node's former certificates and applications, and DropNode releases them together. A
        // partly read node is exchanged too, with its error returned.
        std::swap(node.u4Listed, fresh->u4Listed);
        std::swap(node.wszName, fresh->wszName);
        std::swap(node.blkCerts, fresh->blkCerts);
        std::swap(node.blkApps, fresh->blkApps);
        rc = built;
        break;
    }
    Unlock();
    DropNode(fresh);
    return rc;
}

// The redraw hooks run after AddDevice has released the tree's lock, so an override can take it to
// walk the nodes.
KvResult CMainToolManager::OnInsertDevice(ICryptDevice *device)
{
    KvResult rc = AddDevice(device);
    if (rc == KV_OK) {
        RefreshDeviceTree();
        RefreshButtons();
    }
    return rc;
}

KvResult CMainToolManager::OnRemoveDevice(ICryptDevice *device)
{
    KvResult rc = RemoveDevice(device);
    if (rc == KV_OK) {
        RefreshDeviceTree();
        RefreshButtons();
    }
    return rc;
}

KvResult CMainToolManager::OnRefreshDevice(ICryptDevice *device)
{
    KvResult rc = RefreshDevice(device);
    if (rc == KV_OK) {
        RefreshDeviceTree();
        RefreshButtons();
    }
    return rc;
}

KvResult CMainToolManager::OnCertSelectChange(ICryptDevice *, ICert *)
{
    RefreshButtons();
    return KV_OK;
}

KvResult CMainToolManager::ShowSm2Cert(EnBool show)
{
    Lock(KV_WAIT_INFINITE);
    for (int32_t i = 0; m_pNodes && i < m_i4DeviceCount; ++i)
        if (m_pNodes[i].pDevice)
            for (BlkCertNodeTag &cert : m_pNodes[i].blkCerts)
                if (cert.pCert && cert.bSm2)
                    cert.bHidden = show;
    Unlock();
    RefreshDeviceTree();
    return KV_OK;
}

// Flips the lasting flag and brings the SM2 entries already in the table into line under the same
// lock, so a walk under it sees both agree. Entries built later read the flag in AddCertNodes.
KvResult CMainToolManager::ReverseSM2ShowState()
{
    Lock(KV_WAIT_INFINITE);
    m_bHideSm2 = m_bHideSm2 != 1 ? 1 : 0;
    for (int32_t i = 0; m_pNodes && i < m_i4DeviceCount; ++i)
        for (BlkCertNodeTag &cert : m_pNodes[i].blkCerts)
            if (cert.pCert && cert.bSm2)
                cert.bHidden = m_bHideSm2;
    Unlock();
    RefreshDeviceTree();
    RefreshButtons();
    return KV_OK;
}

KvResult CMainToolManager::FormatDeviceName(ICryptDevice *device, wchar_t *name, uint32_t size)
{
    return device ? device->GetLabel(name, size) : KV_ERR_PARAM;
}

KvResult CMainToolManager::FormatDeviceName(ICryptDevice *device, char *name, uint32_t size)
{
    return device ? device->GetLabel(name, size) : KV_ERR_PARAM;
}

// Appends the first eight characters of both validity dates to the CN, so a CN of 3 characters
// gives a name of 22. A CN that would not fit is refused instead of being cut, and name is left
// untouched on failure.
KvResult CMainToolManager::FormatCertName(ICert *cert, char *name, uint32_t size)
{
    if (!cert)
        return KV_ERR_PARAM;
    char *cn = new (std::nothrow) char[kCnRoom];
    if (!cn)
        return KV_ERR_NO_MEMORY;
    char before[kDateRoom] = {}, after[kDateRoom] = {};
    KvResult rc = cert->GetCn(cn, kCnRoom);
    if (rc == KV_OK)
        rc = cert->GetDateInfo(nullptr, before, kDateRoom, after, kDateRoom);
    if (rc == KV_OK && strlen(cn) + kNameMargin > size)
        rc = KV_ERR_BUFFER_TOO_SMALL;
    if (rc == KV_OK)
        KvStrPrintf(name, size, "%s(%.8s-%.8s)", cn, before, after);
    delete[] cn;
    return rc;
}

KvResult CMainToolManager::FormatCertName(ICert *cert, wchar_t *name, uint32_t size)
{
    if (!cert)
        return KV_ERR_PARAM;
    wchar_t *cn = new (std::nothrow) wchar_t[kCnRoom];
    if (!cn)
        return KV_ERR_NO_MEMORY;
    wchar_t before[kDateRoom] = {}, after[kDateRoom] = {};
    KvResult rc = cert->GetCn(cn, kCnRoom);
    if (rc == KV_OK)
        rc = cert->GetDateInfo(nullptr, before, kDateRoom, after, kDateRoom);
    if (rc == KV_OK && wcslen(cn) + kNameMargin > size)
        rc = KV_ERR_BUFFER_TOO_SMALL;
    if (rc == KV_OK)
        KvWcsPrintf(name, size, L"%ls(%.8ls-%.8ls)", cn, before, after);
    delete[] cn;
    return rc;
}

// Uses the media ID purely as a sign of life and discards it. A failure of whatever kind counts as
// absent.
EnBool CMainToolManager::IsDeviceExisted(uint32_t slot)
{
    char id[kMediaIdRoom];
    uint32_t len = sizeof(id);
    return SlotGetMediaId(slot, id, &len) == KV_OK ? 1 : 0;
}

// ---- Operations behind the buttons --------------------------------------------------------

KvResult CMainToolManager::PinOperation(PinOp op, uint32_t pinType)
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return KV_ERR_TOKEN_ABSENT;
    uint32_t handle = device->GetSlotId();
    IApplication *app = nullptr;
    KvResult rc = KV_OK;
    if (device->IsSupportMultiApp()) {
        app = GetSelectedApp();
        if (!app)
            rc = KV_ERR_HANDLE;
        else
            handle = app->GetAppHandle();
    }
    if (rc == KV_OK) {
        switch (op) {
        case PinOp::Verify:
            rc = device->VerifyPin(handle, pinType, nullptr);
            break;
        case PinOp::Change:
            rc = device->ChangePin(handle, pinType, nullptr, nullptr);
            break;
        case PinOp::Unblock:
            rc = device->UnblockUserPin(handle, nullptr, nullptr);
            break;
        }
    }
    SafeRelease(app);
    device->Release();
    return rc;
}

KvResult CMainToolManager::VerifyUserPin() { return PinOperation(PinOp::Verify, 1); }

KvResult CMainToolManager::VerifySoPin() { return PinOperation(PinOp::Verify, 2); }

KvResult CMainToolManager::ChangeUserPin() { return PinOperation(PinOp::Change, 1); }

KvResult CMainToolManager::ChangeSoPin() { return PinOperation(PinOp::Change, 2); }

KvResult CMainToolManager::UnlockUserPin() { return PinOperation(PinOp::Unblock, 2); }

KvResult CMainToolManager::ChangeDeviceLabel()
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return KV_ERR_TOKEN_ABSENT;
    KvResult rc = device->ChangeLabel(nullptr);
    device->Release();
    return rc;
}

KvResult CMainToolManager::FormatDevice()
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return KV_ERR_TOKEN_ABSENT;
    KvResult rc = device->Format(1);
    device->Release();
    return rc;
}

KvResult CMainToolManager::FormatDevice(const BlkInitTokenParamTag *param)
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return KV_ERR_TOKEN_ABSENT;
    KvResult rc = device->Format(param, 1);
    device->Release();
    return rc;
}

KvResult CMainToolManager::Set2GSignTimeOut(uint32_t value)
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return KV_ERR_TOKEN_ABSENT;
    KvResult rc = device->Set2GSignTimeOut(value);
    device->Release();
    return rc;
}

// Success is announced, a blocked PIN or a cancellation was already shown or
// needs nothing, any other failure is shown by the token object.
KvResult CMainToolManager::ReportDeletion(ICryptDevice *device, KvResult rc)
{
    if (rc == KV_OK)
        PromptMessage(0, KV_TEXT_TOOL_TITLE, KV_TEXT_CERT_DELETED);
    else if (!IsCancelOrBlocked(rc) && device)
        device->PromptMsg(rc, 0);
    return rc;
}

// The device is reached through the certificate, so the deletion goes to the token that holds it.
// The tree model is not touched here: the entry stays listed until its node is refreshed or
// removed.
KvResult CMainToolManager::DeleteCert()
{
    ICert *cert = GetSelectedCert();
    if (!cert)
        return KV_ERR_TOKEN_ABSENT;
    ICryptDevice *device = cert->GetDevice();
    KvResult rc =
        device ? device->DeleteCert(cert->GetCntHandle(), cert->GetKeySpec(), 1) : KV_ERR_TOKEN_ABSENT;
    ReportDeletion(device, rc);
    SafeRelease(device);
    cert->Release();
    return rc;
}

KvResult CMainToolManager::DeleteApp()
{
    IApplication *app = GetSelectedApp();
    if (!app)
        return KV_ERR_TOKEN_ABSENT;
    ICryptDevice *device = app->GetDevice();
    KvResult rc = device ? device->DeleteApp(app->GetAppHandle()) : KV_ERR_TOKEN_ABSENT;
    ReportDeletion(device, rc);
    SafeRelease(device);
    app->Release();
    return rc;
}

KvResult CMainToolManager::ViewCertContent()
{
    ICert *cert = GetSelectedCert();
    if (!cert)
        return KV_ERR_NOT_FOUND;
    uint8_t *data = new (std::nothrow) uint8_t[kCertDataRoom];
    uint32_t len = kCertDataRoom;
    KvResult rc = data ? cert->GetCertData(data, &len) : KV_ERR_NO_MEMORY;
    delete[] data;
    cert->Release();
    return rc;
}

// The selection follows the device: its default application counts as the selected one. The caller
// owns the returned reference.
IApplication *CMainToolManager::GetSelectedApp()
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return nullptr;
    IApplication *app = device->GetDefaultApp();
    device->Release();
    return app;
}

// The argument tells the page hook which customer type is meant, 1 for personal and 2 for
// enterprise. The base hook returns KV_ERR_GENERAL, so both calls fail unless a derived class
// overrides it.
KvResult CMainToolManager::GotoPersonalBankPage() { return OpenCustomerMainPage(1); }

KvResult CMainToolManager::GotoEnterprisLedgraPage() { return OpenCustomerMainPage(2); }

// No certificate store exists, so nothing can be registered.
KvResult CMainToolManager::RegisterCert() { return KV_ERR_GENERAL; }

KvResult CMainToolManager::UnregisterCert() { return KV_ERR_GENERAL; }

KvResult CMainToolManager::ReverseCertRegisterState() { return KV_ERR_GENERAL; }

// Turns text numbers into strings and hands them to the overload that a window replaces. The
// buffers start zeroed, so without a configuration both strings arrive empty.
KvResult CMainToolManager::PromptMessage(uint32_t type, uint32_t titleId, uint32_t textId)
{
    wchar_t title[kPromptTextRoom] = {}, text[kPromptTextRoom] = {};
    if (m_pConfig) {
        m_pConfig->GetString(titleId, title, kPromptTextRoom);
        m_pConfig->GetString(textId, text, kPromptTextRoom);
    }
    return PromptMessage(type, title, text);
}

// ---- Window hooks: the window classes replace these ------------------------------------------

ICryptDevice *CMainToolManager::GetSelectedDevice() { return nullptr; }

// An override has to return a reference the caller may release, and the same goes for
// GetSelectedDevice, because the operations above call Release on the result. Null means that
// nothing is selected.
ICert *CMainToolManager::GetSelectedCert() { return nullptr; }

KvResult CMainToolManager::RefreshUI() { return KV_OK; }

KvResult CMainToolManager::RefreshButtons() { return KV_OK; }

KvResult CMainToolManager::RefreshDeviceTree() { return KV_OK; }

KvResult CMainToolManager::EditUserProfile() { return KV_OK; }

KvResult CMainToolManager::ViewSystemAndDeviceInfo() { return KV_OK; }

KvResult CMainToolManager::FingerPrintManager() { return KV_OK; }

KvResult CMainToolManager::ChangeAuthPin() { return KV_OK; }

KvResult CMainToolManager::Activate(EnBool) { return KV_OK; }

KvResult CMainToolManager::PromptMessage(uint32_t, const wchar_t *, const wchar_t *) { return KV_OK; }

EnBool CMainToolManager::IsStandaloneVersion() { return 0; }

EnBool CMainToolManager::IsAdminVersion() { return 0; }

KvResult CMainToolManager::OpenCustomerMainPage(EnUserTypeTag) { return KV_ERR_GENERAL; }

} // namespace korvane
