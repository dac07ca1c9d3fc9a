// The manager's main window: the logo, the tree of connected tokens with
// their certificates, keys and usages, and a column of ten buttons. The tree
// and the buttons' states are rebuilt on the window's timer when the model
// asks for it; long token operations run on the window's task thread while a
// transparent modal window blocks input.
#pragma once

#include "CertInfoDlg.h"
#include "DevStatusInfoDlg.h"
#include "GtkUiBasic.h"
#include "ImportCert.h"
#include "ManagerTool.h"
#include "kvbase/kv_os.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

// One button of the main window.
struct BlkBtnCfgTag {
    uint32_t u4TextId;
    uint32_t u4Flags;
    char szText[32];
};

#define KV_MAIN_BUTTON_COUNT 10u

// ViewCertificate without a selected certificate.
#define KV_ERR_NO_CERT_SELECTED 0xE060310Au

// Flag bits of a button: what its sensitivity needs.
#define KV_BTN_ALWAYS_OFF 1u
#define KV_BTN_NEEDS_CERT 2u
#define KV_BTN_NEEDS_DEVICE 4u
#define KV_BTN_NEEDS_FINGER_KIND 8u

// Kinds of the device tree's rows (column 3).
#define KV_ROW_DEVICE 1u
#define KV_ROW_CERT 2u
#define KV_ROW_KEY 3u
#define KV_ROW_USAGE 4u

// Widget ids of the buttons, in the order of the button table.
extern const char *const pszBtnIds[KV_MAIN_BUTTON_COUNT];

class CMainToolManagerStd : public CWindow, public korvane::CMainToolManager {
public:
    // The actions run on the task thread, in the order it polls them.
    enum Request {
        REQ_VERIFY_USER_PIN,
        REQ_CHANGE_USER_PIN,
        REQ_FORMAT,
        REQ_DELETE_CERT,
        REQ_UNLOCK_USER_PIN,
        REQ_CHANGE_SO_PIN,
        REQ_COUNT
    };

    // What became of the last click of a queued action: refused at the click
    // (nothing it needs was selected; the user was told) or run on the token
    // with the operation's status.
    enum class Outcome { None, Refused, Ran };
    struct RequestRecord {
        Outcome outcome = Outcome::None;
        KvResult status = KV_OK;
    };

    CMainToolManagerStd(korvane::IConfig *config, int index, GtkWindow *parent);

    int OnInit() override;
    int DoDestroy() override;
    int DoTimer() override;

    korvane::ICert *GetSelectedCert() override;
    korvane::ICryptDevice *GetSelectedDevice() override;
    korvane::IApplication *GetSelectedApp() override;
    int SetSelectedDevice(korvane::ICryptDevice *device);
    void SetSelectedCert(korvane::ICert *cert);
    KvResult RefreshUI() override;
    KvResult RefreshDeviceTree() override;
    KvResult RefreshButtons() override;
    KvResult ViewSystemAndDeviceInfo() override;
    KvResult ViewCertificate();
    void DoImportCert();
    void Activate();
    KvResult Activate(korvane::EnBool active) override;
    KvResult HandleEvent(korvane::EnDeviceEventTag event, korvane::ICryptDevice *device) override;
    virtual KvResult GetBtnCfg(BlkBtnCfgTag *out, uint32_t *inOutCount);

    static long TaskManager(void *window);
    static long RetryRefreshes(void *window);

    static void OnClickButtonVerifyUserPassword(GtkButton *button, gpointer data);
    static void OnClickButtonChangeUserPassword(GtkButton *button, gpointer data);
    static void OnClickButtonViewUSBKeyInfo(GtkButton *button, gpointer data);
    static void OnClickOnlineService(GtkButton *button, gpointer data);
    static void OnClickButtonViewCertificate(GtkButton *button, gpointer data);
    static void OnClickButtonInitializeUsbKey(GtkButton *button, gpointer data);
    static void OnClickButtonDeleteCertificate(GtkButton *button, gpointer data);
    static void OnClickButtonUnlockUserPin(GtkButton *button, gpointer data);
    static void OnClickButtonChangeSoPin(GtkButton *button, gpointer data);
    static void OnClickButtonImportCert(GtkButton *button, gpointer data);
    static void OnChangedTreeViewSelcet(GtkTreeSelection *selection, gpointer data);
    static void OnDblclkDevTree(GtkTreeView *view, GtkTreePath *path, GtkTreeViewColumn *column,
                                gpointer data);
    static void OnExpandedRowSingal(GtkTreeView *view, GtkTreeIter *iter, GtkTreePath *path, gpointer data);

