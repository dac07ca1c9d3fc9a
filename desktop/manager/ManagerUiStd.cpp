/*
 * Shows tokens and their certificates in a tree with a row of buttons, and carries out what the
 * buttons ask for. Redraw requests only raise flags, which DoTimer turns into widget changes. A
 * click on a PIN, format or delete button goes through QueueRequest, which stores the selection
 * under m_taskLock and raises a request flag; the task thread polls these flags and runs the
 * action on the stored selection. A second thread retries refreshes that failed. OnInit builds the
 * widgets, starts both threads and then the token library, and Shutdown undoes this and may be
 * called repeatedly.
 */
#include "ManagerUiStd.h"

#include "ManagerFactory.h"
#include "ChildProcess.h"
#include "SlotApi.h"
#include "kv_build_settings.h"
#include "kvbase/kv_file.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

using namespace korvane;

namespace {

constexpr uint32_t kTextLogoName = 0x210016;
constexpr uint32_t kTextTitle = 0x210018;
constexpr uint32_t kTextFrame = 0x21001B;
constexpr uint32_t kTextNotListed = 0x21006A;
constexpr uint32_t kTextMessageTitle = 0x21009C;
constexpr uint32_t kTextNoDevice = 0x01002D;
constexpr uint32_t kTextNotFound = 0x01002B;
constexpr uint32_t kLogoNameRoom = 1024;
constexpr uint32_t kTextRoom = 4096;
constexpr uint32_t kFingerDeviceKind = 5;
// Microseconds, so the task thread looks at the request flags about once a millisecond.
constexpr useconds_t kTaskPollUs = 1000;
// Between two retries of the refreshes that failed.
constexpr std::chrono::seconds kRetryRefreshPause(1);
const char *const kDeviceIcon = "res/DEV.ico";
const char *const kCertIcon = "res/CERT.ico";

const char *const kKeySm2 = "\u79D8\u94A5:SM2256";
const char *const kKeyRsa1024 = "\u79D8\u94A5:RSA1024";
const char *const kKeyRsa2048 = "\u79D8\u94A5:RSA2048";
const char *const kKeyUnknown = "\u79D8\u94A5:\u672A\u77E5";
const char *const kUsageSign = "\u8BC1\u4E66:\u7B7E\u540D\u8BC1\u4E66";
const char *const kUsageExchange = "\u8BC1\u4E66:\u52A0\u5BC6\u8BC1\u4E66";

// The button table: label text, what the button needs, its handler.
struct ButtonEntry {
    // Looked up in the configuration by OnInit; when the lookup fails the button keeps the label
    // it already has.
    uint32_t u4TextId;
    // KV_BTN_ bits that ButtonSensitive tests; they can be combined.
    uint32_t u4Flags;
    GCallback handler;
};

// The index ties each entry to the widget id at the same place in pszBtnIds: entry 4, which needs
// a certificate and opens the certificate view, belongs to BUTTON_VIEW_CERTIFICATE. A button
// added, removed or moved in one table must be changed in the other too.
const ButtonEntry kButtons[KV_MAIN_BUTTON_COUNT] = {
    {0x210024, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickButtonVerifyUserPassword)},
    {0x210025, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickButtonChangeUserPassword)},
    {0x210026, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickButtonViewUSBKeyInfo)},
    {0x210170, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickOnlineService)},
    {0x21002E, KV_BTN_NEEDS_CERT, G_CALLBACK(CMainToolManagerStd::OnClickButtonViewCertificate)},
    {0x21002D, KV_BTN_NEEDS_CERT, G_CALLBACK(CMainToolManagerStd::OnClickButtonDeleteCertificate)},
    {0x21002A, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickButtonChangeSoPin)},
    {0x210027, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickButtonInitializeUsbKey)},
    {0x210029, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickButtonUnlockUserPin)},
    {0x21002C, KV_BTN_NEEDS_DEVICE, G_CALLBACK(CMainToolManagerStd::OnClickButtonImportCert)},
};

// Only the pointer is kept, so the text must stay valid until OnInit has handed it to the device
// manager.
const char *s_pszTokenLibrary = KV_PATH_TOKEN_LIB;

// Set on the task thread: the selection there is the one taken at the click.
thread_local bool t_bTaskThread = false;

// A cast from an untyped pointer makes no adjustment for base classes, so callbacks and threads
// must be given the CMainToolManagerStd pointer itself, not one to its CWindow or CMainToolManager
// part.
CMainToolManagerStd *Self(gpointer data) { return static_cast<CMainToolManagerStd *>(data); }

// Goes by key length alone: 256 bits are shown as SM2, and a length outside the three cases as
// unknown. AddCertRows returns before calling this for a length of 0.
const char *KeyText(uint32_t bits)
{
    switch (bits) {
    case 256:
        return kKeySm2;
    case 1024:
        return kKeyRsa1024;
    case 2048:
        return kKeyRsa2048;
    default:
        return kKeyUnknown;
    }
}

// The product's online-service page and the browsers that may show it.
const char kServiceAddress[] = "https://" KV_SERVICE_HOST "/ukeyservice/krv/";
// A list separated by colons; FindBrowser tries the paths from left to right.
const char kBrowserPaths[] = KV_BROWSER_PATHS;

