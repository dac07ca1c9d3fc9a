// The shared-memory message channel: one block of named shared memory, a
// named mutex serialising requesters, and the request, response and connected
// events, with a server heartbeat on the connected event.
#ifndef KV_RUNTIME_COMM_CHANNEL_H
#define KV_RUNTIME_COMM_CHANNEL_H

#include "kvbase.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

namespace kv {

// A holder of one unnamed mutex.
class CLock {
public:
    CLock();
    ~CLock();
    CLock(const CLock &) = delete;
    CLock &operator=(const CLock &) = delete;
    bool Lock();
    bool Unlock();

private:
    BlkMutexTag *m_mutex = nullptr;
};

struct BlkCommShmInfoTag;

// Which file a channel's block is: its device and inode. The channel's
// events carry it in their names (and so in their System V keys): channels
// of one name whose blocks are different files (servers of two IPC folders,
// or a server whose files were deleted and the one started after it) never
// share an event. No other file takes the inode while a process holds the
// block open.
struct ChannelFileId {
    uint64_t device = 0;
    uint64_t inode = 0;
};

// The name of a channel's event: the channel's name, the event's suffix and
// the block's identity.
std::string ChannelEventName(const std::string &channel, const char *suffix, const ChannelFileId &id);

// Steps of one exchange on the server's side, where a server can die or stop.
enum class ChannelStep {
    kTaken,     // the announcement consumed, nothing marked yet
    kMarked,    // marked as this server's, the block still locked
    kListened,  // handed to the server to work on
    kAnswering, // the answer's payload written, the block still locked
    kAnswered,  // the answer in the block, its event not set yet
    kSignalled, // the answer's event set
};
// Called in the server's thread at each step; tests stop or kill a server
// there. None by default.
using ChannelStepHook = void (*)(ChannelStep step);
void SetChannelStepHook(ChannelStepHook hook);

struct HeartbeatContext {
    BlkCommShmInfoTag *record = nullptr; // the server record it beats for
    std::atomic<BlkThreadTag *> thread{nullptr};
};

// One open channel of the process. Reference-counted: the session map holds
// one reference and every call in progress holds one, so a disconnect never
// frees a record another thread is using; the last reference closes the
// channel's objects.
struct BlkCommShmInfoTag {
    std::atomic<int32_t> references{1};
    BlkShareMemTag *block = nullptr;
    BlkMutexTag *mutex = nullptr;
    BlkEventTag *request = nullptr;
    BlkEventTag *response = nullptr;
    BlkEventTag *connected = nullptr;
    std::string name;
    ChannelFileId id; // of the block
    uint32_t server = 0;
    HeartbeatContext *heartbeat = nullptr;     // server records only
    std::atomic<uint32_t> listenedSequence{0}; // server: the request being answered
    // Server: what this server writes as the taker of a request, and the
    // request it took and has not answered yet (0: none).
    uint32_t serverId = 0;
    std::atomic<uint32_t> serving{0};
    std::atomic<bool> heartbeatEnded{false};
};

// A counted reference to a record.
class ChannelRef {
public:
    ChannelRef() = default;
    explicit ChannelRef(BlkCommShmInfoTag *record) : m_record(record) {}
    ~ChannelRef();
    ChannelRef(ChannelRef &&other) noexcept : m_record(other.m_record) { other.m_record = nullptr; }
    ChannelRef &operator=(ChannelRef &&other) noexcept;
    ChannelRef(const ChannelRef &) = delete;
    ChannelRef &operator=(const ChannelRef &) = delete;
    BlkCommShmInfoTag *operator->() const { return m_record; }
    BlkCommShmInfoTag *get() const { return m_record; }
    explicit operator bool() const { return m_record != nullptr; }

private:
    BlkCommShmInfoTag *m_record = nullptr;
};

// Handle → record of the process's open channels, under one CLock.
class CCommShmSessionRecord {
public:
    ~CCommShmSessionRecord();
    ChannelRef Find(void *handle);
    ChannelRef Find(const std::string &name);
    // Enters the record under the handle, taking a reference for the map.
    bool Insert(void *handle, BlkCommShmInfoTag *record);
    // Removes the entry and hands its reference to the caller.
    ChannelRef Delete(void *handle);
    // Whether no channel is open.
    bool Empty();

private:
    CLock m_lock;
    std::map<void *, BlkCommShmInfoTag *> m_records;
};

class CKvShmCommunication {
public:
    KvResult StartAsServer(const BlkCommInitParamTag *param, void **outChannel);
    KvResult Connect(const BlkCommInitParamTag *param, uint32_t timeoutMs, void **outChannel);
    KvResult Request(void *channel, const void *request, uint32_t requestLength, void *response,
                     uint32_t responseSize);
    KvResult Listen(void *channel, void *buffer, uint32_t *ioSize);
    KvResult Notify(void *channel, const BlkCommNotifyDataTag *data);
    KvResult IsConnected(void *channel, EnBool *connected);
    KvResult IsInFolder(void *channel, EnBool *inFolder);
    KvResult HasPeer(void *channel, EnBool *peer);
    KvResult WaitForSingleSignal(void *channel, EN_COMMUNICATION_SIGNAL signal, uint32_t timeoutMs,
                                 void *buffer, uint32_t size);
    KvResult Disconnect(void *channel);
    // Whether no channel of the process is open.
    bool Idle();
    // The process that made it: a child after fork makes one of its own.
    pid_t Maker() const { return m_maker; }

private:
    const pid_t m_maker = getpid();
    CCommShmSessionRecord m_sessions;
    // Held by a server start from its look-up to its insert, so that two
    // threads starting one name get one channel (and one heartbeat).
    CLock m_serverStart;
};

// Closes every object of a record and frees it.
void DestroyRecord(BlkCommShmInfoTag *record);

} // namespace kv

#endif
