/*
 * Answers main-session messages on one channel and dialog records on a channel per session. Run
 * must follow a successful Start; it passes each message to HandleMain, which has OpenSession
 * create a channel and a thread running Serve. That thread passes each record through
 * HandleRecord, and asynchronous dialogs through HandleAsync, which keeps their state in the
 * session. The session list has its own mutex, while a session's dialog is used by its thread
 * alone. Script and log function are shared by Run's thread and the session threads.
 */
#include "responder_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace dlg {

namespace {

constexpr uint32_t kAnswerSignal = 3;
constexpr uint64_t kClientCheckMs = 1000;
constexpr uint64_t kFolderCheckMs = 1000;

// Used for the main channel and the session channels alike. A name longer than its field is cut to
// fit, with the NUL kept.
BlkCommInitParamTag ChannelParam(const std::string &name)
{
    BlkCommInitParamTag param;
    std::memset(&param, 0, sizeof param);
    param.type = 1;
    std::snprintf(param.shm.name, sizeof param.shm.name, "%s", name.c_str());
    param.shm.dataSize = UI_CHANNEL_DATA_SIZE;
    return param;
}

// A client joins the channel its session start named at once; the server
// gives it the channel's silence to do so.
constexpr uint64_t kClientJoinMs = 5000;

std::string Hex32(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", v);
    return text;
}

// The fields of a request's kind, as the log shows them.
void KindFields(std::ostringstream &out, uint32_t kind, const BlkUiPayloadTag &p)
{
    // The kind decides which view of the payload is read; 1 and 2 share one, as do 5 and 6. A kind
    // without a case adds no fields.
    switch (kind) {
    case 1:
    case 2:
        out << " min=" << p.verify.minLength << " max=" << p.verify.maxLength << " mode=" << p.verify.mode2
            << " pintype=" << p.verify.pinType;
        break;
    case 3:
        out << " code=" << Hex32(p.message.code) << " flags=" << p.message.flags
            << " answer=" << p.message.answer;
        break;
    case 4:
        out << " confirm=" << p.confirm.confirmKind << " display=" << p.confirm.display
            << " opvalue=" << p.confirm.operationValue << " word=" << p.confirm.confirmWord
            << " countdown=" << p.confirm.countdownSeconds;
        break;
    case 5:
    case 6:
        out << " pintype=" << p.change.pinType << " min=" << p.change.minLength
            << " max=" << p.change.maxLength;
        break;
    case 7:
        out << " min=" << p.unblock.userMin << " max=" << p.unblock.userMax
            << " adminmin=" << p.unblock.adminMin << " adminmax=" << p.unblock.adminMax;
        break;
    case 8:
        out << " min=" << p.label.pinMin << " max=" << p.label.pinMax << " labelmin=" << p.label.labelMin
            << " labelmax=" << p.label.labelMax;
        break;
    case 9:
        // The entries may fill their field without a NUL, so the length is bounded by the field's
        // size. Hex keeps their bytes from breaking up the log line.
        out << " entry=" << ToHex(p.select.entries, strnlen(p.select.entries, sizeof p.select.entries));
        break;
    case 10:
        out << " lang=" << p.value.value;
        break;
    case 11:
        out << " value=" << p.value.value;
        break;
    case 12:
        out << " min=" << p.remote.minLength << " max=" << p.remote.maxLength;
        break;
    default:
        break;
    }
}

} // namespace

Responder::Responder(std::string mainName, Script &script, LogFn log)
    : m_mainName(std::move(mainName)), m_script(script), m_log(std::move(log))
{
    // The idle time counts from here, so an idle limit does not end Run before a first request had
    // its chance.
    Touch();
}

Responder::~Responder()
{
    // The session threads use the members of this object, so they are joined before anything else
    // goes. The claim on the folder is given up last, after the main channel is closed.
    EndSessions();
    if (m_main)
        KvCommDisconnect(m_main);
    UiEndClaim(m_claim);
}

void Responder::EndSessions()
{
    std::list<std::unique_ptr<Session>> sessions;
    {
        // The list is emptied under the lock but the threads are joined outside it, so a slow
        // session does not block others that need the list. A session thread must not call this,
        // as it would join itself.
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        sessions.swap(m_sessions);
    }
    // Every session is told to stop before the first join, so they wind down side by side and the
    // wait is not the sum of their delays.
    for (auto &s : sessions)
        s->stop = true;
    for (auto &s : sessions)
        if (s->thread.joinable())
            s->thread.join();
}

void Responder::Touch() { m_lastActivity = KvOsGetTickCount64(); }

