// The main session of the dialog server: a channel whose name the client
// chose, on which every client asks for a session channel of its own; one
// thread serves each session, and a keep-alive thread finds the main channel
// dead and has the serve loop rebuild it.
#include "kvdialogserver.h"

#include "kvdialog_folder.h"

#include <string.h>

#include <chrono>

namespace {

constexpr uint32_t kUuidRoom = 40;

} // namespace

MainServer::MainServer(const BlkUiKindTableTag &kinds, uint32_t keepAliveMs)
    : m_kinds(kinds), m_keepAliveMs(keepAliveMs)
{
}

MainServer::~MainServer()
{
    if (m_keepAlive) {
        {
            std::lock_guard<std::mutex> lock(m_keepAliveMutex);
            m_keepAliveQuit = true;
        }
        m_keepAliveWake.notify_all();
        LinuxWaitThreadToExit(m_keepAlive->threadId, nullptr);
        KvThreadCloseHandle(m_keepAlive);
        m_keepAlive = nullptr;
    }
    std::unique_lock<std::mutex> lock(m_mapMutex);
    for (GUIService *service : m_running)
        service->stop();
    m_mapSessionManager.clear();
    m_sessionsEnded.wait(lock, [this] { return m_running.empty(); });
    lock.unlock();
    CloseMainSession();
}

KvResult MainServer::CreateMainSession(const char *name)
{
    if (!name || name[0] == '\0')
        return KV_ERR_INVALID_DATA;
    KvStrCopy(m_mainName, sizeof m_mainName, name);
    return OpenMainChannel();
}

KvResult MainServer::OpenMainChannel()
{
    BlkCommInitParamTag param = UiChannelParam(m_mainName);
    void *channel = nullptr;
    KvResult r = KvCommConnectAsServer(&param, &channel);
    if (r == KV_OK)
        m_hServerSession = channel;
    return r;
}

void MainServer::CloseMainSession()
{
    std::lock_guard<std::mutex> lock(m_channelMutex);
    if (m_hServerSession) {
        KvCommDisconnect(m_hServerSession);
        m_hServerSession = nullptr;
    }
}

void MainServer::ServerThreadEntry()
{
    uint8_t request[UI_RECORD_SIZE];
    uint8_t reply[UI_RECORD_SIZE];
    while (m_bStopServer == 0) {
        // A dead channel is replaced here, between two waits: the new one
        // opens the same named events and file, so a wait still pending on
        // the old one would take a request of the new one, which nobody
        // would then answer.
        if (m_replaceMain.exchange(false))
            ReplaceMainSession();
        void *session = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_channelMutex);
            session = m_hServerSession;
        }
        if (!session) {
            KvOsSleep(20);
            continue;
        }
        uint32_t size = sizeof request;
        if (KvCommListen(session, request, &size) != KV_OK)
            continue;
        uint32_t replyLength = sizeof reply;
        ProcessRequestSer(request, size, reply, &replyLength);
        BlkCommNotifyDataTag answer = {kUiAnswerSignal, reply, replyLength};
        KvCommNotify(session, &answer);
    }
}

void MainServer::ReplaceMainSession()
{
    std::lock_guard<std::mutex> lock(m_channelMutex);
    if (m_hServerSession) {
        KvCommDisconnect(m_hServerSession);
        m_hServerSession = nullptr;
    }
    // The name stays as it is: the keep-alive round reads it meanwhile.
    if (OpenMainChannel() != KV_OK)
        m_bStopServer = 1;
}

KvResult MainServer::ProcessRequestSer(const uint8_t *bytes, uint32_t length, uint8_t *replyBytes,
                                       uint32_t *replyLength)
{
    BlkUiMainSessionMsgTag request;
    BlkUiMainSessionMsgTag reply;
    // A short message reads as zeros after its end.
    memset(&request, 0, sizeof request);
    memcpy(&request, bytes, length < sizeof request ? length : sizeof request);
    memset(&reply, 0, sizeof reply);
    reply.command = request.command;
    reply.sessionKey = request.sessionKey;
    reply.serverPid = KvOsGetCurrentPid();
    KvResult r = KV_OK;
    if (request.command == UI_MAIN_CMD_START_SESSION) {
        r = StartSession(request.sessionKey, request.clientPid, reply.sessionName, sizeof reply.sessionName);
        reply.status = r == KV_OK ? UI_STATUS_DONE : UI_STATUS_FAILED;
    } else if (request.command == UI_MAIN_CMD_FINISH_SESSION) {
        FinishSession(request.sessionKey);
        reply.status = UI_STATUS_DONE;
    }
    memcpy(replyBytes, &reply, sizeof reply);
    *replyLength = sizeof reply;
    return r;
}

