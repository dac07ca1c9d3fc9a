/* Shared-memory message channel, sockets, compression, lock-free queue. */
#ifndef KVBASE_KV_COMM_H
#define KVBASE_KV_COMM_H

#include "kvbase/kv_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared-memory message channel ---------------------------------- */

/* 32-bit truth value. */
typedef uint32_t EnBool;

/* A code chosen by the notifier; the dialog server answers with 3, an empty
   default answer carries 2. */
typedef uint32_t EN_COMMUNICATION_SIGNAL;

/* The message header at offset 0 of a channel's block; the payload follows
   at offset 256. Little-endian on this platform. */
typedef struct BlkShmCommHeaderTag {
    uint32_t kind;     /* 0 request, 1 notification */
    uint32_t signal;   /* 0 in requests; the notifier's signal */
    uint32_t command;  /* 2 in requests, 0 in notifications */
    uint32_t sequence; /* request number, echoed by its answer */
    uint32_t length;   /* payload bytes */
    uint32_t offset;   /* 256 with a payload, else 0 */
    uint32_t taker;    /* requests: the server that took it, 0 until one did */
    uint32_t beat;     /* requests: advanced by the taker's heartbeat while it works on it */
    uint8_t reserved[224];
} BlkShmCommHeaderTag;

typedef struct BlkCommShmInitParamTag {
    uint8_t reserved[264];
    char name[260];    /* the channel name, NUL-terminated */
    uint32_t dataSize; /* payload capacity of the block */
} BlkCommShmInitParamTag;

typedef struct BlkCommInitParamTag {
    uint32_t type; /* 2: global flag and extra data are passed on */
    BlkCommShmInitParamTag shm;
    uint32_t global;
    uint8_t extra[260];
} BlkCommInitParamTag;

typedef struct BlkCommNotifyDataTag {
    uint32_t signal;
    const void *payload;
    uint32_t length;
} BlkCommNotifyDataTag;

/* Answers non-zero once the waits on this library copy's channels are to
   end (the token library ends): a request's turn and its answer, a connect
   and a heartbeat probe look at it every 100 ms and then end as "not
   connected". NULL, the default, ends none. */
typedef int (*PFN_KvCommEnded)(void);
void KvCommSetEndCheck(PFN_KvCommEnded ended);

/* Channel handles are opaque and unique inside the process. */
KvResult KvCommConnectAsServer(const BlkCommInitParamTag *param, void **outChannel);
KvResult KvCommConnect(const BlkCommInitParamTag *param, uint32_t timeoutMs, void **outChannel);
/* Sends one request and waits, while the server's heartbeat lasts and the
   exchange shows progress (taken within 5 s, and its taker beating for it),
   for its answer; request and response may share one buffer. Every wait of
   it is bounded: a turn or a block held by a stopped process is given up. */
KvResult KvCommCommit(void *channel, const void *request, uint32_t requestLength, void *response,
                      uint32_t responseSize);
KvResult KvCommListen(void *channel, void *buffer, uint32_t *ioSize);
KvResult KvCommNotify(void *channel, const BlkCommNotifyDataTag *data);
KvResult KvCommIsConnected(void *channel, EnBool *connected);
/* Whether the channel's files are still those its name opens in the IPC
   folder: 0 once they (or the folder) were deleted or replaced, when nobody
   who opens the name reaches this channel any more. */
KvResult KvCommIsInFolder(void *channel, EnBool *inFolder);
/* Whether another process has the channel open: for a channel only two
   processes open (a dialog session's), whether its other end still runs,
   judged by a hold the kernel drops with that process, in whatever
   process-id namespace it runs. */
KvResult KvCommHasPeer(void *channel, EnBool *peer);
KvResult KvCommWaitForSignal(void *channel, EN_COMMUNICATION_SIGNAL signal, uint32_t timeoutMs, void *buffer,
                             uint32_t size);
KvResult KvCommDisconnect(void *channel);

/* ---- Socket toolkit (IPv4) ------------------------------------------ */

typedef struct BlkCommSocketParamTag {
    const char *address; /* dotted IPv4 text */
    uint16_t port;       /* host order */
    int32_t backlog;     /* stream server only */
} BlkCommSocketParamTag;

typedef struct BlkCommPeerInfoTag {
    char *address; /* caller buffer of at least 4096 bytes */
    uint16_t port;
} BlkCommPeerInfoTag;

/* Transport types and timeout selectors. */
#define KV_COMM_STREAM 0u
#define KV_COMM_DATAGRAM 1u
#define KV_COMM_RECV_TIMEOUT 1
#define KV_COMM_SEND_TIMEOUT 2

/* Destination of datagram sends of each half (one configuration per half). */
extern BlkCommSocketParamTag g_blkCommClientParam;
extern BlkCommSocketParamTag g_blkCommSerParam;