// The first browser present, or an empty text.
std::string FindBrowser()
{
    std::string paths = kBrowserPaths;
    size_t start = 0;
    // With "/a:/b" the first round takes "/a" and sets start to 3, the second finds no colon,
    // takes "/b" up to the end at 5 and sets start to 6, which ends the loop. The bound also keeps
    // substr from getting a start beyond the text, for which it would throw.
    while (start <= paths.size()) {
        size_t end = paths.find(':', start);
        if (end == std::string::npos)
            end = paths.size();
        std::string path = paths.substr(start, end - start);
        // Empty pieces, as from two colons in a row, are skipped.
        if (!path.empty() && KvFileIsExistA(path.c_str()))
            return path;
        start = end + 1;
    }
    return std::string();
}

// Starts the browser on the service page, or says that none is installed.
// The manager does not wait for the browser.
void OpenOnlineService(GtkWindow *parent)
{
    std::string browser = FindBrowser();
    if (!browser.empty()) {
        char name[] = "firefox";
        // The argument list takes writable characters, so the constant address is copied; sizeof
        // counts the closing zero. The first argument is "firefox" whichever path was found.
        char address[sizeof(kServiceAddress)];
        memcpy(address, kServiceAddress, sizeof(address));
        char *argv[] = {name, address, nullptr};
        KvStartDetached(browser.c_str(), argv);
        return;
    }
    GtkWidget *box = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_ERROR,
        GTK_BUTTONS_OK, "Cannot open \"%s\"\n,please install firefox", kServiceAddress);
    gtk_dialog_run(GTK_DIALOG(box));
    // gtk_dialog_run returns without destroying the box, so it has to be done here.
    gtk_widget_destroy(box);
}

} // namespace

const char *const pszBtnIds[KV_MAIN_BUTTON_COUNT] = {
    "BUTTON_VERIFY_USER_PASSWORD", "BUTTON_CHANGE_USER_PASSWORD", "BUTTON_VIEW_USBKEY_INFO",
    "BUTTON_ONLINE_SERVICE",       "BUTTON_VIEW_CERTIFICATE",     "BUTTON_DELETE_CERTIFICATE",
    "BUTTON_CHANGE_SO_PIN",        "BUTTON_INITIALIZE_USBKEY",    "BUTTON_UNLOCK_USER_PIN",
    "BUTTON_IMPORT_CERT"};

// Static, so one flag serves all windows of this class. Activate sets it and the next DoTimer acts
// on it and clears it.
std::atomic<int> CMainToolManagerStd::m_bIsActivate{0};

IMainToolManager *KvMakeMainToolManagerStd(IConfig *config)
{
    // Gives null when there is no memory for the window.
    return new (std::nothrow) CMainToolManagerStd(config, KV_UI_MAIN, nullptr);
}

void CMainToolManagerStd::SetTokenLibraryPath(const char *path)
{
    // Null restores the built-in path. A change has an effect only before OnInit passes the path
    // on.
    s_pszTokenLibrary = path ? path : KV_PATH_TOKEN_LIB;
}

// No thread runs and no event handler is registered until OnInit. The references taken on the
// configuration and the device manager are given back in the destructor.
CMainToolManagerStd::CMainToolManagerStd(IConfig *config, int index, GtkWindow *parent)
    : CWindow(index, parent), CMainToolManager(config), m_busyBlocker(KV_UI_EMPTY, nullptr), m_pConfig(config)
{
    for (auto &request : m_ai4Requests)
        request = 0;
    memset(m_blkBtnCfg, 0, sizeof(m_blkBtnCfg));
    if (m_pConfig)
        m_pConfig->AddRef();
    m_pDeviceManager = IManagerFactory::GetInstance()->GetSingletonDeviceManager(config);
}

CMainToolManagerStd::~CMainToolManagerStd()
{
    // The threads use the members released below, so they must have ended first.
    Shutdown();
    // The program owns its three windows until the end; released here so a
    // window made and dropped within one process (the tests) leaks nothing.
    SafeRelease(m_pCertInfo);
    SafeRelease(m_pDevStatus);
    SafeRelease(m_pImportCert);
    SafeRelease(m_pDeviceToSelect);
    SafeRelease(m_pTaskDevice);
    SafeRelease(m_pTaskCert);
    SafeRelease(m_pTaskApp);
    SafeRelease(m_pDeviceManager);
    SafeRelease(m_pConfig);
}

void CMainToolManagerStd::Shutdown()
{
    // Both threads are told first: neither starts anything more while the
    // token library ends (which waits for the calls under way), and their
    // ends overlap.
    m_i4StopTask = 1;
    {
        // Setting the flag under the lock keeps it from falling between the retry thread's test
        // and its wait, where the wake-up would be lost and the thread would sleep out its full
        // second.
        std::lock_guard<std::mutex> hold(m_retryLock);
        m_bStopRetry = true;
    }
    m_retryWake.notify_all();
    // m_bMonitoring is set only once OnInit has registered the handlers, and cleared here, so a
    // second call does not end the device manager again.
    if (m_pDeviceManager && m_bMonitoring) {
        m_pDeviceManager->Final();
        m_pDeviceManager->UnregisterAllHandler();
        m_bMonitoring = false;
    }
    // A cleared handle makes a repeated Shutdown pass over the thread and lets a later OnInit
    // start a new one.
    if (m_hTaskThread) {
        KvThreadEnd(m_hTaskThread);
        m_hTaskThread = nullptr;
    }
    if (m_hRetryThread) {
        KvThreadEnd(m_hRetryThread);
        m_hRetryThread = nullptr;
    }
}

