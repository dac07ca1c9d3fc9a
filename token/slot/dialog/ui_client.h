// The dialog client's classes: the interface of one dialog bridge, its three
// implementations, the proxy that selects one, and the inter-process client
// that talks to the dialog server over shared-memory channels.
#pragma once

#include "kvdialog_folder.h"
#include "kvdialog_protocol.h"

#include <sys/types.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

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
// m_launchMutex; m_mapMutex and m_dialogMutex are taken alone. An exchange
// waits for the server's answer under none of them. The client never calls
// back into the Slot layer, so in the library's order (kvslot.h) they all
// come last.
class CUIManagementClient {
public:
    CUIManagementClient();
    ~CUIManagementClient();
    CUIManagementClient(const CUIManagementClient &) = delete;
    CUIManagementClient &operator=(const CUIManagementClient &) = delete;

    bool Setup(const char *name, const void *parameter);
    bool ConnectMain();
    // Waits for a server of the folder to answer on the main channel while
    // one runs or is starting, up to a bound; when none does, it starts one,
    // once per wait.
    bool WaitForServer();
    // A server of the folder runs or is starting, or this call started one.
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
    // What a look at the folder found.
    enum class ServerLook {
        kNone,    // no server runs or starts, and this look started none
        kComing,  // a server runs (it may keep silent a while) or a start is pending
        kStarted, // this look started one
    };
    // A server this process started, until it is reaped: its process id and
    // start stamp, so that an id the host reaped and gave to a child of its
    // own is never waited for.
    struct StartedServer {
        pid_t pid;
        uint32_t stamp;
    };
    // An asynchronous dialog as it was started on its session key, sent
    // once more to the server that replaces one that died while it showed.
    struct StartedDialog {
        tagBlkUiParam start;
        bool resent;
    };

    void *MainChannel();
    void *SessionChannel(uint32_t key);
    bool HasSession(uint32_t key) { return SessionChannel(key) != nullptr; }
    // Removes the key's entry when it still holds the channel, and disconnects it.
    void RemoveSession(uint32_t key, void *channel);
    // Under the folder's launch turn: whether a server runs or is coming,
    // else, when mayStart, starts one.
    ServerLook LookForServer(bool mayStart);
    // Under m_launchMutex.
    bool StartServer(BlkShareMemTag *launchBlock);
    void ReapEndedServers();
    bool LaunchedServerAlive();
    // Under m_launchMutex: this process's start has not been reached yet and
    // is pending (its process runs, started less than the claim time ago).
    bool OwnStartPending();
    // One exchange of a request record, answered with a status.
    bool SendOnce(tagBlkUiParam *record, bool *serverGone);
    // SendOnce, and once more on a new server when the server died with it.
    bool Send(tagBlkUiParam *record);
    void RememberDialog(const tagBlkUiParam &start);
    void ForgetDialog(uint32_t key);
    // Starts the key's asynchronous dialog once more, on the server that
    // replaces the one that died with it; false when it was sent again before.
    bool ResendDialog(uint32_t key);
    pid_t EndedServer();
    // The launch turn's block, opened on first use; NULL when it cannot be had.
    BlkShareMemTag *LaunchBlock();
    // A server answered: a start marked as pending is no longer waited for.
    void ClearLaunchMark();
    // A channel's server answers its heartbeat probe. The server this process
    // started, once it has ended and no other claims the folder, is gone at
    // once, without the probe waiting out the heartbeat silence.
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
    // Guards the started servers, the launched server's pid and end.
    std::mutex m_launchMutex;
    std::vector<StartedServer> m_started;
    pid_t m_launchedPid = 0;
    uint64_t m_launchedMs = 0;
    bool m_launchedEnded = false;
    // A server answered since this process last started one.
    bool m_launchedAnswered = false;
    // The last server this process started and saw end.
    pid_t m_endedPid = 0;
    std::mutex m_dialogMutex;
    std::map<uint32_t, StartedDialog> m_dialogs;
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
// Takes the block's lock, waiting up to boundMs; false at once when the
// library ends.
bool UiTakeLaunchTurn(BlkShareMemTag *block, uint32_t boundMs);
// Under the turn: a server was started less than pendingMs ago, has not
// claimed the folder, and it is neither endedPid (a server the caller
// started and saw end) nor known to have ended otherwise.
bool UiLaunchPending(BlkShareMemTag *block, uint32_t pendingMs, pid_t endedPid);
// Under the turn: marks the start of server (of that start stamp) as pending.
void UiMarkLaunch(BlkShareMemTag *block, pid_t server, uint32_t stamp);
// Starts the program detached from the caller; its pid, or -1.
pid_t UiSpawnServer(const char *path, const char *name);