KvResult KvCommClientInit(uint32_t type, const BlkCommSocketParamTag *param, uint64_t *outSocket);
KvResult KvCommClientSendData(uint64_t sock, const void *data, int32_t length);
KvResult KvCommClientRecvData(uint64_t sock, void *buffer, int32_t *ioLength);
KvResult KvCommClientGetParam(uint64_t sock, int32_t which, int32_t *seconds);
KvResult KvCommClientSetParam(uint64_t sock, int32_t which, const int32_t *seconds);
KvResult KvCommClientMulticast(uint64_t sock, const char *group);
KvResult KvCommClientGetServerInfo(uint64_t sock, BlkCommPeerInfoTag *info);
KvResult KvCommClientRelease(void);

KvResult KvCommServerInit(uint32_t type, const BlkCommSocketParamTag *param, uint64_t *outSocket);
KvResult KvCommServerWaitConnect(uint64_t listenSocket, uint64_t *outSocket);
KvResult KvCommServerRecvData(uint64_t sock, void *buffer, int32_t *ioLength);
KvResult KvCommServerSendData(uint64_t sock, const void *data, int32_t length);
KvResult KvCommServerGetParam(uint64_t sock, int32_t which, int32_t *seconds);
KvResult KvCommServerSetParam(uint64_t sock, int32_t which, const int32_t *seconds);
KvResult KvCommServerGetClientInfo(uint64_t sock, BlkCommPeerInfoTag *info);
KvResult KvCommServerRelease(void);

/* ---- LZ4 raw blocks ------------------------------------------------- */

KvResult KvLz4CompressInit(void **outHandle);
KvResult KvLz4CompressDeinit(void **ioHandle);
/* NULL destination: stores the bound. A capacity below the bound stores the
   bound and gives KV_ERR_BUFFER_TOO_SMALL. */
KvResult KvLz4CompressData(void *handle, int32_t acceleration, const void *source, uint32_t sourceLength,
                           void *destination, uint32_t *ioDestinationLength);
KvResult KvLz4DecompressData(const void *source, int32_t sourceLength, void *destination, uint32_t *ioLength);

#ifdef __cplusplus
}

/* ---- Lock-free queue of log records --------------------------------- */

/* One log record, copied whole. */
typedef struct tagBlkLogItem {
    uint8_t data[5120];
} tagBlkLogItem;

/* The queue's buffer: six 32-bit words in host order and reserved room, then
   N slots of one record each (the record at position p in slot p mod N) and
   one reserved byte. Positions are free-running counters. */
typedef struct BlkLockfreeQueueTag {
    int32_t capacity;  /* N, a power of two; 0 means no queue */
    int32_t reserve;   /* reserve position (producers) */
    int32_t read;      /* read position (consumers) */
    int32_t commit;    /* commit position (producers) */
    int32_t heartbeat; /* consumer heartbeat count */
    int32_t listening; /* consumer listening count */
    uint8_t reserved[40];
    /* tagBlkLogItem slots[N]; uint8_t reservedEnd; */
} BlkLockfreeQueueTag;
static_assert(sizeof(BlkLockfreeQueueTag) == 64, "queue header is 64 bytes");

/* A multi-producer, multi-consumer ring of log records in a caller buffer
   (which may lie in shared memory) of CalcBufferLen(N) bytes, N a power of
   two. The object never frees the buffer. */
class CLockfreeArrayQueue {
public:
    CLockfreeArrayQueue();
    virtual ~CLockfreeArrayQueue();

    /* attach 0 creates the queue in the buffer, 1 joins a queue made there. */
    uint32_t Initialize(void *buffer, uint32_t bufferLength, uint32_t capacity, uint32_t attach);
    void Finalize();
    static uint32_t CalcBufferLen(uint32_t capacity);
    uint32_t PosToIndex(uint32_t position) const;
    static bool CheckBuffer(const void *buffer, uint32_t capacity);

    /* 0 pushed, 0xFFFFFFFF full, 1 unbound. */
    uint32_t Push(const tagBlkLogItem &item);
    /* 0 with *ioCount records taken, 0xFFFFFFFF empty, 1 bad call. */
    uint32_t Pop(tagBlkLogItem *items, uint32_t *ioCount);
    uint32_t Discard(uint32_t count);
    uint32_t Count() const;
    uint32_t AddConsumerHeartbeatCount();
    uint32_t GetConsumerHeartbeatCount() const;
    uint32_t AddConsumerListeningCount();
    uint32_t SubConsumerListeningCount();
    uint32_t ResetConsumerListeningCount();
    uint32_t GetConsumerListeningCount() const;

private:
    bool Bound() const;
    BlkLockfreeQueueTag *Header() const;
    tagBlkLogItem *Slot(uint32_t position) const;

    uint8_t *m_buffer;
    uint32_t m_capacity;
};
#endif

#endif