// ---- Start -------------------------------------------------------------------------------------

int CMainToolManagerStd::OnInit()
{
    // Returns 1 only when the token library has started, and 0 when a part the window cannot do
    // without fails. A missing text or logo is no failure: the widget concerned stays as it is.
    char text[kTextRoom];
    SetWindoIcon("res/ManagerTool.ico");
    char logo[kLogoNameRoom] = "";
    if (m_pConfig && m_pConfig->GetString(kTextLogoName, logo, sizeof(logo)) == KV_OK) {
        // Eight bytes more than the name's room: "res/" takes 4, a name at most 1023 and the
        // closing zero 1, together 1028 of 1032.
        char path[kLogoNameRoom + 8];
        snprintf(path, sizeof(path), "res/%s", logo);
        SetImageFromFile("IMAGE_LOGO", path);
    }
    if (m_pConfig && m_pConfig->GetString(kTextTitle, text, sizeof(text)) == KV_OK)
        SetTitle(text);

    m_u4BtnCount = KV_MAIN_BUTTON_COUNT;
    if (GetBtnCfg(m_blkBtnCfg, &m_u4BtnCount) != KV_OK)
        return 0;
    for (uint32_t i = 0; i < KV_MAIN_BUTTON_COUNT; ++i) {
        // Hidden because only buttons below the count get a label here and a handler further down.
        if (i >= m_u4BtnCount) {
            SetWidgetShow(pszBtnIds[i], 0);
            continue;
        }
        if (m_pConfig && m_pConfig->GetString(m_blkBtnCfg[i].u4TextId, text, sizeof(text)) == KV_OK)
            SetButtonLabel(pszBtnIds[i], text);
        SetWidgetFont(pszBtnIds[i], "Sans", 9, 1);
    }
    if (m_pConfig && m_pConfig->GetString(kTextFrame, text, sizeof(text)) == KV_OK)
        SetLabelText("FRAM_LABEL", text);
    if (!m_deviceTree.Create(m_pBuilder, "TREEVIEW_DEV_INFO", ""))
        return 0;
    SetWidgetFont("TREEVIEW_DEV_INFO", "Sans", 8, 0);

    // The three windows live as long as the main window.
    if (!m_pCertInfo) {
        // Made on the first call only; a repeated OnInit uses the same three windows again.
        m_pCertInfo = new (std::nothrow) CertInfoDlg(m_pConfig, m_pWindow);
        m_pDevStatus = new (std::nothrow) CDevStatusInfoDlg(m_pConfig, m_pWindow);
        m_pImportCert = new (std::nothrow) CImportCert(m_pConfig, m_pWindow);
        // This reference is the main window's own and is given back in its destructor. An
        // allocation that failed leaves null, hence the test.
        for (IObject *window : {static_cast<IObject *>(m_pCertInfo), static_cast<IObject *>(m_pDevStatus),
                                static_cast<IObject *>(m_pImportCert)})
            if (window)
                window->AddRef();
    }
    // The null tests stand before the Create calls, so that the evaluation stops before Create is
    // called on a window that could not be allocated.
    if (!m_pCertInfo || !m_pDevStatus || !m_pImportCert || !m_pCertInfo->Create(KV_UI_CERT_INFO, m_pWindow) ||
        !m_pDevStatus->Create(KV_UI_DEV_STATUS, m_pWindow) ||
        !m_pImportCert->Create(KV_UI_IMPORT_CERT, m_pWindow))
        return 0;

    // Only raises the flags; the tree is filled and the buttons are set at a later DoTimer.
    RefreshUI();

    for (uint32_t i = 0; i < m_u4BtnCount; ++i)
        SetEnvent(pszBtnIds[i], "clicked", kButtons[i].handler, this);
    m_deviceTree.SetSelectedChangeEnvent(G_CALLBACK(OnChangedTreeViewSelcet), this);
    m_deviceTree.SetEvent("row-activated", G_CALLBACK(OnDblclkDevTree), this);
    m_deviceTree.SetEvent("row-expanded", G_CALLBACK(OnExpandedRowSingal), this);
    m_deviceTree.SetEvent("row-collapsed", G_CALLBACK(OnExpandedRowSingal), this);

    m_bIsActivate = 0;
    m_busyBlocker.Create(KV_UI_EMPTY, m_pWindow);
    // Has to be cleared before the thread starts: a 1 left by an earlier Shutdown would make
    // TaskManager return at once.
    m_i4StopTask = 0;
    if (!m_hTaskThread && KvThreadBegin(TaskManager, this, &m_hTaskThread) != KV_OK)
        m_hTaskThread = nullptr;
    {
        // Likewise, a stop flag left set would end the retry thread at its first wait.
        std::lock_guard<std::mutex> hold(m_retryLock);
        m_bStopRetry = false;
    }
    if (!m_hRetryThread && KvThreadBegin(RetryRefreshes, this, &m_hRetryThread) != KV_OK)
        m_hRetryThread = nullptr;

    if (!m_pDeviceManager)
        return 0;
    m_pDeviceManager->RegisterEventHandler(this);
    m_pDeviceManager->RegisterEventHandler(m_pCertInfo);
    m_pDeviceManager->RegisterEventHandler(m_pDevStatus);
    m_pDeviceManager->RegisterEventHandler(m_pImportCert);
    // Set before Init so that, if Init fails, the Shutdown below also unregisters the handlers.
    m_bMonitoring = true;
    if (m_pDeviceManager->Init(s_pszTokenLibrary) == KV_OK)
        return 1;
    // Without the token library the window does not open: the handlers'
    // references and the task thread go now, so the window can be released.
    Shutdown();
    return 0;
}

