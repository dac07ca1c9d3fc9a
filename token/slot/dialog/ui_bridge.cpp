// The plain entry points over the process-wide dialog proxy, so that the
// request builders never see classes.
#include "kvslotdialog.h"
#include "transport/devslot.h"
#include "ui_client.h"
#include "ui_dialog_internal.h"

#include <unistd.h>

#include <new>

namespace {

CUIProxy *g_proxy = nullptr;
uint32_t g_uiOff = 0;
// The process that made the proxy. A child after fork drops its parent's
// proxy unstopped and unfreed: its channels and threads are the parent's.
// It stays referenced here (the store is kept), never used.
pid_t g_proxyPid = 0;
CUIProxy *volatile g_parentProxy = nullptr;

// The dialog service of this product for this user: the server's channels
// are owner-only, so each user needs a service of their own.
constexpr size_t kServiceNameSize = 64;

int LibraryEndingCheck() { return DevSlotLibraryEnding() ? 1 : 0; }

} // namespace

bool UiDialogsOff() { return g_uiOff == UI_MODE_OFF; }

bool UiLibraryEnding() { return DevSlotLibraryEnding(); }

uint32_t UiBridgeStart(uint32_t mode, uint32_t productCode, const void *parameter)
{
    // The waits on the dialog server's channels end with the library.
    KvCommSetEndCheck(LibraryEndingCheck);
    g_uiOff = mode;
    return mode == UI_MODE_BRIDGE ? UiBridgeInit(productCode, parameter) : 1;
}

uint32_t UiBridgeStop(void) { return g_uiOff == UI_MODE_OFF ? 1 : UiBridgeFinal(); }

uint32_t UiBridgeInit(uint32_t productCode, const void *parameter)
{
    char name[kServiceNameSize];
    KvStrPrintf(name, sizeof name, "%X_%u", productCode, static_cast<unsigned>(getuid()));
    if (g_proxy && g_proxyPid != getpid()) {
        g_parentProxy = g_proxy;
        g_proxy = nullptr;
    }
    if (!g_proxy) {
        g_proxy = new (std::nothrow) CUIProxy();
        g_proxyPid = getpid();
    }
    if (g_proxy)
        g_proxy->Select(3, name, parameter);
    return 1;
}

uint32_t UiBridgeFinal(void)
{
    if (!g_proxy || g_proxyPid != getpid())
        return 1;
    g_proxy->Stop();
    delete g_proxy;
    g_proxy = nullptr;
    return 1;
}

uint32_t UiOpen(tagBlkUiParam *record)
{
    if (!record)
        return 0;
    if (!g_proxy)
        return 1;
    return g_proxy->Open(record) ? 1 : 0;
}

uint32_t UiRequest(tagBlkUiParam *record)
{
    if (!record || !g_proxy)
        return 0;
    bool ok = record->async == 1 ? g_proxy->RequestOpened(record) : g_proxy->Request(record);
    return ok ? 1 : 0;
}

uint32_t UiRunCallback(tagBlkUiParam *record, PFN_UiCallback fn, void *userData, uint32_t *out)
{
    if (!record || !fn || !out)
        return KV_ERR_UI_PARAM;
    *out = fn(userData);
    return 0;
}

uint32_t UiQueryStatus(tagBlkUiParam *record, uint32_t timeoutMs)
{
    return record && g_proxy && g_proxy->QueryStatus(record, timeoutMs) ? 1 : 0;
}

uint32_t UiUpdate(tagBlkUiParam *record) { return record && g_proxy && g_proxy->Update(record) ? 1 : 0; }

uint32_t UiTerminate(tagBlkUiParam *record)
{
    return record && g_proxy && g_proxy->Terminate(record) ? 1 : 0;
}