bool Responder::Start()
{
    if (m_mainName.empty() || m_mainName.size() > UI_MAIN_NAME_MAX_SERVER)
        return false;
    // As the server: one per IPC folder.
    m_claim = UiClaimServer(m_mainName.c_str());
    if (!m_claim) {
        m_log("second");
        return false;
    }
    // If the channel cannot be opened, the claim is still held until the destructor ends it.
    BlkCommInitParamTag param = ChannelParam(m_mainName);
    return KvCommConnectAsServer(&param, &m_main) == KV_OK;
}

bool Responder::InFolder()
{
    // A query that fails counts as still in the folder; only a successful one that reports 0 makes
    // Run give up.
    EnBool inFolder = 1;
    return KvCommIsInFolder(m_main, &inFolder) != KV_OK || inFolder;
}

bool Responder::Run(const std::atomic<bool> &stop, uint32_t idleLimitMs)
{
    std::vector<uint8_t> buffer(UI_CHANNEL_DATA_SIZE);
    uint64_t lastCheck = KvOsGetTickCount64();
    while (!stop) {
        // A limit of 0 turns the idle end off. Serve calls Touch as well, so dialog traffic on a
        // session channel also keeps the responder alive.
        if (idleLimitMs && KvOsGetTickCount64() - m_lastActivity > idleLimitMs)
            break;
        // As the server's keep-alive: once the main session's files are
        // gone from the IPC folder nobody reaches this responder any more.
        if (KvOsGetTickCount64() - lastCheck > kFolderCheckMs) {
            lastCheck = KvOsGetTickCount64();
            // Its sessions end first, as the server's do: once "gone" is
            // logged, nothing of this responder answers any more.
            if (!InFolder()) {
                EndSessions();
                m_log("gone");
                return true;
            }
        }
        // Holds the buffer's capacity going in and is read as the message's length afterwards, so
        // it is set anew on each turn.
        uint32_t size = static_cast<uint32_t>(buffer.size());
        // A listen that brings no message goes back to the top, where the stop flag, the idle
        // limit and the folder are looked at again.
        if (KvCommListen(m_main, buffer.data(), &size) != KV_OK)
            continue;
        Touch();
        BlkUiMainSessionMsgTag request, reply;
        std::memset(&request, 0, sizeof request);
        // A short message leaves the rest of the request zero, and a long one is cut to the
        // record.
        std::memcpy(&request, buffer.data(), std::min<size_t>(size, sizeof request));
        HandleMain(request, &reply);
        // The hold comes after HandleMain, so a started session already exists and is logged while
        // its reply is kept back.
        m_script.WaitWhileHeld(stop, true);
        BlkCommNotifyDataTag answer = {kAnswerSignal, &reply, sizeof reply};
        KvCommNotify(m_main, &answer);
    }
    // Ending by the stop flag or the idle limit leaves the sessions running; EndSessions or the
    // destructor ends them.
    return false;
}

void Responder::HandleMain(const BlkUiMainSessionMsgTag &request, BlkUiMainSessionMsgTag *reply)
{
    std::memset(reply, 0, sizeof *reply);
    reply->command = request.command;
    reply->sessionKey = request.sessionKey;
    reply->serverPid = static_cast<uint32_t>(getpid());
    std::string name;
    if (request.command == UI_MAIN_CMD_START_SESSION) {
        // The refusal is asked for first, so a refused start creates neither channel nor thread.
        bool opened = !m_script.TakeRefusal() && OpenSession(request.sessionKey, request.clientPid, &name);
        reply->status = opened ? UI_STATUS_DONE : UI_STATUS_FAILED;
        // A bad name is drawn only for an opened session, so a failed start uses none up. The fill
        // then begins on the NUL that ends the name written here.
        if (opened)
            std::snprintf(reply->sessionName, sizeof reply->sessionName, "%s", name.c_str());
        // The channel exists, but its name runs to the end of the field.
        if (opened && m_script.TakeBadName())
            std::memset(reply->sessionName + name.size(), 'X', sizeof reply->sessionName - name.size());
    } else if (request.command == UI_MAIN_CMD_FINISH_SESSION) {
        // A finish is only acknowledged here. The session's thread goes on until its client leaves
        // the channel or it is told to stop.
        reply->status = UI_STATUS_DONE;
    }
    std::ostringstream line;
    line << "main cmd=" << request.command << " key=" << request.sessionKey << " client=" << request.clientPid
         << " status=" << reply->status << " session=" << (name.empty() ? "-" : name);
    m_log(line.str());
}