KvResult CMainToolManagerStd::GetBtnCfg(BlkBtnCfgTag *out, uint32_t *inOutCount)
{
    if (!out || !inOutCount)
        return KV_ERR_PARAM;
    // The count is the room on entry and the number of entries written on return. With too little
    // room neither the entries nor the count are changed.
    if (*inOutCount < KV_MAIN_BUTTON_COUNT)
        return KV_ERR_BUFFER_TOO_SMALL;
    for (uint32_t i = 0; i < KV_MAIN_BUTTON_COUNT; ++i) {
        memset(&out[i], 0, sizeof(out[i]));
        out[i].u4TextId = kButtons[i].u4TextId;
        out[i].u4Flags = kButtons[i].u4Flags;
    }
    *inOutCount = KV_MAIN_BUTTON_COUNT;
    return KV_OK;
}

// ---- Refresh requests (any thread) -------------------------------------------------------------

KvResult CMainToolManagerStd::RefreshDeviceTree()
{
    // Callers may be on any thread while the tree belongs to the GUI thread, so only a flag is
    // raised. Several requests before the next DoTimer lead to one rebuild.
    m_i4RefreshTree = 1;
    return KV_OK;
}

KvResult CMainToolManagerStd::RefreshButtons()
{
    m_i4RefreshButtons = 1;
    return KV_OK;
}

KvResult CMainToolManagerStd::RefreshUI()
{
    CMainToolManager::RefreshUI();
    RefreshDeviceTree();
    RefreshButtons();
    return KV_OK;
}

KvResult CMainToolManagerStd::HandleEvent(EnDeviceEventTag event, ICryptDevice *device)
{
    // An event without a device is ignored and still answered with KV_OK.
    if (device)
        CMainToolManager::HandleEvent(event, device);
    return KV_OK;
}

// May be called from any thread; the window itself is brought up by DoTimer on the GUI thread.
void CMainToolManagerStd::Activate() { m_bIsActivate = 1; }

// The argument is not used: either value activates the window.
KvResult CMainToolManagerStd::Activate(EnBool)
{
    Activate();
    return KV_OK;
}

bool CMainToolManagerStd::RequestPending() const
{
    // A flag stays set from the click until the task thread has finished the action, so this also
    // covers an action that is still running.
    for (const auto &request : m_ai4Requests)
        if (request != 0)
            return true;
    return false;
}

// ---- Timer (GUI thread) ------------------------------------------------------------------------

int CMainToolManagerStd::DoTimer()
{
    // The tree goes before the buttons, because a rebuild sets the selection anew and the buttons
    // depend on it.
    if (m_i4RefreshTree)
        DoRefreshDeviceTree();
    if (m_i4RefreshButtons)
        DoRefreshButtons();
    if (m_bIsActivate == 1) {
        SetWindowMaxSize();
        m_bIsActivate = 0;
    }
    // The blocker shown by QueueRequest is taken away here, on the GUI thread, and not by the task
    // thread that finished the action.
    if (!RequestPending())
        m_busyBlocker.SetWindowShow(0, 0);
    return 1;
}

void CMainToolManagerStd::AddCertRows(GtkTreeIter *deviceRow, const BlkCertNodeTag &node)
{
    // Four bytes for each wide character are enough for the longest UTF-8 form.
    char name[KV_CERT_NAME_ROOM * 4];
    // A name that cannot be converted still gets its row, with an empty text.
    if (!WcharToChar(node.wszName, KV_CERT_NAME_ROOM, name))
        name[0] = '\0';
    uint32_t certId = node.pCert->GetObjedtId();
    GtkTreeIter certRow, child;
    if (!m_deviceTree.InsertItem(deviceRow, &certRow, kCertIcon, name, certId, KV_ROW_CERT))
        return;
    // Read when the node was filled: a walk under the lock asks the token nothing.
    if (node.u4KeyBits == 0)
        return;
    // Key spec 2 is shown as a signing certificate, any other value as an encryption certificate.
    bool sign = node.pCert->GetKeySpec() == 2;
    m_deviceTree.InsertItem(&certRow, &child, kCertIcon, KeyText(node.u4KeyBits), certId, KV_ROW_KEY);
    m_deviceTree.InsertItem(&certRow, &child, kCertIcon, sign ? kUsageSign : kUsageExchange, certId,
                            KV_ROW_USAGE);
}