    // The token library the window's device manager loads; the product's
    // path unless the program's start-up names another.
    static void SetTokenLibraryPath(const char *path);

    // Set by another thread to bring the window to the front.
    static std::atomic<int> m_bIsActivate;

    // What the window holds (for the program's own use and its tests).
    CTreeView &DeviceTree() { return m_deviceTree; }
    CWindow &BusyBlocker() { return m_busyBlocker; }
    CertInfoDlg *CertWindow() { return m_pCertInfo; }
    CDevStatusInfoDlg *StatusWindow() { return m_pDevStatus; }
    CImportCert *ImportWindow() { return m_pImportCert; }
    korvane::IDeviceManager *DeviceManager() { return m_pDeviceManager; }
    bool TaskThreadRunning() const { return m_hTaskThread != nullptr; }
    bool RetryThreadRunning() const { return m_hRetryThread != nullptr; }
    bool RequestPending() const;
    RequestRecord LastRequest(Request request);

protected:
    ~CMainToolManagerStd() override;

private:
    void QueueRequest(Request request);
    KvResult RunRequest(Request request);
    void ShowRefusal(uint32_t textId);
    void DoRefreshDeviceTree();
    void DoRefreshButtons();
    void AddCertRows(GtkTreeIter *deviceRow, const korvane::BlkCertNodeTag &node);
    int ButtonSensitive(uint32_t flags, korvane::ICryptDevice *device, korvane::ICert *cert);
    // Ends the task and retry threads and device monitoring and drops the
    // handlers; safe to call more than once.
    void Shutdown();

    std::atomic<int32_t> m_ai4Requests[REQ_COUNT];
    std::atomic<int32_t> m_i4StopTask{0};
    CertInfoDlg *m_pCertInfo = nullptr;
    CDevStatusInfoDlg *m_pDevStatus = nullptr;
    CImportCert *m_pImportCert = nullptr;
    CTreeView m_deviceTree;
    uint32_t m_u4BtnCount = 0;
    BlkBtnCfgTag m_blkBtnCfg[KV_MAIN_BUTTON_COUNT];
    std::atomic<int32_t> m_i4RefreshButtons{1};
    std::atomic<int32_t> m_i4RefreshTree{1};
    korvane::IDeviceManager *m_pDeviceManager = nullptr;
    CWindow m_busyBlocker;
    BlkThreadTag *m_hTaskThread = nullptr;
    // The thread that refreshes again the tokens whose refresh failed: a
    // token that does not answer keeps it waiting for many seconds, which
    // must delay no action on another token.
    BlkThreadTag *m_hRetryThread = nullptr;
    std::mutex m_retryLock;
    std::condition_variable m_retryWake;
    bool m_bStopRetry = false; // under m_retryLock
    korvane::ICryptDevice *m_pDeviceToSelect = nullptr;
    // What the queued action works on: the selection at the click, taken on
    // the GUI thread, since the task thread may not touch the widgets.
    korvane::ICryptDevice *m_pTaskDevice = nullptr;
    korvane::ICert *m_pTaskCert = nullptr;
    korvane::IApplication *m_pTaskApp = nullptr;
    RequestRecord m_aLastRequests[REQ_COUNT];
    std::mutex m_taskLock;
    korvane::IConfig *m_pConfig;
    bool m_bMonitoring = false;
};

// Makes the main window for the factory (the first GetSingletonMainToolManager).
korvane::IMainToolManager *KvMakeMainToolManagerStd(korvane::IConfig *config);