KvResult MainServer::StartSession(uint32_t key, uint32_t clientPid, char *name, uint32_t size)
{
    char uuid[kUuidRoom];
    if (KvGenUuid(uuid, sizeof uuid) != 1)
        return KV_ERR_GENERAL;
    BlkUiServiceParamTag param;
    memset(&param, 0, sizeof param);
    if (!KvStrCopy(param.sessionName, sizeof param.sessionName, uuid) || strlen(uuid) >= size)
        return KV_ERR_INVALID_DATA;
    BlkCommInitParamTag channelParam = UiChannelParam(uuid);
    void *channel = nullptr;
    KvResult r = KvCommConnectAsServer(&channelParam, &channel);
    if (r != KV_OK)
        return r;
    param.sessionKey = key;
    param.channel = channel;
    param.sessionKey2 = key;
    param.clientPid = clientPid;
    GUIService *service = new GUIService(param, m_kinds);
    SessionStart *start = new SessionStart{this, service, nullptr};
    {
        // The thread's own end takes this lock, so it finds its entries.
        std::lock_guard<std::mutex> lock(m_mapMutex);
        if (KvThreadBegin(SessionThreadEntry, start, &start->thread) != KV_OK) {
            delete start;
            delete service;
            KvCommDisconnect(channel);
            return KV_ERR_PARAM;
        }
        m_running.insert(service);
        BlkSessionInfoTag &info = m_mapSessionManager[key];
        KvStrCopy(info.name, sizeof info.name, uuid);
        info.service = service;
    }
    KvStrCopy(name, size, uuid);
    return KV_OK;
}

long MainServer::SessionThreadEntry(void *arg)
{
    SessionStart *start = static_cast<SessionStart *>(arg);
    MainServer *server = start->server;
    GUIService *service = start->service;
    long result = static_cast<long>(service->run());
    const uint32_t key = service->Param().sessionKey;
    std::lock_guard<std::mutex> lock(server->m_mapMutex);
    auto it = server->m_mapSessionManager.find(key);
    if (it != server->m_mapSessionManager.end() && it->second.service == service)
        server->m_mapSessionManager.erase(it);
    server->m_running.erase(service);
    delete service;
    // Nothing joins a session thread: it lets the system free it.
    KvThreadCloseHandle(start->thread);
    delete start;
    server->m_sessionsEnded.notify_all();
    return result;
}

bool MainServer::MainChannelInFolder()
{
    std::lock_guard<std::mutex> lock(m_channelMutex);
    EnBool inFolder = 1;
    // A channel being replaced is looked at in the next round.
    return !m_hServerSession || KvCommIsInFolder(m_hServerSession, &inFolder) != KV_OK || inFolder;
}

void MainServer::StopSessions()
{
    std::lock_guard<std::mutex> lock(m_mapMutex);
    for (auto &entry : m_mapSessionManager)
        entry.second.service->stop();
    m_mapSessionManager.clear();
}

void MainServer::KeepAliveRound()
{
    // Files of the main channel gone from the IPC folder (deleted, or the
    // folder was) leave this server unreachable: a program that opens the
    // name finds none and starts another. This one ends.
    if (!MainChannelInFolder()) {
        StopSessions();
        m_bStopServer = 1;
        return;
    }
    void *channel = nullptr;
    // Inside this process the probe finds the main channel's own record and
    // yields its handle; a handle of any other record is closed again.
    if (UiProbeChannel(m_mainName, &channel) == KV_OK) {
        std::lock_guard<std::mutex> lock(m_channelMutex);
        if (channel != m_hServerSession)
            KvCommDisconnect(channel);
        return;
    }
    StopSessions();
    // The serve loop replaces the channel once it has left its wait on it;
    // that wait takes no lock, so nothing here waits for it.
    m_replaceMain = true;
}

long MainServer::ThreadKeepAlive(void *arg)
{
    MainServer *server = static_cast<MainServer *>(arg);
    for (;;) {
        server->KeepAliveRound();
        std::unique_lock<std::mutex> lock(server->m_keepAliveMutex);
        if (server->m_keepAliveWake.wait_for(lock, std::chrono::milliseconds(server->m_keepAliveMs),
                                             [server] { return server->m_keepAliveQuit; }))
            return 0;
    }
}

KvResult MainServer::StartKeepAlive(const char *name)
{
    if (!name || name[0] == '\0')
        return KV_ERR_INVALID_DATA;
    KvStrCopy(m_mainName, sizeof m_mainName, name);
    return KvThreadBegin(ThreadKeepAlive, this, &m_keepAlive);
}

int UiServerMain(int argc, char **argv, const BlkUiKindTableTag &kinds)
{
    KvCommonLibInit();
    char name[UI_MAIN_NAME_MAX_SERVER + 1] = {};
    if (argc > 1 && argv[1])
        KvStrCopy(name, sizeof name, argv[1]);
    // One server per IPC folder: a second one started beside it (a client
    // that judged the first gone while it only kept silent) leaves at once.
    BlkMutexTag *claim = UiClaimServer(name);
    if (claim) {
        MainServer server(kinds);
        if (server.CreateMainSession(name) == KV_OK && server.StartKeepAlive(name) == KV_OK) {
            // The server's end closes the main channel after the keep-alive.
            server.ServerThreadEntry();
        }
    }
    UiEndClaim(claim);
    return static_cast<int>(KvCommonLibRelease());
}