void CMainToolManagerStd::DoRefreshDeviceTree()
{
    // The current selection is read from the rows, so it has to be fetched before they are
    // deleted. The references keep both objects alive until the selection is set again.
    ICert *cert = GetSelectedCert();
    ICryptDevice *device = GetSelectedDevice();
    // Held for the whole walk, so that the nodes cannot change while rows are made from them.
    Lock(KV_WAIT_INFINITE);
    m_deviceTree.DeleteAllItems();
    uint32_t rows = 0;
    const BlkDeviceNodeTag *nodes = Nodes();
    for (uint32_t i = 0; nodes && i < KV_NODE_ROOM; ++i) {
        const BlkDeviceNodeTag &node = nodes[i];
        // Free places can lie between used ones, so the walk skips them and goes on to the end of
        // the room.
        if (!node.pDevice)
            continue;
        char text[kTextRoom] = "";
        // A device that is not listed still gets a row, with the configured text in place of its
        // name.
        if (node.u4Listed) {
            if (!WcharToChar(node.wszName, KV_NODE_NAME_ROOM, text))
                text[0] = '\0';
        } else if (m_pConfig) {
            m_pConfig->GetString(kTextNotListed, text, sizeof(text));
        }
        GtkTreeIter deviceRow;
        if (!m_deviceTree.InsertItem(nullptr, &deviceRow, kDeviceIcon, text, node.pDevice->GetObjedtId(),
                                     KV_ROW_DEVICE))
            continue;
        ++rows;
        for (const BlkCertNodeTag &certNode : node.blkCerts)
            if (certNode.pCert && certNode.bHidden != 1)
                AddCertRows(&deviceRow, certNode);
    }
    // The device goes first, then the certificate. When the certificate is gone, as after a
    // deletion, SetSelectedCert finds no row and the device's row stays selected. A device
    // remembered by the delete button takes precedence over the one selected before.
    SetSelectedDevice(m_pDeviceToSelect ? m_pDeviceToSelect : device);
    SetSelectedCert(cert);
    // The remembered device serves one rebuild only; its reference moves to the local variable, to
    // be released after the unlock.
    ICryptDevice *toSelect = m_pDeviceToSelect;
    m_pDeviceToSelect = nullptr;
    SetScrolledBarShow("SCROLLED_WINDOW", rows > 0 ? 1 : 0);
    Unlock();
    // A selection whose token left may hold its object's last reference.
    SafeRelease(toSelect);
    SafeRelease(device);
    SafeRelease(cert);
    m_i4RefreshTree = 0;
}

int CMainToolManagerStd::ButtonSensitive(uint32_t flags, ICryptDevice *device, ICert *cert)
{
    // Starts enabled, and each flag can only switch the button off. With a device row selected, a
    // button that needs a device stays on and one that needs a certificate goes off.
    int sensitive = 1;
    if ((flags & KV_BTN_NEEDS_DEVICE) && !device && !cert)
        sensitive = 0;
    if ((flags & KV_BTN_NEEDS_CERT) && !cert)
        sensitive = 0;
    // This is the one test here that asks the token itself. A token that does not answer counts as
    // one of another kind.
    if (flags & KV_BTN_NEEDS_FINGER_KIND) {
        BlkTokenInfoTag info;
        memset(&info, 0, sizeof(info));
        if (!device || SlotGetTokenInfo(device->GetSlotId(), &info) != KV_OK ||
            info.u4DevKind != kFingerDeviceKind)
            sensitive = 0;
    }
    if (flags & KV_BTN_ALWAYS_OFF)
        sensitive = 0;
    return sensitive;
}

void CMainToolManagerStd::DoRefreshButtons()
{
    ICryptDevice *device = GetSelectedDevice();
    ICert *cert = GetSelectedCert();
    for (uint32_t i = 0; i < KV_MAIN_BUTTON_COUNT; ++i) {
        if (i >= m_u4BtnCount) {
            SetWidgetShow(pszBtnIds[i], 0);
            continue;
        }
        SetWidgetEnable(pszBtnIds[i], ButtonSensitive(m_blkBtnCfg[i].u4Flags, device, cert) ? 1 : 0);
    }
    SafeRelease(device);
    SafeRelease(cert);
    m_i4RefreshButtons = 0;
}

// ---- Selection ---------------------------------------------------------------------------------

ICryptDevice *CMainToolManagerStd::GetSelectedDevice()
{
    // The task thread gets the device stored at the click, since it must not touch the widgets and
    // the tree's selection may have moved on. On either path the caller receives a reference to
    // release, or null.
    if (t_bTaskThread) {
        std::lock_guard<std::mutex> hold(m_taskLock);
        if (m_pTaskDevice)
            m_pTaskDevice->AddRef();
        return m_pTaskDevice;
    }
    GtkTreeIter row, parent, grand;
    uint32_t kind = 0, id = 0;
    if (!m_deviceTree.GetSelectedIter(&row) || !m_deviceTree.GetIntegerData(&row, CTreeView::COL_KIND, &kind))
        return nullptr;
    // The device's row is the selected row itself, one level up from a certificate, or two levels
    // up from a key or usage row.
    GtkTreeIter *deviceRow = nullptr;
    if (kind == KV_ROW_DEVICE)
        deviceRow = &row;
    else if (kind == KV_ROW_CERT && m_deviceTree.GetParentIter(&row, &parent))
        deviceRow = &parent;
    else if ((kind == KV_ROW_KEY || kind == KV_ROW_USAGE) && m_deviceTree.GetParentIter(&row, &parent) &&
             m_deviceTree.GetParentIter(&parent, &grand))
        deviceRow = &grand;
    if (!deviceRow || !m_deviceTree.GetIntegerData(deviceRow, CTreeView::COL_ID, &id))
        return nullptr;
    ICryptDevice *found = nullptr;
    // A row holds only the object's id, so the device is looked up among the nodes; null means it
    // has left since the row was drawn. The reference is taken before the unlock, after which the
    // node may drop its own.
    Lock(KV_WAIT_INFINITE);
    const BlkDeviceNodeTag *nodes = Nodes();
    for (uint32_t i = 0; nodes && i < KV_NODE_ROOM && !found; ++i)
        if (nodes[i].pDevice && nodes[i].pDevice->GetObjedtId() == id) {
            found = nodes[i].pDevice;
            found->AddRef();
        }
    Unlock();
    return found;
}

