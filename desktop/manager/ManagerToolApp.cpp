/*
 * Runs the manager as a single instance per user and IPC folder. KvManagerToolMain sets up the
 * factory and looks for a named event: if another instance holds it, that one is signalled and
 * this process ends; otherwise the process creates its own events, and Run shows the window in the
 * GTK loop. Beside it, a worker thread waits for the activation event and from time to time starts
 * the WebSocket service if it is missing. The configuration must be loaded first, since the event
 * names are built from it.
 */
#include "ManagerToolApp.h"

#include "ChildProcess.h"
#include "ManagerFactory.h"
#include "ManagerUiStd.h"
#include "kvbase/kv_file.h"
#include "kvbase/kv_string.h"

#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

using namespace korvane;

namespace {

constexpr uint32_t CFG_ID_PRODUCT_CODE = 0x04000E;
constexpr uint32_t kNameRoom = 128;
// A name with the IPC folder's identity after it.
constexpr uint32_t kEventNameRoom = kNameRoom + 40;
constexpr uint32_t kPathRoom = 4096;
constexpr uint32_t kWaitMs = 200;
// 300 waits of 200 ms put about a minute between two checks of the service.
constexpr uint32_t kWaitsPerProbe = 300;
constexpr int WS_SERVICE_PORT = 8672;
const char *const kServiceProgram = "KvTOLVENWebSocket";

// The login name of the user running the program; 0 without a password entry.
int LoginName(char *name, size_t size)
{
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) != 0 || !found || !found->pw_name)
        return 0;
    return KvStrPrintf(name, size, "%s", found->pw_name) >= 0 ? 1 : 0;
}

// Starts the WebSocket service from the program's directory when its
// single-instance mutex is missing.
void KeepWSServerAlive()
{
    char probe[kPathRoom];
    KvStrPrintf(probe, sizeof(probe), "%sWebSocket%d", "Tolven", WS_SERVICE_PORT);
    BlkMutexTag *mutex = nullptr;
    if (KvMutexOpen(probe, &mutex) == KV_OK && mutex) {
        KvMutexDestroy(mutex);
        return;
    }
    char path[kPathRoom];
    // g_szExePath already ends in a slash, so the path gets two in a row, which Linux reads as
    // one. It has to be filled before Run starts the thread that comes here.
    KvStrPrintf(path, sizeof(path), "%s/%s", g_szExePath, kServiceProgram);
    if (!KvFileIsExistA(path))
        return;
    char name[] = "KvTOLVENWebSocket", sync[] = "--sync";
    char *argv[] = {name, sync, nullptr};
    KvStartDetached(path, argv);
}

} // namespace

// Gives the program's directory with its closing slash, so /opt/tool/app becomes /opt/tool/.
// readlink writes no terminator, hence the byte kept back. A result that fills the space may have
// been cut and is refused: with size 16, 14 characters pass and 15 fail.
int GetExePath(char *buffer, int size)
{
    if (!buffer || size < 2)
        return -1;
    ssize_t n = readlink("/proc/self/exe", buffer, size_t(size - 1));
    if (n < 0 || n >= size - 1)
        return -1;
    buffer[n] = '\0';
    if (char *slash = strrchr(buffer, '/'))
        slash[1] = '\0';
    return 0;
}

CManagerToolApp::CManagerToolApp() {}

CManagerToolApp::~CManagerToolApp()
{
    Release();
    SafeRelease(m_pConfig);
}

// Returns 1 even without a configuration; EventName then fails, so SetInstanceExisted returns 0
// and the program ends without a window.
EnBool CManagerToolApp::LoadMgrCfgFile()
{
    int32_t osLanguage = 0;
    KvOsGetLanguage(&osLanguage);
    m_pConfig = IManagerFactory::GetInstance()->CreateConfig(uint32_t(osLanguage));
    if (m_pConfig) {
        uint32_t language = uint32_t(osLanguage);
        m_pConfig->GetProductLanguage(&language);
        m_pConfig->SetLanguage(language);
    }
    return 1;
}

// Product 0x12 and login name user give 0x00000012_Session_user_Man, with _Event after it for the
// activation event, before the IPC folder's identity is added.
int CManagerToolApp::EventName(bool activation, char *name, uint32_t size)
{
    char login[256], base[kNameRoom];
    if (!m_pConfig || !LoginName(login, sizeof(login)))
        return 0;
    uint32_t product = m_pConfig->GetU4(CFG_ID_PRODUCT_CODE, uint32_t(0));
    // Bounded: a long login name is cut, never overrun.
    KvStrPrintf(base, sizeof(base), "0x%08x_Session_%s", product, login);
    KvStrCat(base, sizeof(base), "_Man");
    if (activation)
        KvStrCat(base, sizeof(base), "_Event");
    // The IPC folder's: a manager of another folder (a sandbox sharing
    // System V IPC) is another instance.
    return KvIpcFolderEventName(base, name, size) == KV_OK ? 1 : 0;
}

