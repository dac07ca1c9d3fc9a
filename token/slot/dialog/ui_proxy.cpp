// The proxy that selects one dialog bridge, and the inter-process bridge that
// forwards to the management client once it reached or started the server.
#include "ui_client.h"

#include <new>

// Rebuilds the client on each call with a name. The old one is deleted before the allocation, so a
// failed allocation leaves m_client null. When both connecting and launching fail, the new client
// stays allocated with m_connected false.
bool CUIInterProcess::Init(const char *name, const void *parameter)
{
    m_connected = false;
    if (!name)
        return false;
    KvStrCopy(m_serviceName, sizeof m_serviceName, name);
    DeleteClient();
    m_client = new (std::nothrow) CUIManagementClient();
    if (!m_client)
        return false;
    m_client->Setup(name, parameter);
    // The short circuit matters: a server is launched only after ConnectMain has failed.
    if (m_client->ConnectMain() || m_client->LaunchServer()) {
        m_connected = true;
        return true;
    }
    return false;
}

void CUIInterProcess::DeleteClient()
{
    delete m_client;
    m_client = nullptr;
    m_connected = false;
}

bool CUIInterProcess::Request(tagBlkUiParam *record) { return Ready() && m_client->Request(record); }
bool CUIInterProcess::Open(tagBlkUiParam *record) { return Ready() && m_client->Open(record); }
bool CUIInterProcess::RequestOpened(tagBlkUiParam *record)
{
    return Ready() && m_client->RequestOpened(record);
}
bool CUIInterProcess::Update(tagBlkUiParam *record) { return Ready() && m_client->Update(record); }
bool CUIInterProcess::Terminate(tagBlkUiParam *record) { return Ready() && m_client->Terminate(record); }

// Forwarded whatever the connected flag: the client tests its own readiness.
bool CUIInterProcess::QueryStatus(tagBlkUiParam *record, uint32_t timeoutMs)
{
    return m_client != nullptr && m_client->QueryStatus(record, timeoutMs);
}

// Modes 1 and 2 pick a member bridge and ignore name and parameter. Any other value, 0 included,
// takes the inter-process bridge and needs a name.
bool CUIProxy::Select(uint32_t mode, const char *name, const void *parameter)
{
    m_mode = mode;
    if (mode == 1) {
        m_selected = &m_inner;
        return true;
    }
    if (mode == 2) {
        m_selected = &m_outer;
        return true;
    }
    if (!name)
        return false;
    bool ok = m_interProcess.Init(name, parameter);
    // Selected even when Init failed, so QueryStatus can still reach the client, while the caller
    // learns of the failure from the result.
    m_selected = &m_interProcess;
    return ok;
}

// In modes 1 and 2 the member bridge stays selected and calls still reach it. Otherwise the client
// is deleted and the selection cleared, so each forwarding call returns false until a later Select
// picks a bridge.
void CUIProxy::Stop()
{
    if (m_mode == 1) {
        m_selected = &m_inner;
        return;
    }
    if (m_mode == 2) {
        m_selected = &m_outer;
        return;
    }
    m_interProcess.DeleteClient();
    m_selected = nullptr;
}

bool CUIProxy::Request(tagBlkUiParam *record)
{
    // Mode 0 blocks Request and Terminate only: after Select(0, name, parameter) this returns
    // false without reaching the bridge, while Open or Update is still forwarded.
    return m_mode != 0 && m_selected && m_selected->Request(record);
}
bool CUIProxy::Open(tagBlkUiParam *record) { return m_selected && m_selected->Open(record); }
bool CUIProxy::RequestOpened(tagBlkUiParam *record)
{
    return m_selected && m_selected->RequestOpened(record);
}
bool CUIProxy::Update(tagBlkUiParam *record) { return m_selected && m_selected->Update(record); }
bool CUIProxy::Terminate(tagBlkUiParam *record)
{
    return m_mode != 0 && m_selected && m_selected->Terminate(record);
}

bool CUIProxy::QueryStatus(tagBlkUiParam *record, uint32_t timeoutMs)
{
    return m_selected && m_selected->QueryStatus(record, timeoutMs);
}