IApplication *CMainToolManagerStd::GetSelectedApp()
{
    // QueueRequest calls this on the GUI thread, where the base class chooses the application; the
    // task thread gets the choice stored then.
    if (t_bTaskThread) {
        std::lock_guard<std::mutex> hold(m_taskLock);
        if (m_pTaskApp)
            m_pTaskApp->AddRef();
        return m_pTaskApp;
    }
    return CMainToolManager::GetSelectedApp();
}

ICert *CMainToolManagerStd::GetSelectedCert()
{
    // Works as in GetSelectedDevice: the task thread gets the certificate stored at the click, and
    // the caller must release what it receives.
    if (t_bTaskThread) {
        std::lock_guard<std::mutex> hold(m_taskLock);
        if (m_pTaskCert)
            m_pTaskCert->AddRef();
        return m_pTaskCert;
    }
    GtkTreeIter row, certRow, deviceRow;
    uint32_t kind = 0, certId = 0, deviceId = 0;
    if (!m_deviceTree.GetSelectedIter(&row) || !m_deviceTree.GetIntegerData(&row, CTreeView::COL_KIND, &kind))
        return nullptr;
    // A certificate row stands for itself, and a key or usage row for its parent. A device row
    // gives null.
    if (kind == KV_ROW_CERT)
        certRow = row;
    else if (kind != KV_ROW_KEY && kind != KV_ROW_USAGE)
        return nullptr;
    else if (!m_deviceTree.GetParentIter(&row, &certRow))
        return nullptr;
    // Both ids are needed, because the certificate is searched only among those of the device it
    // stands under.
    if (!m_deviceTree.GetIntegerData(&certRow, CTreeView::COL_ID, &certId) ||
        !m_deviceTree.GetParentIter(&certRow, &deviceRow) ||
        !m_deviceTree.GetIntegerData(&deviceRow, CTreeView::COL_ID, &deviceId))
        return nullptr;
    ICert *found = nullptr;
    Lock(KV_WAIT_INFINITE);
    const BlkDeviceNodeTag *nodes = Nodes();
    for (uint32_t i = 0; nodes && i < KV_NODE_ROOM; ++i) {
        if (!nodes[i].pDevice || nodes[i].pDevice->GetObjedtId() != deviceId)
            continue;
        for (const BlkCertNodeTag &node : nodes[i].blkCerts)
            if (node.pCert && node.pCert->GetObjedtId() == certId) {
                found = node.pCert;
                found->AddRef();
                break;
            }
        // The device was found, so the search ends here even if it no longer holds the
        // certificate.
        break;
    }
    Unlock();
    return found;
}

// Without a device the first row is selected. Returns 0 when the tree is empty or the device has
// no row, and then leaves the selection alone.
int CMainToolManagerStd::SetSelectedDevice(ICryptDevice *device)
{
    GtkTreeIter row;
    if (!m_deviceTree.GetFirstIter(&row))
        return 0;
    if (!device)
        return m_deviceTree.SetSelectedItem(&row);
    // Rows are matched by object id, as they hold no pointers.
    uint32_t want = device->GetObjedtId();
    do {
        uint32_t id = 0;
        if (m_deviceTree.GetIntegerData(&row, CTreeView::COL_ID, &id) && id == want)
            return m_deviceTree.SetSelectedItem(&row);
    } while (m_deviceTree.GetNextIter(&row));
    return 0;
}

void CMainToolManagerStd::SetSelectedCert(ICert *cert)
{
    GtkTreeIter top, row;
    // Without a certificate the selection stays as it is, which DoRefreshDeviceTree relies on to
    // keep the device's row selected.
    if (!cert || !m_deviceTree.GetFirstIter(&top))
        return;
    uint32_t want = cert->GetObjedtId();
    do {
        // In a do-while loop continue goes to the condition, so a token without certificates still
        // leads on to the next top row.
        if (!m_deviceTree.GetChildernIter(&top, &row))
            continue;
        do {
            uint32_t id = 0;
            if (m_deviceTree.GetIntegerData(&row, CTreeView::COL_ID, &id) && id == want) {
                m_deviceTree.SetSelectedItem(&row);
                return;
            }
        } while (m_deviceTree.GetNextIter(&row));
    } while (m_deviceTree.GetNextIter(&top));
}

// ---- The other windows ---------------------------------------------------------------------------