// existed is written on a hit alone, so the caller has to start it at 0. The return value tells
// whether the name could be built.
EnBool CManagerToolApp::IsInstanceExisted(EnBool &existed)
{
    char name[kEventNameRoom];
    if (!EventName(false, name, sizeof(name)))
        return 0;
    BlkEventTag *other = nullptr;
    if (KvEventOpen(name, &other) == KV_OK && other) {
        existed = 1;
        KvEventClose(other);
    }
    return 1;
}

// The instance event stays open while the program runs, as its existence is what IsInstanceExisted
// looks for. It is required; a missing activation event is tolerated, and WaitActiveEvent then
// sleeps instead.
EnBool CManagerToolApp::SetInstanceExisted(EnBool)
{
    char name[kEventNameRoom], activation[kEventNameRoom];
    if (!EventName(false, name, sizeof(name)) || !EventName(true, activation, sizeof(activation)))
        return 0;
    BlkEventTag *instance = nullptr;
    KvEventCreate(name, &instance);
    KvEventCreate(activation, &m_hActivateEvent);
    if (!instance)
        return 0;
    m_hInstanceEvent = instance;
    return 1;
}

EnBool CManagerToolApp::ActivateExistedInstance()
{
    char name[kEventNameRoom];
    if (!EventName(true, name, sizeof(name)))
        return 0;
    BlkEventTag *event = nullptr;
    if (KvEventOpen(name, &event) != KV_OK || !event)
        return 0;
    KvEventSet(event);
    KvEventClose(event);
    return 1;
}

EnBool CManagerToolApp::Run()
{
    IManagerFactory *factory = IManagerFactory::GetInstance();
    IMainToolManager *manager = factory ? factory->GetSingletonMainToolManager(m_pConfig) : nullptr;
    CWindow *window = dynamic_cast<CWindow *>(manager);
    EnBool result = 0;
    if (window) {
        m_u4Stop = 0;
        BlkThreadTag *thread = nullptr;
        KvThreadBegin(WaitActiveEventThreadEntry, this, &thread);
        if (window->DoModal(0)) {
            gtk_main();
            result = 1;
        }
        // The thread holds a reference to the window: it ends (within one
        // wait) before the window can go, so the window is never torn down
        // off the GUI thread.
        m_u4Stop = 1;
        if (thread)
            KvThreadEnd(thread);
    }
    SafeRelease(manager);
    SafeRelease(m_pConfig);
    return result;
}

long CManagerToolApp::WaitActiveEventThreadEntry(void *app)
{
    static_cast<CManagerToolApp *>(app)->WaitActiveEvent();
    return 0;
}

void CManagerToolApp::WaitActiveEvent()
{
    IMainToolManager *manager = IManagerFactory::GetInstance()->GetSingletonMainToolManager(nullptr);
    // Starting at the limit makes the first pass check the service, after one wait, instead of a
    // minute later.
    uint32_t counter = kWaitsPerProbe;
    for (;;) {
        if (m_u4Stop) {
            SafeRelease(manager);
            return;
        }
        // Without an activation event the loop keeps its rhythm by sleeping.
        KvResult waited = KV_ERR_TIMEOUT;
        if (m_hActivateEvent)
            waited = KvEventWait(m_hActivateEvent, kWaitMs);
        else
            usleep(kWaitMs * 1000);
        ++counter;
        if (waited == KV_OK) {
            // Reset before Activate, so a request that arrives meanwhile is caught by the next
            // wait.
            KvEventReset(m_hActivateEvent);
            if (manager)
                manager->Activate(1);
        }
        if (counter >= kWaitsPerProbe) {
            KeepWSServerAlive();
            counter = 0;
        }
    }
}

// Clears each handle after closing it, because KvManagerToolMain calls this and the destructor
// then calls it again.
void CManagerToolApp::Release()
{
    if (m_hInstanceEvent) {
        KvEventClose(m_hInstanceEvent);
        m_hInstanceEvent = nullptr;
    }
    if (m_hActivateEvent) {
        KvEventClose(m_hActivateEvent);
        m_hActivateEvent = nullptr;
    }
}

int KvManagerToolMain(int argc, char **argv, const char *tokenLibrary)
{
    // Both settings have to be in place before Run asks the factory for the manager.
    CManagerFactory::SetMainToolManagerMaker(KvMakeMainToolManagerStd);
    CMainToolManagerStd::SetTokenLibraryPath(tokenLibrary);
    if (KvCommonLibInit() == KV_OK) {
        // The inner scope destroys app before KvCommonLibRelease runs.
        CManagerToolApp app;
        EnBool existed = 0;
        app.LoadMgrCfgFile();
        app.IsInstanceExisted(existed);
        if (existed == 1) {
            app.ActivateExistedInstance();
        } else if (app.SetInstanceExisted(1)) {
            gtk_init(&argc, &argv);
            memset(g_szExePath, 0, sizeof(g_szExePath));
            if (GetExePath(g_szExePath, sizeof(g_szExePath)) == 0)
                app.Run();
        }
        app.Release();
    }
    KvCommonLibRelease();
    return 0;
}
