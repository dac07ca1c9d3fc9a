// The inter-process dialog client: one connection to the dialog server's main
// session, one dialog session per key, and the protected exchange of request
// records on a session.
#include "ui_client.h"
#include "ui_dialog_internal.h"

#include "kv_build_settings.h"

#include "runtime/ipc_name.h"

#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace {

constexpr uint32_t kHeartbeatWaitMs = 500;
constexpr uint32_t kRetrySleepMs = 500;
constexpr uint32_t kServerAttempts = 10;
// A started server that has not claimed the folder is taken for one still
// starting this long after its start, unless its process is seen to end
// first; a request waits as long for a server that runs or starts.
constexpr uint32_t kStartClaimMs = 60000;
constexpr uint32_t kServerWaitMs = kStartClaimMs;
// Another process's turn lasts one look at the folder and one start.
constexpr uint32_t kTurnBoundMs = 10000;
constexpr uint32_t kAuthDataSize = 16;
// How often a pause between attempts looks at the library's end.
constexpr uint32_t kEndLookMs = 50;

BlkCommInitParamTag ChannelParam(const char *name)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof param);
    param.type = 1;
    KvStrCopy(param.shm.name, sizeof param.shm.name, name);
    param.shm.dataSize = UI_CHANNEL_DATA_SIZE;
    return param;
}

bool Alive(void *channel)
{
    EnBool connected = 0;
    return channel && KvCommIsConnected(channel, &connected) == KV_OK && connected;
}

// Sleeps ms in short steps; false, at once, when the library ends.
bool PauseUnlessEnding(uint32_t ms)
{
    for (uint32_t slept = 0; slept < ms; slept += kEndLookMs) {
        if (UiLibraryEnding())
            return false;
        KvOsSleep(std::min(kEndLookMs, ms - slept));
    }
    return !UiLibraryEnding();
}

class MapLock {
public:
    explicit MapLock(BlkMutexTag *mutex) : m_mutex(mutex)
    {
        m_held = mutex && KvMutexWait(mutex, KV_WAIT_INFINITE) == 0;
    }
    ~MapLock()
    {
        if (m_held)
            KvMutexRelease(m_mutex);
    }
    MapLock(const MapLock &) = delete;
    MapLock &operator=(const MapLock &) = delete;

private:
    BlkMutexTag *m_mutex;
    bool m_held;
};

// Fresh seed when the record has none, and a new authentication blob.
bool StampRecord(tagBlkUiParam *work)
{
    if (KvMemCmpValue(work->seed, 0, UI_SEED_SIZE) == 0 &&
        !SafeCommunication::GenRand(work->seed, UI_SEED_SIZE))
        return false;
    uint8_t data[kAuthDataSize];
    uint8_t blob[UI_AUTH_BLOB_SIZE];
    int32_t blobLength = 0;
    bool ok = SafeCommunication::GenRand(data, sizeof data) &&
              SafeCommunication::SetAuthenticationParam(data, sizeof data, nullptr, &blobLength) &&
              blobLength > 0 && blobLength <= static_cast<int32_t>(sizeof blob) &&
              SafeCommunication::SetAuthenticationParam(data, sizeof data, blob, &blobLength);
    if (ok)
        memcpy(work->authBlob, blob, static_cast<size_t>(blobLength));
    KvMemSafeClear(data, sizeof data);
    KvMemSafeClear(blob, sizeof blob);
    return ok;
}

} // namespace

CUIManagementClient::CUIManagementClient()
{
    memset(m_mainName, 0, sizeof m_mainName);
    memset(m_serverPath, 0, sizeof m_serverPath);
    if (KvMutexCreate(nullptr, &m_mapMutex) != 0)
        m_mapMutex = nullptr;
}

CUIManagementClient::~CUIManagementClient()
{
    for (auto &entry : m_sessions)
        KvCommDisconnect(entry.second);
    m_sessions.clear();
    if (m_mainChannel)
        KvCommDisconnect(m_mainChannel);
    if (BlkShareMemTag *block = m_launchBlock.exchange(nullptr))
        KvShareMemClose(block);
    if (m_mapMutex)
        KvMutexDestroy(m_mapMutex);
    {
        std::lock_guard<std::mutex> lock(m_launchMutex);
        ReapEndedServers();
    }
    for (auto &entry : m_dialogs)
        UiDlgWipeRecord(&entry.second.start);
}

