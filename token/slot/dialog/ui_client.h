// The dialog client's classes: the interface of one dialog bridge, its three
// implementations, the proxy that selects one, and the inter-process client
// that talks to the dialog server over shared-memory channels.
#pragma once

#include "kvdialog_protocol.h"

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>

class IUI {
public:
    virtual bool Request(tagBlkUiParam *record) = 0;
    virtual bool Open(tagBlkUiParam *record) = 0;
    virtual bool RequestOpened(tagBlkUiParam *record) = 0;
    virtual bool QueryStatus(tagBlkUiParam *record, uint32_t timeoutMs) = 0;
    virtual bool Update(tagBlkUiParam *record) = 0;
    virtual bool Terminate(tagBlkUiParam *record) = 0;
    virtual ~IUI() = default;
};

// Modes 1 and 2 draw nothing in this product: every operation fails.
class CUIInnerDll : public IUI {
public:
    bool Request(tagBlkUiParam *) override { return false; }
    bool Open(tagBlkUiParam *) override { return false; }
    bool RequestOpened(tagBlkUiParam *) override { return false; }
    bool QueryStatus(tagBlkUiParam *, uint32_t) override { return false; }
    bool Update(tagBlkUiParam *) override { return false; }
    bool Terminate(tagBlkUiParam *) override { return false; }
};

class CUIOuterDll : public CUIInnerDll {};

// The client's locks, in their order: m_turnMutex, the launch turn of the
// IPC folder (waited for within a bound), m_mainMutex (under it channel
// connects wait within their bounds and the launch turn is only tried),
// m_launchMutex; m_mapMutex is taken alone. An exchange waits for the
// server's answer under none of them. The client never calls back into the
// Slot layer, so in the library's order (kvslot.h) they all come last.
class CUIManagementClient {
public:
    CUIManagementClient();
    ~CUIManagementClient();
    CUIManagementClient(const CUIManagementClient &) = delete;
    CUIManagementClient &operator=(const CUIManagementClient &) = delete;

    bool Setup(const char *name, const void *parameter);
    bool ConnectMain();
    // Waits for a server to answer on the main channel, starting one once
    // no start of the folder is pending.
    bool WaitForServer();
    bool LaunchServer();
    // *mainGone (when given) is set when the main channel was found gone.
    bool OpenSession(uint32_t key, bool *mainGone = nullptr);
    bool DropDeadSession(uint32_t key);
    bool EnsureSession(uint32_t key);
    // *serverGone (when given) is set when no server was left to answer.
    bool Exchange(uint32_t key, tagBlkUiParam *record, bool *serverGone = nullptr);

    bool Request(tagBlkUiParam *record);
    bool RequestOpened(tagBlkUiParam *record);
    bool Open(tagBlkUiParam *record);
    bool QueryStatus(tagBlkUiParam *record, uint32_t timeoutMs);
    bool Update(tagBlkUiParam *record);
    bool Terminate(tagBlkUiParam *record);

private:
    void *MainChannel();
    void *SessionChannel(uint32_t key);
    bool HasSession(uint32_t key) { return SessionChannel(key) != nullptr; }
    // Removes the key's entry when it still holds the channel, and disconnects it.
    void RemoveSession(uint32_t key, void *channel);
    bool LaunchedServerAlive();
    // Under m_launchMutex: this process's start has answered nobody yet and
    // is pending (its process runs, started less than the pending time ago).
    bool OwnStartPending();
    // A start of the folder is pending, or a process decides on one now.
    bool StartPending();
    // EnsureSession; a server's channel that exists may keep silent for
    // serverWaitMs before this process starts another.
    bool EnsureSessionWithin(uint32_t key, uint32_t serverWaitMs);
    // LaunchServer, judging an existing channel silent after connectWaitMs;
    // *spawned when it started a server process.
    bool LaunchServerWithin(uint32_t connectWaitMs, bool *spawned);
    // One exchange of a request record, answered with a status.
    bool SendOnce(tagBlkUiParam *record, bool *serverGone);
    // SendOnce, and once more on a new server when the server died with it.
    bool Send(tagBlkUiParam *record);
    // The server this process started has ended, and none answered since.
    bool LaunchedServerEnded();
    pid_t EndedServer();
    // ConnectMain with a wait of its own for the heartbeat.
    bool ConnectMainWithin(uint32_t waitMs);
    // The launch turn's block, opened on first use; NULL when it cannot be had.
    BlkShareMemTag *LaunchBlock();
    // A server answered: a start marked as pending is no longer waited for.
    void ClearLaunchMark();
    // A channel's server answers its heartbeat probe. A server this process
    // started and that has ended is gone at once, without the probe waiting
    // out the heartbeat silence.
    bool ChannelAlive(void *channel);
    // Disconnects the main channel when it is still the given one.
    void DropMain(void *channel);

