// The program managertool: starts the base library and the configuration,
// lets one manager run per login name (a second start only brings the first
// one's window to the front and ends), runs the main window until it is
// closed, and meanwhile keeps the local WebSocket service running.
#pragma once

#include "ManagerInterfaces.h"
#include "kvbase/kv_ipc.h"
#include "kvbase/kv_os.h"

#include <atomic>

class CManagerToolApp {
public:
    CManagerToolApp();
    ~CManagerToolApp();

    korvane::EnBool LoadMgrCfgFile();
    korvane::EnBool IsInstanceExisted(korvane::EnBool &existed);
    korvane::EnBool SetInstanceExisted(korvane::EnBool unused);
    korvane::EnBool ActivateExistedInstance();
    korvane::EnBool Run();
    void Release();

    static long WaitActiveEventThreadEntry(void *app);
    void WaitActiveEvent();

private:
    // Builds the instance event's name ("_Man") or the activation event's
    // ("_Man_Event") from the product code, the login name and the IPC
    // folder's identity; 0 without a login name or a usable folder.
    int EventName(bool activation, char *name, uint32_t size);

    korvane::IConfig *m_pConfig = nullptr;
    BlkEventTag *m_hInstanceEvent = nullptr;
    BlkEventTag *m_hActivateEvent = nullptr;
    std::atomic<uint32_t> m_u4Stop{0};
};

// The directory of the running program, ending in "/"; 0, or -1 when it
// cannot be read or does not fit.
int GetExePath(char *buffer, int size);

// The program's start and end, with the token library the main window loads.
// Always 0.
int KvManagerToolMain(int argc, char **argv, const char *tokenLibrary);