bool CUIManagementClient::Setup(const char *name, const void *parameter)
{
    (void)parameter;
    m_ready = false;
    if (!name || strnlen(name, UI_MAIN_NAME_MAX_CLIENT + 1) > UI_MAIN_NAME_MAX_CLIENT || !m_mapMutex)
        return false;
    KvStrCopy(m_serverPath, sizeof m_serverPath, KV_PATH_DIALOG_SERVER);
    KvStrCopy(m_mainName, sizeof m_mainName, name);
    m_ready = true;
    return true;
}

void *CUIManagementClient::MainChannel()
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    return m_mainChannel;
}

bool CUIManagementClient::ConnectMain()
{
    if (!m_ready)
        return false;
    std::lock_guard<std::mutex> lock(m_mainMutex);
    if (ChannelAlive(m_mainChannel))
        return true;
    if (m_mainChannel) {
        KvCommDisconnect(m_mainChannel);
        m_mainChannel = nullptr;
    }
    BlkCommInitParamTag param = ChannelParam(m_mainName);
    void *channel = nullptr;
    if (KvCommConnect(&param, kHeartbeatWaitMs, &channel) != KV_OK || !channel)
        return false;
    m_mainChannel = channel;
    ClearLaunchMark();
    // A server answers on the new channel: the end of an earlier one no
    // longer says anything about the channels opened from now on, and the
    // one this process started is no longer starting.
    std::lock_guard<std::mutex> launch(m_launchMutex);
    m_launchedEnded = false;
    m_launchedAnswered = true;
    return true;
}

BlkShareMemTag *CUIManagementClient::LaunchBlock()
{
    if (BlkShareMemTag *block = m_launchBlock.load())
        return block;
    BlkShareMemTag *opened = UiOpenLaunchBlock(m_mainName);
    BlkShareMemTag *expected = nullptr;
    if (opened && !m_launchBlock.compare_exchange_strong(expected, opened)) {
        KvShareMemClose(opened);
        return expected;
    }
    return opened;
}

void CUIManagementClient::ClearLaunchMark()
{
    BlkShareMemTag *block = LaunchBlock();
    // Only when the turn is free at once: a process that holds it looks for
    // the server itself, and this caller holds the main channel's lock.
    if (!block || KvShareMemLockTimeout(block, 0) != KV_OK)
        return;
    UiClearLaunchMark(block);
    KvShareMemUnlock(block);
}

bool CUIManagementClient::WaitForServer()
{
    // A server that runs, however long it keeps silent, and a start of the
    // folder (this process's or another's) are waited for; once neither is
    // there, this process starts one, once per wait, and waits for it.
    const uint64_t until = KvOsGetTickCount64() + kServerWaitMs;
    bool started = false;
    for (;;) {
        if (ConnectMain())
            return true;
        if (UiLibraryEnding() || KvOsGetTickCount64() >= until)
            return false;
        const ServerLook look = LookForServer(!started);
        // Nothing runs or starts: this wait's start ended unclaimed, or
        // none could be made.
        if (look == ServerLook::kNone)
            return false;
        started |= look == ServerLook::kStarted;
        if (!PauseUnlessEnding(kRetrySleepMs))
            return false;
    }
}

bool CUIManagementClient::LaunchServer() { return LookForServer(true) != ServerLook::kNone; }

CUIManagementClient::ServerLook CUIManagementClient::LookForServer(bool mayStart)
{
    if (!m_ready || m_mainName[0] == '\0' || UiLibraryEnding())
        return ServerLook::kNone;
    std::lock_guard<std::mutex> decide(m_turnMutex);
    // Only a server of this process's IPC folder can serve it. Its claim
    // says that one runs; a start marked pending that one comes. The
    // processes of the folder decide in turn, so that the start one of them
    // made is found by the next. Without the turn (it cannot be had, or its
    // holder overstays) the claim alone decides: a server started beside one
    // that claims the folder leaves at once.
    BlkShareMemTag *block = LaunchBlock();
    const bool turn = block && UiTakeLaunchTurn(block, kTurnBoundMs);
    bool pending = false;
    if (turn) {
        pending = UiLaunchPending(block, kStartClaimMs, EndedServer());
    } else {
        std::lock_guard<std::mutex> lock(m_launchMutex);
        pending = OwnStartPending();
    }
    ServerLook look = ServerLook::kNone;
    if (UiLibraryEnding()) {
        look = ServerLook::kNone;
    } else if (UiServerClaimed(m_mainName)) {
        if (turn)
            UiClearLaunchMark(block);
        look = ServerLook::kComing;
    } else if (pending) {
        look = ServerLook::kComing;
    } else if (mayStart && KvFileIsExistA(m_serverPath)) {
        std::lock_guard<std::mutex> lock(m_launchMutex);
        if (StartServer(turn ? block : nullptr))
            look = ServerLook::kStarted;
    }
    if (turn)
        KvShareMemUnlock(block);
    return look;
}