KvResult CMainToolManagerStd::ViewCertificate()
{
    ICert *cert = GetSelectedCert();
    // The button and double-click handlers ignore this result, so without a certificate nothing
    // happens.
    if (!cert)
        return KV_ERR_NO_CERT_SELECTED;
    if (m_pCertInfo) {
        m_pCertInfo->RsetCert(cert);
        m_pCertInfo->DoModal(1);
    }
    // The reference from the selection is held until DoModal has returned.
    cert->Release();
    return KV_OK;
}

KvResult CMainToolManagerStd::ViewSystemAndDeviceInfo()
{
    ICryptDevice *device = GetSelectedDevice();
    if (!device)
        return KV_ERR_TOKEN_ABSENT;
    if (m_pDevStatus) {
        m_pDevStatus->ResetDevice(device);
        m_pDevStatus->DoModal(1);
    }
    device->Release();
    return KV_OK;
}

void CMainToolManagerStd::DoImportCert()
{
    ICryptDevice *device = GetSelectedDevice();
    // Without a device the click has no effect and shows no message.
    if (!device)
        return;
    if (m_pImportCert) {
        m_pImportCert->ResetDevice(device);
        m_pImportCert->DoModal(0);
    }
    device->Release();
}

// ---- Queued actions ------------------------------------------------------------------------------

namespace {

// Every request other than formatting and deleting counts as a PIN request, so a new kind added to
// the enumeration does too unless it is excluded here.
bool IsPinRequest(CMainToolManagerStd::Request request)
{
    return request != CMainToolManagerStd::REQ_FORMAT && request != CMainToolManagerStd::REQ_DELETE_CERT;
}

} // namespace

// The action runs on what is selected at the click: the device, and the
// certificate to delete or, for a PIN of a token with several applications,
// its application. Without them the click is refused with a message, so
// that it is never dropped silently on the task thread.
void CMainToolManagerStd::QueueRequest(Request request)
{
    ICryptDevice *device = GetSelectedDevice();
    ICert *cert = GetSelectedCert();
    IApplication *app = nullptr;
    // Only a PIN action on a device with several applications needs one chosen; otherwise app
    // stays null and is not reported as missing.
    const bool needsApp = device && IsPinRequest(request) && device->IsSupportMultiApp() == 1;
    if (needsApp)
        app = GetSelectedApp();
    // Holds the id of the text to show, with 0 for nothing missing. Deleting is tested first, so a
    // click with neither a certificate nor a device reports the missing certificate.
    uint32_t missing = 0;
    if (request == REQ_DELETE_CERT && !cert)
        missing = kTextNotFound;
    else if (!device)
        missing = kTextNoDevice;
    else if (needsApp && !app)
        missing = kTextNotFound;
    {
        std::lock_guard<std::mutex> hold(m_taskLock);
        // The old record is cleared first, so that LastRequest cannot give the result of an
        // earlier run for this click.
        m_aLastRequests[request] = RequestRecord();
        if (missing) {
            m_aLastRequests[request].outcome = Outcome::Refused;
        } else {
            // The exchange leaves the previous click's references in the local variables. They are
            // released after the lock is gone, so the end of an object never runs under
            // m_taskLock. A refused click keeps the stored selection and releases only what it
            // fetched itself.
            std::swap(device, m_pTaskDevice);
            std::swap(cert, m_pTaskCert);
            std::swap(app, m_pTaskApp);
        }
    }
    SafeRelease(device);
    SafeRelease(cert);
    SafeRelease(app);
    if (missing) {
        ShowRefusal(missing);
        return;
    }
    m_busyBlocker.DoModal(1);
    // Raised last: the task thread may start the action at once, and would otherwise run it on the
    // selection of an earlier click.
    m_ai4Requests[request] = 1;
}

void CMainToolManagerStd::ShowRefusal(uint32_t textId)
{
    char title[kTextRoom] = "", text[kTextRoom] = "";
    if (m_pConfig) {
        m_pConfig->GetString(kTextMessageTitle, title, sizeof(title));
        m_pConfig->GetString(textId, text, sizeof(text));
    }
    // The text goes through "%s", so that a percent sign in the configuration is not read as a
    // format.
    GtkWidget *box =
        gtk_message_dialog_new(GetWindow(), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text);
    gtk_window_set_title(GTK_WINDOW(box), title);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
}

CMainToolManagerStd::RequestRecord CMainToolManagerStd::LastRequest(Request request)
{
    std::lock_guard<std::mutex> hold(m_taskLock);
    // Returns a copy taken under the lock. A value from REQ_COUNT on gives an empty record instead
    // of reading past the array.
    return request < REQ_COUNT ? m_aLastRequests[request] : RequestRecord();
}

KvResult CMainToolManagerStd::RunRequest(Request request)
{
    switch (request) {
    case REQ_VERIFY_USER_PIN:
        return VerifyUserPin();
    case REQ_CHANGE_USER_PIN:
        return ChangeUserPin();
    case REQ_FORMAT:
        return FormatDevice();
    case REQ_DELETE_CERT:
        return DeleteCert();
    case REQ_UNLOCK_USER_PIN:
        return UnlockUserPin();
    case REQ_CHANGE_SO_PIN:
        return ChangeSoPin();
    case REQ_COUNT:
        break;
    }
    return KV_ERR_PARAM;
}

