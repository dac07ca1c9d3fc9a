// Shared-memory message channel between one server and its clients.
#include "runtime/comm_channel.h"

#include "runtime/ipc_event.h"
#include "runtime/ipc_mutex.h"
#include "runtime/ipc_object_file.h"
#include "runtime/ipc_sharemem.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

namespace kv {
namespace {

constexpr uint32_t kHeaderSize = 256;
constexpr uint32_t kKindRequest = 0;
constexpr uint32_t kKindNotification = 1;
constexpr uint32_t kCommandWaitResponse = 2;
constexpr uint32_t kHeartbeatPeriodMs = 10;
constexpr uint32_t kProbeMs = 500;
constexpr uint64_t kPeerSilenceMs = 5000;
// The block's lock is held only for a copy: a holder that keeps it this long
// is stopped or frozen, and the wait for it gives up.
constexpr uint64_t kBlockHoldMs = kPeerSilenceMs;
// A requester's turn lasts its exchange, which shows progress in the block
// (announced, taken, beaten for every 10 ms, answered) at most a block hold
// or a silence limit apart: a turn whose exchange showed none for twice that
// is held by a stopped or frozen requester.
constexpr uint64_t kTurnStillMs = 2 * kPeerSilenceMs;
// What an event wait with a positive timeout gives when the time is up.
constexpr KvResult kWaitExpired = EAGAIN;
constexpr uint32_t kResponseStepMs = 500;
constexpr uint32_t kListenMs = 20;
constexpr uint32_t kNotificationStepMs = 10;
// How often a wait looks at the end check, and what it gives once that says
// the waits end.
constexpr uint32_t kEndLookMs = 100;
constexpr KvResult kWaitsEnded = KV_ERR_NOT_CONNECTED;

std::atomic<PFN_KvCommEnded> g_endCheck{nullptr};
std::atomic<ChannelStepHook> g_stepHook{nullptr};

void StepReached(ChannelStep step)
{
    if (ChannelStepHook hook = g_stepHook.load(std::memory_order_acquire))
        hook(step);
}

bool EndCheckSet() { return g_endCheck.load(std::memory_order_acquire) != nullptr; }

bool WaitsEnded()
{
    PFN_KvCommEnded ended = g_endCheck.load(std::memory_order_acquire);
    return ended != nullptr && ended() != 0;
}

// Waits for an event as UnixEventWait does; with an end check set, in steps
// that look at it, giving kWaitsEnded once it says the waits end.
KvResult WaitEvent(BlkEventTag *event, uint32_t timeoutMs)
{
    if (!EndCheckSet() || timeoutMs == 0)
        return UnixEventWait(event, timeoutMs);
    for (uint32_t left = timeoutMs;;) {
        if (WaitsEnded())
            return kWaitsEnded;
        const uint32_t step = std::min(left, kEndLookMs);
        const KvResult r = UnixEventWait(event, step);
        if (r != kWaitExpired)
            return r;
        if (left != KV_WAIT_INFINITE) {
            left -= step;
            if (left == 0)
                return r;
        }
    }
}

static_assert(sizeof(BlkShmCommHeaderTag) == kHeaderSize, "channel header is 256 bytes");

const char kMutexSuffix[] = "_Mutex_Communication";
const char kRequestSuffix[] = "_Event_Request";
const char kResponseSuffix[] = "_Event_Response";
const char kConnectedSuffix[] = "_Event_Connected";

// The channel's objects carry private data (PIN dialogs): owner-only.
constexpr IpcAccess kChannelAccess = IpcAccess::kOwnerOnly;

uint8_t *BlockData(const BlkCommShmInfoTag *record) { return static_cast<uint8_t *>(record->block->address); }
uint32_t BlockSize(const BlkCommShmInfoTag *record) { return record->block->file->size; }

// A header's payload must lie inside the block.
bool PayloadInside(const BlkShmCommHeaderTag &header, uint32_t blockSize)
{
    if (header.length == 0)
        return true;
    return header.offset >= kHeaderSize && static_cast<uint64_t>(header.offset) + header.length <= blockSize;
}

void ReadHeader(const BlkCommShmInfoTag *record, BlkShmCommHeaderTag *header)
{
    memcpy(header, BlockData(record), sizeof(*header));
}

void WriteHeader(const BlkCommShmInfoTag *record, const BlkShmCommHeaderTag &header)
{
    memcpy(BlockData(record), &header, sizeof(header));
}

// Writes a header whose kind changes last: a writer that dies on the way
// leaves the header's old kind, never a kind with half its fields.
void WriteHeaderKindLast(const BlkCommShmInfoTag *record, const BlkShmCommHeaderTag &header)
{
    static_assert(offsetof(BlkShmCommHeaderTag, kind) == 0, "the kind leads the header");
    uint8_t *block = BlockData(record);
    memcpy(block + sizeof(header.kind), reinterpret_cast<const uint8_t *>(&header) + sizeof(header.kind),
           sizeof(header) - sizeof(header.kind));
    __atomic_store_n(reinterpret_cast<uint32_t *>(block), header.kind, __ATOMIC_RELEASE);
}

// The block's lock: in steps that look at the end check, and given up as
// "not connected" once a holder kept it for the hold limit.
KvResult LockBlock(BlkCommShmInfoTag *record)
{
    const uint64_t start = KvOsGetTickCount64();
    for (;;) {
        if (WaitsEnded())
            return kWaitsEnded;
        const KvResult r = KvShareMemLockTimeout(record->block, kEndLookMs);
        if (r != KV_ERR_TIMEOUT)
            return r;
        if (KvOsGetTickCount64() - start >= kBlockHoldMs)
            return KV_ERR_NOT_CONNECTED;
    }
}

// What the block shows of the exchange in flight; it changes as a request is
// announced, taken, beaten for and answered.
struct ExchangeMark {
    uint32_t kind = 0;
    uint32_t sequence = 0;
    uint32_t taker = 0;
    uint32_t beat = 0;
    bool operator==(const ExchangeMark &other) const
    {
        return kind == other.kind && sequence == other.sequence && taker == other.taker && beat == other.beat;
    }
};

ExchangeMark MarkOf(const BlkShmCommHeaderTag &header)
{
    return ExchangeMark{header.kind, header.sequence, header.taker, header.beat};
}

// Follows an exchange's mark: Still says whether it stayed the same for the
// limit since it was last seen to change.
class ProgressWatch {
public:
    explicit ProgressWatch(uint64_t limitMs) : m_limitMs(limitMs), m_sinceMs(KvOsGetTickCount64()) {}
    void Saw(const ExchangeMark &mark)
    {
        if (!m_known || !(mark == m_mark)) {
            m_mark = mark;
            m_known = true;
            m_sinceMs = KvOsGetTickCount64();
        }
    }
    bool Still() const { return KvOsGetTickCount64() - m_sinceMs >= m_limitMs; }

private:
    uint64_t m_limitMs;
    uint64_t m_sinceMs;
    ExchangeMark m_mark;
    bool m_known = false;
};

// The channel's mutex for one request, in steps that look at the end check.
// It is waited for while the exchange of its holder shows progress; a
// holder stopped or frozen in its turn holds it for ever, and the wait ends
// as "not connected".
KvResult TakeTurn(BlkCommShmInfoTag *record)
{
    ProgressWatch holder(kTurnStillMs);
    for (;;) {
        if (WaitsEnded())
            return kWaitsEnded;
        const KvResult r = UnixMtxWait(record->mutex, kEndLookMs);
        if (r != KV_ERR_TIMEOUT)
            return r;
        // A look only when the block is free at once: a block held by
        // someone stopped is no progress either.
        if (KvShareMemLockTimeout(record->block, 0) == KV_OK) {
            BlkShmCommHeaderTag header;
            ReadHeader(record, &header);
            KvShareMemUnlock(record->block);
            holder.Saw(MarkOf(header));
        }
        if (holder.Still())
            return KV_ERR_NOT_CONNECTED;
    }
}

void CloseObjects(BlkCommShmInfoTag *record)
{
    if (record->block != nullptr)
        UnixShmClose(record->block);
    if (record->request != nullptr)
        UnixEventClose(record->request);
    if (record->response != nullptr)
        UnixEventClose(record->response);
    if (record->connected != nullptr)
        UnixEventClose(record->connected);
    if (record->mutex != nullptr)
        UnixMtxDestroy(record->mutex);
    record->block = nullptr;
    record->request = record->response = record->connected = nullptr;
    record->mutex = nullptr;
}

struct ChannelParams {
    std::string name;
    uint32_t dataSize = 0;
    uint32_t global = 0;
};

KvResult ReadParams(const BlkCommInitParamTag *param, ChannelParams *out)
{
    if (param == nullptr)
        return KV_ERR_PARAM;
    size_t length = strnlen(param->shm.name, sizeof(param->shm.name));
    if (length == 0 || length == sizeof(param->shm.name))
        return KV_ERR_INVALID_DATA;
    out->name.assign(param->shm.name, length);
    out->dataSize = param->shm.dataSize;
    out->global = param->type == 2 ? param->global : 0;
    return KV_OK;
}

// Makes (server) or opens (client) the objects of a channel.
KvResult GenerateRecord(const ChannelParams &params, uint32_t server, BlkCommShmInfoTag **outRecord)
{
    if (params.global != 0)
        return KV_ERR_NOT_SUPPORTED;
    BlkCommShmInfoTag *record = new (std::nothrow) BlkCommShmInfoTag();
    if (record == nullptr)
        return KV_ERR_NO_MEMORY;
    KvResult r = KV_OK;
    if (server) {
        if (static_cast<uint64_t>(params.dataSize) + kHeaderSize > 0xFFFFFFFFu) {
            r = KV_ERR_PARAM;
        } else {
            r = UnixShmOpen(params.name.c_str(), params.dataSize + kHeaderSize, &record->block,
                            kChannelAccess);
        }
    } else {
        r = UnixShmOpen(params.name.c_str(), 0, &record->block, kChannelAccess);
    }
    struct stat block;
    if (r == KV_OK && fstat(record->block->file->descriptor, &block) != 0)
        r = KV_ERR_OPEN;
    if (r == KV_OK) {
        record->id.device = static_cast<uint64_t>(block.st_dev);
        record->id.inode = static_cast<uint64_t>(block.st_ino);
    }
    uint32_t created = 0;
    if (r == KV_OK) {
        r = UnixMtxCreate((params.name + kMutexSuffix).c_str(), &created, &record->mutex, kChannelAccess);
    }
    if (r == KV_OK) {
        r = UnixEventCreate(ChannelEventName(params.name, kRequestSuffix, record->id).c_str(), &created,
                            &record->request, kChannelAccess);
    }
    if (r == KV_OK) {
        r = UnixEventCreate(ChannelEventName(params.name, kResponseSuffix, record->id).c_str(), &created,
                            &record->response, kChannelAccess);
    }
    if (r == KV_OK) {
        r = UnixEventCreate(ChannelEventName(params.name, kConnectedSuffix, record->id).c_str(), &created,
                            &record->connected, kChannelAccess);
    }
    if (r != KV_OK) {
        CloseObjects(record);
        delete record;
        return r;
    }
    record->name = params.name;
    record->server = server;
    *outRecord = record;
    return KV_OK;
}

// A server's mark as the taker of a request: random, never 0 (not taken).
uint32_t NewServerId()
{
    uint32_t id = 0;
    if (KvGetRandNoZero(&id, sizeof id) != KV_OK || id == 0)
        id = KvOsGetCurrentPid() | 0x80000000u;
    return id;
}

// While its server works on a request it took, the heartbeat also advances
// the request's beat: the requester learns from it that the taker lives,
// which the connected event, set by any server of the name, cannot tell. A
// block lock held elsewhere costs one beat, not a late heartbeat.
void BeatTakenRequest(BlkCommShmInfoTag *record)
{
    const uint32_t sequence = record->serving.load();
    if (sequence == 0 || KvShareMemLockTimeout(record->block, 0) != KV_OK)
        return;
    BlkShmCommHeaderTag header;
    ReadHeader(record, &header);
    if (header.kind == kKindRequest && header.sequence == sequence && header.taker == record->serverId) {
        header.beat += 1;
        WriteHeader(record, header);
    }
    KvShareMemUnlock(record->block);
}

long SessionHeartBeatThreadProc(void *arg)
{
    HeartbeatContext *context = static_cast<HeartbeatContext *>(arg);
    for (;;) {
        KvResult r = UnixEventSet(context->record->connected);
        if (r != KV_OK)
            return static_cast<long>(r);
        // A stop request ends the thread within one period.
        if (KvThreadShouldExit(context->thread.load()))
            return 0;
        BeatTakenRequest(context->record);
        KvOsSleep(kHeartbeatPeriodMs);
    }
}

KvResult StartHeartbeat(BlkCommShmInfoTag *record)
{
    HeartbeatContext *context = new (std::nothrow) HeartbeatContext();
    if (context == nullptr)
        return KV_ERR_NO_MEMORY;
    context->record = record;
    BlkThreadTag *thread = nullptr;
    KvResult r = KvThreadBegin(SessionHeartBeatThreadProc, context, &thread);
    if (r != KV_OK) {
        delete context;
        return r;
    }
    context->thread.store(thread);
    record->heartbeat = context;
    return KV_OK;
}

void EndHeartbeat(BlkCommShmInfoTag *record)
{
    if (record->heartbeat == nullptr || record->heartbeatEnded.exchange(true))
        return;
    KvThreadEnd(record->heartbeat->thread.load());
}

// The heartbeat probe: a fresh set of the connected event, looked for in
// steps of 500 ms. A missed step means "not seen yet": a peer whose heartbeat
// thread is not scheduled for a while is late, not gone. The peer is gone
// only when no heartbeat came for 5 s; the result is then that of the last
// wait.
KvResult Probe(BlkCommShmInfoTag *record)
{
    const uint64_t start = KvOsGetTickCount64();
    for (;;) {
        KvResult r = UnixEventReset(record->connected);
        if (r != KV_OK)
            return r;
        r = WaitEvent(record->connected, kProbeMs);
        if (r != kWaitExpired || KvOsGetTickCount64() - start >= kPeerSilenceMs)
            return r;
    }
}

// A request given up is withdrawn: it reads as answered without an answer,
// so that a server that comes to it later (its announcement outlived it)
// leaves it, and shows nobody a dialog its requester no longer waits for.
// Only when the block is free at once: a block held by a stopped process
// stays as it is.
void Withdraw(BlkCommShmInfoTag *record, uint32_t sequence)
{
    if (KvShareMemLockTimeout(record->block, 0) != KV_OK)
        return;
    BlkShmCommHeaderTag header;
    ReadHeader(record, &header);
    if (header.kind == kKindRequest && header.sequence == sequence) {
        KvMemSafeClear(BlockData(record) + kHeaderSize,
                       std::min<uint32_t>(header.length, BlockSize(record) - kHeaderSize));
        header.length = 0;
        header.offset = 0;
        header.kind = kKindNotification;
        WriteHeaderKindLast(record, header);
    }
    KvShareMemUnlock(record->block);
}

// Copies the payload a header describes into the caller's buffer.
KvResult CopyPayload(const BlkCommShmInfoTag *record, const BlkShmCommHeaderTag &header, void *buffer,
                     uint32_t size)
{
    if (!PayloadInside(header, BlockSize(record)))
        return KV_ERR_INVALID_DATA;
    if (header.length > size)
        return KV_ERR_BUFFER_TOO_SMALL;
    if (header.length > 0)
        memcpy(buffer, BlockData(record) + header.offset, header.length);
    return KV_OK;
}

} // namespace

std::string ChannelEventName(const std::string &channel, const char *suffix, const ChannelFileId &id)
{
    char identity[40];
    snprintf(identity, sizeof identity, ".%llx.%llx", static_cast<unsigned long long>(id.device),
             static_cast<unsigned long long>(id.inode));
    return channel + suffix + identity;
}

void SetChannelStepHook(ChannelStepHook hook) { g_stepHook.store(hook, std::memory_order_release); }

void DestroyRecord(BlkCommShmInfoTag *record)
{
    EndHeartbeat(record);
    CloseObjects(record);
    delete record->heartbeat;
    record->heartbeat = nullptr;
    record->name.clear();
    delete record;
}

// ---- CLock -------------------------------------------------------------

CLock::CLock() { KvMutexCreate(nullptr, &m_mutex); }

CLock::~CLock()
{
    if (m_mutex != nullptr)
        KvMutexDestroy(m_mutex);
}

bool CLock::Lock() { return m_mutex != nullptr && KvMutexWait(m_mutex, KV_WAIT_INFINITE) == KV_OK; }

bool CLock::Unlock() { return m_mutex != nullptr && KvMutexRelease(m_mutex) == KV_OK; }

// ---- ChannelRef --------------------------------------------------------

ChannelRef::~ChannelRef()
{
    if (m_record != nullptr && m_record->references.fetch_sub(1) == 1)
        DestroyRecord(m_record);
}

ChannelRef &ChannelRef::operator=(ChannelRef &&other) noexcept
{
    if (this != &other) {
        ChannelRef old(m_record);
        m_record = other.m_record;
        other.m_record = nullptr;
    }
    return *this;
}

// ---- CCommShmSessionRecord ---------------------------------------------

CCommShmSessionRecord::~CCommShmSessionRecord()
{
    // The channels' objects are left to the end of the process.
    m_records.clear();
}

ChannelRef CCommShmSessionRecord::Find(void *handle)
{
    if (handle == nullptr || !m_lock.Lock())
        return ChannelRef();
    BlkCommShmInfoTag *record = nullptr;
    auto it = m_records.find(handle);
    if (it != m_records.end()) {
        record = it->second;
        record->references.fetch_add(1);
    }
    m_lock.Unlock();
    return ChannelRef(record);
}

ChannelRef CCommShmSessionRecord::Find(const std::string &name)
{
    if (!m_lock.Lock())
        return ChannelRef();
    BlkCommShmInfoTag *record = nullptr;
    for (auto &entry : m_records) {
        if (entry.second->name == name) {
            record = entry.second;
            record->references.fetch_add(1);
            break;
        }
    }
    m_lock.Unlock();
    return ChannelRef(record);
}

bool CCommShmSessionRecord::Empty()
{
    if (!m_lock.Lock())
        return false;
    const bool empty = m_records.empty();
    m_lock.Unlock();
    return empty;
}

bool CCommShmSessionRecord::Insert(void *handle, BlkCommShmInfoTag *record)
{
    if (!m_lock.Lock())
        return false;
    auto it = m_records.find(handle);
    bool inserted = it == m_records.end();
    if (inserted) {
        record->references.fetch_add(1);
        m_records[handle] = record;
    }
    m_lock.Unlock();
    return inserted;
}

ChannelRef CCommShmSessionRecord::Delete(void *handle)
{
    if (handle == nullptr || !m_lock.Lock())
        return ChannelRef();
    BlkCommShmInfoTag *record = nullptr;
    auto it = m_records.find(handle);
    if (it != m_records.end()) {
        record = it->second;
        m_records.erase(it);
    }
    m_lock.Unlock();
    return ChannelRef(record);
}

// ---- CKvShmCommunication -----------------------------------------------

KvResult CKvShmCommunication::StartAsServer(const BlkCommInitParamTag *param, void **outChannel)
{
    ChannelParams params;
    KvResult r = ReadParams(param, &params);
    if (r != KV_OK)
        return r;
    if (outChannel == nullptr)
        return KV_ERR_PARAM;
    if (!m_serverStart.Lock())
        return KV_ERR_LOCK;
    struct Unlock {
        CLock &lock;
        ~Unlock() { lock.Unlock(); }
    } unlock{m_serverStart};
    if (ChannelRef existing = m_sessions.Find(params.name)) {
        *outChannel = existing->block;
        return KV_OK;
    }
    BlkCommShmInfoTag *record = nullptr;
    r = GenerateRecord(params, 1, &record);
    if (r != KV_OK)
        return r;
    ChannelRef own(record); // released at the end: the map keeps its own reference
    record->serverId = NewServerId();
    r = StartHeartbeat(record);
    if (r != KV_OK)
        return r;
    if (!m_sessions.Insert(record->block, record))
        return KV_ERR_NOT_CONNECTED;
    *outChannel = record->block;
    return KV_OK;
}

KvResult CKvShmCommunication::Connect(const BlkCommInitParamTag *param, uint32_t timeoutMs, void **outChannel)
{
    ChannelParams params;
    KvResult r = ReadParams(param, &params);
    if (r != KV_OK)
        return r;
    if (outChannel == nullptr)
        return KV_ERR_PARAM;
    if (ChannelRef existing = m_sessions.Find(params.name)) {
        UnixEventReset(existing->connected);
        r = WaitEvent(existing->connected, timeoutMs);
        if (r == KV_OK)
            *outChannel = existing->block;
        return r;
    }
    BlkCommShmInfoTag *record = nullptr;
    r = GenerateRecord(params, 0, &record);
    if (r != KV_OK)
        return r;
    ChannelRef own(record);
    UnixEventReset(record->connected);
    r = WaitEvent(record->connected, timeoutMs);
    if (r != KV_OK)
        return r;
    if (!m_sessions.Insert(record->block, record))
        return KV_ERR_NOT_CONNECTED;
    *outChannel = record->block;
    return KV_OK;
}

KvResult CKvShmCommunication::Request(void *channel, const void *request, uint32_t requestLength,
                                      void *response, uint32_t responseSize)
{
    if (request == nullptr)
        return KV_ERR_PARAM;
    ChannelRef record = m_sessions.Find(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    if (static_cast<uint64_t>(requestLength) + kHeaderSize > BlockSize(record.get())) {
        return KV_ERR_DATA_LENGTH;
    }
    // Held for the whole exchange: one request of all processes at a time.
    KvResult r = TakeTurn(record.get());
    if (r != KV_OK)
        return r;

    uint32_t sequence = 0;
    r = LockBlock(record.get());
    if (r == KV_OK) {
        // The requester holds the channel mutex, so numbering through the
        // block gives every request of every process its own number.
        BlkShmCommHeaderTag header;
        ReadHeader(record.get(), &header);
        sequence = header.sequence + 1;
        if (sequence == 0)
            sequence = 1;
        memset(&header, 0, sizeof(header));
        header.kind = kKindRequest;
        header.command = kCommandWaitResponse;
        header.sequence = sequence;
        header.length = requestLength;
        header.offset = requestLength > 0 ? kHeaderSize : 0;
        WriteHeader(record.get(), header);
        if (requestLength > 0)
            memmove(BlockData(record.get()) + kHeaderSize, request, requestLength);
        // Announced before the block is free: a server that takes an
        // announcement always finds the request it announces.
        r = UnixEventReset(record->response);
        if (r == KV_OK)
            r = UnixEventSet(record->request);
        KvShareMemUnlock(record->block);
    }

    // The answer is looked for in the block whether or not its event came:
    // a server that died between writing it and setting the event left it
    // there. The request is given up when no server beats, or when the
    // exchange shows no progress for the silence limit: not taken though a
    // server beats, or taken by a server that died or stopped with it,
    // whatever other server of the name beats.
    ProgressWatch exchange(kPeerSilenceMs);
    bool answered = false;
    while (r == KV_OK) {
        if (Probe(record.get()) != KV_OK) {
            r = KV_ERR_NOT_CONNECTED;
            break;
        }
        if (WaitEvent(record->response, kResponseStepMs) == kWaitsEnded || LockBlock(record.get()) != KV_OK) {
            r = KV_ERR_NOT_CONNECTED;
            break;
        }
        BlkShmCommHeaderTag answer;
        ReadHeader(record.get(), &answer);
        answered = answer.kind == kKindNotification && answer.sequence == sequence;
        if (answered && response != nullptr)
            r = CopyPayload(record.get(), answer, response, responseSize);
        KvShareMemUnlock(record->block);
        if (answered)
            break;
        exchange.Saw(MarkOf(answer));
        if (exchange.Still())
            r = KV_ERR_NOT_CONNECTED;
    }
    if (sequence != 0 && !answered)
        Withdraw(record.get(), sequence);
    UnixMtxRelease(record->mutex);
    return r;
}

KvResult CKvShmCommunication::Listen(void *channel, void *buffer, uint32_t *ioSize)
{
    ChannelRef record = m_sessions.Find(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    if (buffer == nullptr || ioSize == nullptr)
        return KV_ERR_PARAM;
    // A server that dies before it has marked the request as taken leaves
    // it announced for the next server of the name.
    KvResult r = UnixEventTake(record->request, kListenMs);
    if (r != KV_OK)
        return r;
    StepReached(ChannelStep::kTaken);
    r = LockBlock(record.get());
    if (r != KV_OK) {
        // The announcement stays for the next listen of any server.
        UnixEventSet(record->request);
        return r;
    }
    BlkShmCommHeaderTag header;
    ReadHeader(record.get(), &header);
    // Nothing to serve: an answer (the announcement outlived its request),
    // or a request this server took already.
    if (header.kind != kKindRequest ||
        (header.taker == record->serverId && header.sequence == record->listenedSequence.load())) {
        UnixEventReset(record->request);
        KvShareMemUnlock(record->block);
        return kWaitExpired;
    }
    // Marked as this server's before the announcement goes, both under the
    // block's lock, so that no new request comes between them. A request
    // another server marked is announced again only when that server died
    // before the announcement went: it is served here.
    header.taker = record->serverId;
    header.beat = 0;
    WriteHeader(record.get(), header);
    StepReached(ChannelStep::kMarked);
    UnixEventReset(record->request);
    header.offset = kHeaderSize; // requests always carry their payload at 256
    r = CopyPayload(record.get(), header, buffer, *ioSize);
    if (r == KV_OK) {
        record->listenedSequence.store(header.sequence);
        record->serving.store(header.sequence);
    }
    KvShareMemUnlock(record->block);
    if (r != KV_OK)
        return r;
    *ioSize = header.length;
    StepReached(ChannelStep::kListened);
    return KV_OK;
}

KvResult CKvShmCommunication::Notify(void *channel, const BlkCommNotifyDataTag *data)
{
    ChannelRef record = m_sessions.Find(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    if (data == nullptr)
        return KV_ERR_PARAM;
    KvResult r = LockBlock(record.get());
    if (r != KV_OK) {
        // Not answered: the request's beat stops, and its requester ends.
        record->serving.store(0);
        return r;
    }
    BlkShmCommHeaderTag current;
    ReadHeader(record.get(), &current);
    const uint32_t answered = record->listenedSequence.load();
    if (current.kind == kKindRequest && current.sequence != answered) {
        // A newer request replaced the one this answers (its requester is
        // gone): the late answer must not overwrite it or reach its requester.
        KvShareMemUnlock(record->block);
        record->serving.store(0);
        return KV_ERR_NOT_CONNECTED;
    }
    BlkShmCommHeaderTag header;
    memset(&header, 0, sizeof(header));
    header.kind = kKindNotification;
    header.signal = data->signal;
    header.sequence = answered;
    // The request's taker stays: until the kind changes, the header is the
    // request this server took.
    header.taker = current.taker;
    header.beat = current.beat;
    if (data->payload != nullptr && data->length != 0 &&
        static_cast<uint64_t>(data->length) + kHeaderSize <= BlockSize(record.get())) {
        memcpy(BlockData(record.get()) + kHeaderSize, data->payload, data->length);
        header.length = data->length;
        header.offset = kHeaderSize;
    }
    StepReached(ChannelStep::kAnswering);
    WriteHeaderKindLast(record.get(), header);
    KvShareMemUnlock(record->block);
    // Answered: the heartbeat beats for it no more.
    record->serving.store(0);
    StepReached(ChannelStep::kAnswered);
    r = UnixEventSet(record->response);
    StepReached(ChannelStep::kSignalled);
    return r;
}

KvResult CKvShmCommunication::IsConnected(void *channel, EnBool *connected)
{
    if (connected != nullptr)
        *connected = 0;
    ChannelRef record = m_sessions.Find(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    KvResult r = Probe(record.get());
    if (r == KV_OK && connected != nullptr)
        *connected = 1;
    return r;
}

KvResult CKvShmCommunication::WaitForSingleSignal(void *channel, EN_COMMUNICATION_SIGNAL signal,
                                                  uint32_t timeoutMs, void *buffer, uint32_t size)
{
    (void)signal; // any notification ends the wait
    ChannelRef record = m_sessions.Find(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    const uint64_t start = KvOsGetTickCount64();
    for (;;) {
        if (WaitsEnded())
            return kWaitsEnded;
        if (KvOsGetTickCount64() - start > timeoutMs)
            return KV_ERR_TIMEOUT;
        if (UnixEventWait(record->response, kNotificationStepMs) == KV_OK)
            break;
    }
    UnixEventReset(record->response);
    KvResult r = LockBlock(record.get());
    if (r != KV_OK)
        return r;
    BlkShmCommHeaderTag header;
    ReadHeader(record.get(), &header);
    if (buffer != nullptr)
        r = CopyPayload(record.get(), header, buffer, size);
    KvShareMemUnlock(record->block);
    return r;
}

KvResult CKvShmCommunication::IsInFolder(void *channel, EnBool *inFolder)
{
    if (inFolder != nullptr)
        *inFolder = 0;
    ChannelRef record = m_sessions.Find(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    if (inFolder == nullptr)
        return KV_ERR_PARAM;
    if (FileAtItsPath(record->block->file) && FileAtItsPath(record->mutex->file))
        *inFolder = 1;
    return KV_OK;
}

KvResult CKvShmCommunication::HasPeer(void *channel, EnBool *peer)
{
    if (peer != nullptr)
        *peer = 0;
    ChannelRef record = m_sessions.Find(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    bool held = false;
    if (peer == nullptr || !FileHeldElsewhere(record->block->file, &held))
        return KV_ERR_PARAM;
    *peer = held ? 1 : 0;
    return KV_OK;
}

bool CKvShmCommunication::Idle() { return m_sessions.Empty(); }

KvResult CKvShmCommunication::Disconnect(void *channel)
{
    ChannelRef record = m_sessions.Delete(channel);
    if (!record)
        return KV_ERR_NOT_CONNECTED;
    // The heartbeat ends now; the objects close with the last reference.
    if (record->server)
        EndHeartbeat(record.get());
    return KV_OK;
}

} // namespace kv

namespace {

// One instance per copy of the library, made when it is loaded. It is none
// of the exit handlers' objects: a thread still inside a call while exit()
// runs them, or a start racing the exit, still finds its channels. It goes
// after them, or when the library is unloaded after the library's own
// unload handlers (the lowest priority number: after the other destructor
// functions and the handlers of the library's statics), and only once no
// channel is open: a channel still open (a call still under way, a child's
// copy of its parent's channels) keeps it, and its records, to the end of
// the process.
std::atomic<kv::CKvShmCommunication *> g_communication{new kv::CKvShmCommunication};
// A child after fork connects its channels afresh: its copy of the parent's
// instance holds the parent's channels, whose locks a thread of the parent
// may have held at the fork. That copy stays referenced here, never used.
std::atomic<kv::CKvShmCommunication *> g_parentCommunication{nullptr};

__attribute__((destructor(101))) void EndCommunication()
{
    kv::CKvShmCommunication *communication = g_communication.load();
    if (communication && communication->Idle()) {
        g_communication.store(nullptr);
        delete communication;
    }
}

// The instance of this process, or null once it is gone.
kv::CKvShmCommunication *Communication()
{
    kv::CKvShmCommunication *current = g_communication.load(std::memory_order_acquire);
    while (current != nullptr && current->Maker() != getpid()) {
        kv::CKvShmCommunication *fresh = new (std::nothrow) kv::CKvShmCommunication;
        if (fresh == nullptr)
            return nullptr;
        if (g_communication.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) {
            g_parentCommunication.store(current, std::memory_order_release);
            return fresh;
        }
        // Another thread of the child made it first: current is now that one.
        delete fresh;
    }
    return current;
}

} // namespace

extern "C" {

void KvCommSetEndCheck(PFN_KvCommEnded ended) { kv::g_endCheck.store(ended, std::memory_order_release); }

KvResult KvIpcFolderEventName(const char *name, char *out, uint32_t size)
{
    if (name == nullptr || name[0] == '\0' || out == nullptr)
        return KV_ERR_PARAM;
    kv::ChannelFileId folder;
    if (!kv::IpcFolderIdentity(&folder.device, &folder.inode))
        return KV_ERR_OPEN;
    const std::string full = kv::ChannelEventName(name, "", folder);
    if (full.size() + 1 > size)
        return KV_ERR_BUFFER_TOO_SMALL;
    memcpy(out, full.c_str(), full.size() + 1);
    return KV_OK;
}

KvResult KvCommConnectAsServer(const BlkCommInitParamTag *param, void **outChannel)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->StartAsServer(param, outChannel) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommConnect(const BlkCommInitParamTag *param, uint32_t timeoutMs, void **outChannel)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->Connect(param, timeoutMs, outChannel) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommCommit(void *channel, const void *request, uint32_t requestLength, void *response,
                      uint32_t responseSize)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->Request(channel, request, requestLength, response, responseSize) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommListen(void *channel, void *buffer, uint32_t *ioSize)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->Listen(channel, buffer, ioSize) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommNotify(void *channel, const BlkCommNotifyDataTag *data)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->Notify(channel, data) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommIsConnected(void *channel, EnBool *connected)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->IsConnected(channel, connected) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommIsInFolder(void *channel, EnBool *inFolder)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->IsInFolder(channel, inFolder) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommHasPeer(void *channel, EnBool *peer)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->HasPeer(channel, peer) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommWaitForSignal(void *channel, EN_COMMUNICATION_SIGNAL signal, uint32_t timeoutMs, void *buffer,
                             uint32_t size)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->WaitForSingleSignal(channel, signal, timeoutMs, buffer, size) : KV_ERR_NOT_CONNECTED;
}

KvResult KvCommDisconnect(void *channel)
{
    kv::CKvShmCommunication *c = Communication();
    return c ? c->Disconnect(channel) : KV_ERR_NOT_CONNECTED;
}

} // extern "C"