bool CUIManagementClient::StartServer(BlkShareMemTag *launchBlock)
{
    const pid_t pid = UiSpawnServer(m_serverPath, m_mainName);
    if (pid <= 0)
        return false;
    // The stamp is the fork's: the child has it before it runs the server.
    const uint32_t stamp = kv::ProcessStamp(pid);
    m_started.push_back({pid, stamp});
    m_launchedPid = pid;
    m_launchedMs = KvOsGetTickCount64();
    m_launchedEnded = false;
    m_launchedAnswered = false;
    if (launchBlock)
        UiMarkLaunch(launchBlock, pid, stamp);
    return true;
}

void CUIManagementClient::ReapEndedServers()
{
    // Every server this process started is its child until it is reaped,
    // and a server replaced while it still ran ends later: each is reaped
    // at the next look, not only the last one started.
    for (auto it = m_started.begin(); it != m_started.end();) {
        const uint32_t stamp = kv::ProcessStamp(it->pid);
        bool ended = stamp != it->stamp;
        // No stamp: ended, only not reaped yet, or gone. Another stamp: the
        // host reaped it and its id is another process's now.
        if (ended && stamp == 0)
            waitpid(it->pid, nullptr, WNOHANG);
        if (!ended) {
            ++it;
            continue;
        }
        if (it->pid == m_launchedPid) {
            m_endedPid = m_launchedPid;
            m_launchedPid = 0;
            m_launchedEnded = true;
        }
        it = m_started.erase(it);
    }
}

bool CUIManagementClient::OwnStartPending()
{
    return LaunchedServerAlive() && !m_launchedAnswered &&
           KvOsGetTickCount64() - m_launchedMs < kStartClaimMs;
}

bool CUIManagementClient::LaunchedServerAlive()
{
    ReapEndedServers();
    return m_launchedPid > 0;
}

pid_t CUIManagementClient::EndedServer()
{
    std::lock_guard<std::mutex> lock(m_launchMutex);
    ReapEndedServers();
    return m_endedPid;
}

bool CUIManagementClient::ChannelAlive(void *channel)
{
    if (!channel)
        return false;
    bool launchedEnded = false;
    {
        std::lock_guard<std::mutex> lock(m_launchMutex);
        LaunchedServerAlive();
        launchedEnded = m_launchedEnded;
    }
    // Unless the server that ended was one that found another claiming the
    // folder, and left.
    if (launchedEnded && !UiServerClaimed(m_mainName))
        return false;
    // A channel no other process has open has no server: its server closed
    // it or its process is gone, whatever its heartbeat's last beat.
    EnBool peer = 1;
    if (KvCommHasPeer(channel, &peer) == KV_OK && !peer)
        return false;
    return Alive(channel);
}

void CUIManagementClient::DropMain(void *channel)
{
    std::lock_guard<std::mutex> lock(m_mainMutex);
    if (m_mainChannel && m_mainChannel == channel) {
        KvCommDisconnect(m_mainChannel);
        m_mainChannel = nullptr;
    }
}

void *CUIManagementClient::SessionChannel(uint32_t key)
{
    MapLock lock(m_mapMutex);
    auto it = m_sessions.find(key);
    return it == m_sessions.end() ? nullptr : it->second;
}

void CUIManagementClient::RemoveSession(uint32_t key, void *channel)
{
    bool removed = false;
    {
        MapLock lock(m_mapMutex);
        auto it = m_sessions.find(key);
        if (it != m_sessions.end() && it->second == channel) {
            m_sessions.erase(it);
            removed = true;
        }
    }
    if (removed)
        KvCommDisconnect(channel);
}