bool Responder::OpenSession(uint32_t key, uint32_t clientPid, std::string *name)
{
    char uuid[40];
    // Success is 1 here, not KV_OK as with the channel calls.
    if (KvGenUuid(uuid, sizeof uuid) != 1)
        return false;
    BlkCommInitParamTag param = ChannelParam(uuid);
    void *channel = nullptr;
    // The channel is opened before the reply that names it is sent, so the client finds it when it
    // joins.
    if (KvCommConnectAsServer(&param, &channel) != KV_OK)
        return false;
    auto session = std::make_unique<Session>();
    session->key = key;
    session->clientPid = clientPid;
    session->name = uuid;
    session->channel = channel;
    // The list owns the session and the thread uses this plain pointer. It stays valid because
    // DropSessions and EndSessions join the thread before they destroy the session.
    Session *raw = session.get();
    {
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        m_sessions.push_back(std::move(session));
    }
    raw->thread = std::thread([this, raw] { Serve(raw); });
    *name = uuid;
    return true;
}

// Several sessions may share a key, and all of them are ended. One whose thread has already
// returned still counts, because Serve does not take its session off the list.
int Responder::DropSessions(uint32_t key)
{
    std::list<std::unique_ptr<Session>> dropped;
    {
        // As in EndSessions, the matches are moved out under the lock and joined after it is
        // released.
        std::lock_guard<std::mutex> lock(m_sessionsMutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if ((*it)->key == key) {
                dropped.push_back(std::move(*it));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto &s : dropped) {
        s->stop = true;
        if (s->thread.joinable())
            s->thread.join();
    }
    return static_cast<int>(dropped.size());
}

void Responder::Serve(Session *session)
{
    std::vector<uint8_t> buffer(UI_RECORD_SIZE);
    const uint64_t started = KvOsGetTickCount64();
    uint64_t lastCheck = started;
    bool joined = false;
    while (!session->stop) {
        // The client as the server judges it: by its hold of the session
        // channel, which ends with its process in any process-id namespace.
        if (KvOsGetTickCount64() - lastCheck > kClientCheckMs) {
            lastCheck = KvOsGetTickCount64();
            EnBool held = 0;
            // Unlike the folder check in Run, a query that fails ends the session.
            if (KvCommHasPeer(session->channel, &held) != KV_OK)
                break;
            joined |= held != 0;
            // A client that was seen and has left ends the session at the next check. One never
            // seen gets until the first check at or after 5000 ms, so a slow joiner is not taken
            // for one that left.
            if (!held && (joined || lastCheck - started >= kClientJoinMs))
                break;
        }
        uint32_t size = static_cast<uint32_t>(buffer.size());
        if (KvCommListen(session->channel, buffer.data(), &size) != KV_OK)
            continue;
        Touch();
        tagBlkUiParam request, reply;
        std::memset(&request, 0, sizeof request);
        std::memcpy(&request, buffer.data(), std::min<size_t>(size, sizeof request));
        HandleRecord(session, request, &reply);
        // The session's own stop flag is passed, so a held session can still be ended. The answer
        // was drawn from the script before the wait, so commands given during the hold do not
        // change it.
        m_script.WaitWhileHeld(session->stop);
        // Read after the hold, so a delay set meanwhile applies. The sleep does not look at the
        // stop flag, and whoever joins this thread waits it out.
        if (uint32_t delay = m_script.DelayMs())
            KvOsSleep(delay);
        BlkCommNotifyDataTag answer = {kAnswerSignal, &reply, sizeof reply};
        KvCommNotify(session->channel, &answer);
    }
    // The thread closes its own channel after its last use of it, which is why those who end a
    // session only set the flag and join.
    KvCommDisconnect(session->channel);
}

void Responder::HandleRecord(Session *session, const tagBlkUiParam &raw, tagBlkUiParam *reply)
{
    // Deciphering works in place on this copy; the record as received is kept for the log.
    tagBlkUiParam request = raw;
    const bool enciphered = request.enciphered == 1;
    // A record that cannot be deciphered gets an all-zero reply in clear and uses up no scripted
    // answer.
    if (enciphered && UiPayloadDecipher(&request) != KV_OK) {
        std::memset(reply, 0, sizeof *reply);
        LogRequest(*session, raw, request, *reply);
        return;
    }
    *reply = request;
    const uint32_t kind = UiKindOfType(request.type);
    // These three refer to a dialog started earlier, so they go to HandleAsync whatever their
    // async field says.
    const bool followUp = request.type == UI_REQ_UPDATE || request.type == UI_REQ_TERMINATE ||
                          request.type == UI_REQ_GET_STATUS;
    bool failure = false;
    bool plain = false;
    if (followUp || request.async == 1) {
        HandleAsync(session, request, reply, &failure);
    } else if (kind != 0 && kind != 11) {
        // The reply already holds the deciphered request, so bytes that no patch touches are
        // echoed. Of the answer, only patches, status and plain count here; the other settings
        // belong to asynchronous dialogs.
        ScriptAnswer answer = m_script.Next(kind);
        ApplyAnswer(answer, reply);
        plain = answer.plain;
    } else {
        reply->status = UI_STATUS_NONE;
    }
    // Failures are answered in clear, as the server does.
    if (enciphered && !failure && !plain)
        UiPayloadEncipher(reply);
    LogRequest(*session, raw, request, *reply);
}

void Responder::HandleAsync(Session *session, const tagBlkUiParam &request, tagBlkUiParam *reply,
                            bool *failure)
{
    // A start draws one answer and stores the result; polls then count down to it. With running=2
    // the start and the next two polls answer UI_STATUS_RUNNING, and the third poll gets the final
    // record.
    Dialog &dialog = session->dialog;
    const uint32_t kind = UiKindOfType(request.type);
    switch (request.type) {
    case UI_REQ_UPDATE:
        if (dialog.active) {
            // The new payload replaces the one in both stored records, including payload bytes the
            // script had patched into the final one.
            dialog.start.payload = request.payload;
            dialog.final.payload = request.payload;
            if (request.status == UI_STATUS_ENDED) {
                dialog.final.status = UI_STATUS_ENDED;
                // Skips the remaining running replies, so the next poll gets the final record with
                // the ended status.
                dialog.running = 0;
            }
        }
        reply->status = UI_STATUS_DONE;
        return;
    case UI_REQ_TERMINATE:
        dialog.active = false;
        reply->status = UI_STATUS_DONE;
        return;
    case UI_REQ_GET_STATUS:
        // Without an active dialog the reply stays an echo of the poll, its status included.
        if (!dialog.active)
            return;
        if (dialog.running > 0) {
            --dialog.running;
            *reply = dialog.start;
            reply->status = UI_STATUS_RUNNING;
        } else if (dialog.exitAtFinal) {
            // A server that dies once the person has answered, before the
            // answer is fetched.
            m_log("exit");
            // Leaves without running destructors, so neither the channels nor the claim are closed
            // in order, as when a process dies.
            _exit(0);
        } else {
            *reply = dialog.final;
        }
        // Fetching the final record does not end the dialog: further polls get it again until a
        // terminate or a new start.
        return;
    default:
        break;
    }
    if (kind == 0) {
        reply->status = UI_STATUS_NONE;
        return;
    }
    ScriptAnswer answer = m_script.Next(kind);
    // The scripted answer is used up, yet a dialog already active stays as it was. The failure
    // flag makes HandleRecord send this reply in clear.
    if (answer.failStart) {
        reply->status = UI_STATUS_FAILED;
        *failure = true;
        return;
    }
    dialog.active = true;
    dialog.start = request;
    dialog.final = request;
    // Patches go into the final record alone, so running replies show the request as it was
    // started.
    ApplyAnswer(answer, &dialog.final);
    dialog.running = answer.running;
    dialog.exitAtFinal = answer.exitAtFinal;
    reply->status = UI_STATUS_RUNNING;
}

void Responder::LogRequest(const Session &session, const tagBlkUiParam &raw, const tagBlkUiParam &plain,
                           const tagBlkUiParam &reply)
{
    std::ostringstream line;
    const uint32_t kind = UiKindOfType(plain.type);
    line << "req channel=" << session.name << " type=" << Hex32(plain.type) << " kind=" << kind
         << " async=" << plain.async << " secure=" << plain.secureInput << " key=" << plain.sessionKey
         << " tid=" << plain.threadId << " status=" << plain.status << " enc=" << raw.enciphered
         << " seed=" << ToHex(raw.seed, sizeof raw.seed)
         << " auth=" << ToHex(raw.authBlob, sizeof raw.authBlob) << " reply=" << reply.status
         << " replyenc=" << reply.enciphered << " w0=" << plain.payload.value.value;
    KindFields(line, kind, plain.payload);
    // The length comes from the client, so the dump is capped at UI_TRAILER_MAX while the log
    // still shows the length as sent.
    const uint32_t trailer = std::min<uint32_t>(plain.trailerLength, UI_TRAILER_MAX);
    line << " trailerlen=" << plain.trailerLength << " trailer=" << ToHex(plain.trailer, trailer)
         << " raw=" << ToHex(raw.payload.raw, UI_PAYLOAD_SIZE);
    // Reached from each session's thread, and HandleMain logs from Run's, so the log function must
    // cope with calls at the same time.
    m_log(line.str());
}

} // namespace dlg