long CMainToolManagerStd::TaskManager(void *window)
{
    CMainToolManagerStd *self = Self(window);
    // Has to be set before the first action, so that the selection getters give the stored objects
    // here. It is local to the thread, so the GUI thread goes on reading the tree.
    t_bTaskThread = true;
    // The stop flag is looked at only between rounds: an action under way is finished, and so are
    // others found raised in the same round.
    while (self->m_i4StopTask != 1) {
        for (int i = 0; i < REQ_COUNT; ++i) {
            if (self->m_ai4Requests[i] != 1)
                continue;
            // The window reports nothing itself: the operations show their outcome.
            const KvResult status = self->RunRequest(Request(i));
            {
                // The result is stored before the flag is cleared, so whoever sees no request
                // pending also finds the outcome in LastRequest.
                std::lock_guard<std::mutex> hold(self->m_taskLock);
                self->m_aLastRequests[i].outcome = Outcome::Ran;
                self->m_aLastRequests[i].status = status;
            }
            self->m_ai4Requests[i] = 0;
        }
        usleep(kTaskPollUs);
    }
    return 0;
}

// A token that did not answer a refresh gets another one about once a
// second: no event may come when it answers again.
long CMainToolManagerStd::RetryRefreshes(void *window)
{
    CMainToolManagerStd *self = Self(window);
    std::unique_lock<std::mutex> hold(self->m_retryLock);
    // The wait gives false when the second has passed, which leads to a retry, and true once the
    // stop flag is set, which ends the loop without another retry.
    while (!self->m_retryWake.wait_for(hold, kRetryRefreshPause, [&] { return self->m_bStopRetry; })) {
        // Released during the retry, so that Shutdown can set the stop flag while a slow token is
        // still being asked. The next wait needs the lock held again.
        hold.unlock();
        if (self->m_pDeviceManager)
            self->m_pDeviceManager->RetryFailedRefreshes();
        hold.lock();
    }
    return 0;
}

void CMainToolManagerStd::OnClickButtonVerifyUserPassword(GtkButton *, gpointer data)
{
    Self(data)->QueueRequest(REQ_VERIFY_USER_PIN);
}

void CMainToolManagerStd::OnClickButtonChangeUserPassword(GtkButton *, gpointer data)
{
    Self(data)->QueueRequest(REQ_CHANGE_USER_PIN);
}

void CMainToolManagerStd::OnClickButtonInitializeUsbKey(GtkButton *, gpointer data)
{
    Self(data)->QueueRequest(REQ_FORMAT);
}

void CMainToolManagerStd::OnClickButtonDeleteCertificate(GtkButton *, gpointer data)
{
    CMainToolManagerStd *self = Self(data);
    // Remembered so that the next rebuild selects this token again. The exchange hands back a
    // device remembered earlier, which is released here.
    ICryptDevice *device = self->GetSelectedDevice();
    std::swap(device, self->m_pDeviceToSelect);
    SafeRelease(device);
    self->QueueRequest(REQ_DELETE_CERT);
}

void CMainToolManagerStd::OnClickButtonUnlockUserPin(GtkButton *, gpointer data)
{
    Self(data)->QueueRequest(REQ_UNLOCK_USER_PIN);
}

void CMainToolManagerStd::OnClickButtonChangeSoPin(GtkButton *, gpointer data)
{
    Self(data)->QueueRequest(REQ_CHANGE_SO_PIN);
}

void CMainToolManagerStd::OnClickButtonViewUSBKeyInfo(GtkButton *, gpointer data)
{
    Self(data)->ViewSystemAndDeviceInfo();
}

void CMainToolManagerStd::OnClickButtonViewCertificate(GtkButton *, gpointer data)
{
    Self(data)->ViewCertificate();
}

void CMainToolManagerStd::OnClickButtonImportCert(GtkButton *, gpointer data) { Self(data)->DoImportCert(); }

void CMainToolManagerStd::OnClickOnlineService(GtkButton *, gpointer data)
{
    OpenOnlineService(Self(data)->GetWindow());
}

void CMainToolManagerStd::OnChangedTreeViewSelcet(GtkTreeSelection *, gpointer data)
{
    // Only raises the flag, because the selection can also change in the middle of
    // DoRefreshDeviceTree, which holds the lock and still has rows to add.
    Self(data)->RefreshButtons();
}

void CMainToolManagerStd::OnDblclkDevTree(GtkTreeView *view, GtkTreePath *, GtkTreeViewColumn *,
                                          gpointer data)
{
    // A device without certificates has no child rows and so is a leaf as well; ViewCertificate
    // then finds no certificate and does nothing.
    if (CTreeView::SelectedRowIsLeaf(view))
        Self(data)->ViewCertificate();
    else
        CTreeView::ExpandOrCollapseSelectedRow(view);
}

void CMainToolManagerStd::OnExpandedRowSingal(GtkTreeView *view, GtkTreeIter *iter, GtkTreePath *, gpointer)
{
    // Serves both opening and closing: the row acted on becomes the selected one.
    if (view && iter)
        gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view), iter);
}

// ---- End -----------------------------------------------------------------------------------------

int CMainToolManagerStd::DoDestroy()
{
    // The threads and event handlers end while the window they work with still exists.
    Shutdown();
    return CWindow::DoDestroy();
}