bool CUIManagementClient::OpenSession(uint32_t key, bool *mainGone)
{
    void *main = MainChannel();
    if (!ChannelAlive(main)) {
        // Found gone once: the next connect starts afresh instead of
        // probing the dead channel again.
        if (main && mainGone)
            *mainGone = true;
        DropMain(main);
        return false;
    }
    if (void *existing = SessionChannel(key)) {
        if (ChannelAlive(existing))
            return true;
        RemoveSession(key, existing);
    }
    BlkUiMainSessionMsgTag message;
    memset(&message, 0, sizeof message);
    message.command = UI_MAIN_CMD_START_SESSION;
    message.sessionKey = key;
    message.clientPid = KvOsGetCurrentPid();
    const KvResult sent = KvCommCommit(main, &message, sizeof message, &message, sizeof message);
    // Unanswered for want of a server that beats or takes it: gone as well.
    if (sent == KV_ERR_NOT_CONNECTED && !UiLibraryEnding()) {
        if (mainGone)
            *mainGone = true;
        DropMain(main);
    }
    if (sent != KV_OK || message.status != UI_STATUS_DONE)
        return false;
    // The name comes from another process: it must end inside its field.
    if (strnlen(message.sessionName, sizeof message.sessionName) == sizeof message.sessionName ||
        message.sessionName[0] == '\0')
        return false;
    BlkCommInitParamTag param = ChannelParam(message.sessionName);
    void *channel = nullptr;
    if (KvCommConnect(&param, kHeartbeatWaitMs, &channel) != KV_OK || !channel)
        return false;
    bool inserted = false;
    {
        MapLock lock(m_mapMutex);
        inserted = m_sessions.emplace(key, channel).second;
    }
    if (!inserted && SessionChannel(key) != channel)
        KvCommDisconnect(channel);
    return true;
}

bool CUIManagementClient::DropDeadSession(uint32_t key)
{
    void *channel = SessionChannel(key);
    if (!channel)
        return false;
    if (ChannelAlive(channel))
        return true;
    RemoveSession(key, channel);
    return false;
}

bool CUIManagementClient::EnsureSession(uint32_t key)
{
    // Once the library ends no dialog starts: nobody waits for its answer.
    if (UiLibraryEnding())
        return false;
    if (DropDeadSession(key) || OpenSession(key))
        return true;
    if (UiLibraryEnding())
        return false;
    WaitForServer();
    for (uint32_t i = 0; i < kServerAttempts; ++i) {
        if (OpenSession(key))
            return true;
        if (!PauseUnlessEnding(kRetrySleepMs))
            return false;
    }
    return false;
}

bool CUIManagementClient::Exchange(uint32_t key, tagBlkUiParam *record, bool *serverGone)
{
    void *channel = SessionChannel(key);
    if (!channel)
        return false;
    tagBlkUiParam work;
    memcpy(&work, record, sizeof work);
    // A record is sent only enciphered under a random seed; the reply is
    // outside input and deciphered only when it says it is enciphered (the
    // server answers its failures in clear).
    bool ok = StampRecord(&work) && UiPayloadEncipher(&work) == KV_OK;
    const KvResult sent = ok ? KvCommCommit(channel, &work, sizeof work, &work, sizeof work) : KV_OK;
    ok = ok && sent == KV_OK && work.status != UI_STATUS_NONE;
    // Unanswered for want of a server that beats or works on it: the
    // session's server is gone, and so is the main channel it served. Both
    // are let go without probing them again.
    if (sent == KV_ERR_NOT_CONNECTED && !UiLibraryEnding()) {
        RemoveSession(key, channel);
        DropMain(MainChannel());
        if (serverGone)
            *serverGone = true;
    }
    if (ok && work.enciphered == 1)
        ok = UiPayloadDecipher(&work) == KV_OK;
    if (ok)
        memcpy(record, &work, sizeof work);
    KvMemSafeClear(&work, sizeof work);
    return ok && HasSession(key);
}

bool CUIManagementClient::SendOnce(tagBlkUiParam *record, bool *serverGone)
{
    // A failed exchange leaves the record as it was, which may carry a
    // non-zero status (an opened record): the failure must still show.
    return Exchange(record->sessionKey, record, serverGone) && record->status != UI_STATUS_NONE;
}