    char m_mainName[UI_SESSION_NAME_SIZE];
    char m_serverPath[260];
    std::map<uint32_t, void *> m_sessions;
    BlkMutexTag *m_mapMutex = nullptr;
    bool m_ready = false;
    void *m_mainChannel = nullptr;
    // Guards the main channel handle, which ConnectMain replaces.
    std::mutex m_mainMutex;
    // One launch decision of this process at a time, so concurrent first
    // requests start one server; the launch turn does it between processes.
    std::mutex m_turnMutex;
    std::atomic<BlkShareMemTag *> m_launchBlock{nullptr};
    // Guards the launched server's pid and end.
    std::mutex m_launchMutex;
    pid_t m_launchedPid = 0;
    uint64_t m_launchedMs = 0;
    bool m_launchedEnded = false;
    // A server answered since this process last started one.
    bool m_launchedAnswered = false;
    // The last server this process started and saw end.
    pid_t m_endedPid = 0;
};

class CUIInterProcess : public IUI {
public:
    ~CUIInterProcess() override { DeleteClient(); }
    bool Init(const char *name, const void *parameter);
    void DeleteClient();

    bool Request(tagBlkUiParam *record) override;
    bool Open(tagBlkUiParam *record) override;
    bool RequestOpened(tagBlkUiParam *record) override;
    bool QueryStatus(tagBlkUiParam *record, uint32_t timeoutMs) override;
    bool Update(tagBlkUiParam *record) override;
    bool Terminate(tagBlkUiParam *record) override;

private:
    bool Ready() const { return m_connected && m_client != nullptr; }

    CUIManagementClient *m_client = nullptr;
    bool m_connected = false;
    char m_serviceName[UI_SESSION_NAME_SIZE] = {};
};

class CUIProxy : public IUI {
public:
    bool Select(uint32_t mode, const char *name, const void *parameter);
    void Stop();

    bool Request(tagBlkUiParam *record) override;
    bool Open(tagBlkUiParam *record) override;
    bool RequestOpened(tagBlkUiParam *record) override;
    bool QueryStatus(tagBlkUiParam *record, uint32_t timeoutMs) override;
    bool Update(tagBlkUiParam *record) override;
    bool Terminate(tagBlkUiParam *record) override;

private:
    uint32_t m_mode = 0;
    IUI *m_selected = nullptr;
    CUIInnerDll m_inner;
    CUIOuterDll m_outer;
    CUIInterProcess m_interProcess;
};

// Launching the dialog server (ui_server_launch.cpp).
// The launch turn of this IPC folder: an owner-only block named after the
// main session, NULL when it cannot be had.
BlkShareMemTag *UiOpenLaunchBlock(const char *mainName);
// Takes the block's lock, waiting up to boundMs; false at once when the
// library ends.
bool UiTakeLaunchTurn(BlkShareMemTag *block, uint32_t boundMs);
// Under the turn: a server was started less than pendingMs ago, no client has
// reached a server since, and it is neither endedPid (a server the caller
// started and saw end) nor known to have ended otherwise.
bool UiLaunchPending(BlkShareMemTag *block, uint32_t pendingMs, pid_t endedPid);
// Under the turn: marks the start of server as pending; 0 clears the mark.
void UiMarkLaunch(BlkShareMemTag *block, pid_t server);
// Starts the program detached from the caller; its pid, or -1.
pid_t UiSpawnServer(const char *path, const char *name);