bool CUIManagementClient::Send(tagBlkUiParam *record)
{
    bool serverGone = false;
    if (SendOnce(record, &serverGone))
        return true;
    // The server died with the request (killed, or it crashed): it answered
    // nothing and shows it no more. The request goes once more, to the
    // server that replaces it, this process's start or another's.
    if (!serverGone || UiLibraryEnding() || !EnsureSession(record->sessionKey))
        return false;
    return SendOnce(record, nullptr);
}

void CUIManagementClient::RememberDialog(const tagBlkUiParam &start)
{
    std::lock_guard<std::mutex> lock(m_dialogMutex);
    StartedDialog &dialog = m_dialogs[start.sessionKey];
    memcpy(&dialog.start, &start, sizeof start);
    dialog.resent = false;
}

void CUIManagementClient::ForgetDialog(uint32_t key)
{
    std::lock_guard<std::mutex> lock(m_dialogMutex);
    auto it = m_dialogs.find(key);
    if (it == m_dialogs.end())
        return;
    UiDlgWipeRecord(&it->second.start);
    m_dialogs.erase(it);
}

bool CUIManagementClient::ResendDialog(uint32_t key)
{
    tagBlkUiParam start;
    {
        std::lock_guard<std::mutex> lock(m_dialogMutex);
        auto it = m_dialogs.find(key);
        if (it == m_dialogs.end() || it->second.resent)
            return false;
        it->second.resent = true;
        memcpy(&start, &it->second.start, sizeof start);
    }
    const bool started = !UiLibraryEnding() && EnsureSession(key) && SendOnce(&start, nullptr) &&
                         start.status != UI_STATUS_FAILED;
    UiDlgWipeRecord(&start);
    return started;
}

bool CUIManagementClient::Request(tagBlkUiParam *record)
{
    if (!m_ready || !EnsureSession(record->sessionKey))
        return false;
    return Send(record);
}

bool CUIManagementClient::RequestOpened(tagBlkUiParam *record)
{
    if (record->status != UI_STATUS_OPENED || !EnsureSession(record->sessionKey))
        return false;
    tagBlkUiParam start;
    memcpy(&start, record, sizeof start);
    const bool sent = Send(record);
    if (sent)
        RememberDialog(start);
    UiDlgWipeRecord(&start);
    return sent;
}

bool CUIManagementClient::Open(tagBlkUiParam *record)
{
    if (!m_ready)
        return false;
    if (EnsureSession(record->sessionKey)) {
        record->status = UI_STATUS_OPENED;
        return true;
    }
    record->status = UI_STATUS_FAILED;
    return false;
}

bool CUIManagementClient::QueryStatus(tagBlkUiParam *record, uint32_t timeoutMs)
{
    (void)timeoutMs;
    if (!m_ready)
        return false;
    if (record->status == UI_STATUS_OPENED)
        return true;
    const uint32_t key = record->sessionKey;
    if (!HasSession(key)) {
        record->status = UI_STATUS_NO_SESSION;
        return false;
    }
    record->type = UI_REQ_GET_STATUS;
    record->async = 1;
    record->status = UI_STATUS_NONE;
    bool serverGone = false;
    if (Exchange(key, record, &serverGone))
        return true;
    // The server died while the dialog showed, or before its answer was
    // fetched (the person's input went with it, and nothing was used): the
    // server that replaces it shows the dialog again, once.
    if (!serverGone || !ResendDialog(key))
        return false;
    record->type = UI_REQ_GET_STATUS;
    record->async = 1;
    record->status = UI_STATUS_NONE;
    return Exchange(key, record);
}

bool CUIManagementClient::Update(tagBlkUiParam *record)
{
    tagBlkUiParam copy;
    memcpy(&copy, record, sizeof copy);
    copy.type = UI_REQ_UPDATE;
    bool ok = Exchange(copy.sessionKey, &copy);
    KvMemSafeClear(&copy, sizeof copy);
    return ok;
}

bool CUIManagementClient::Terminate(tagBlkUiParam *record)
{
    if (!m_ready)
        return false;
    ForgetDialog(record->sessionKey);
    if (!HasSession(record->sessionKey))
        return false;
    record->type = UI_REQ_TERMINATE;
    record->async = 1;
    Exchange(record->sessionKey, record);
    return true;
}
