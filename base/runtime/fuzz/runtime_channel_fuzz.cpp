// The message channel's block as another process of the IPC folder may leave
// it: any header and payload, read by the server's listen and its answer, by
// a client's wait for a notification, and by a request reading its answer or
// withdrawing itself once its waits end. Input: a byte choosing the reader, a
// little-endian 16-bit size of the reader's buffer, a 16-bit length of the
// first block image, that image, and a second one (the rest). An image is
// written from the block's start (header, then payload) over zeros. The
// listen gets the first image and its answer meets the second; a request's
// answer is the first image with the request's own number (as an answer, or
// still as the request when the waits end), the request's payload the second.
#include "kv_channel_events.h"
#include "runtime/ipc_event.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr uint32_t kDataSize = 1024;
constexpr uint32_t kBlockSize = kDataSize + sizeof(BlkShmCommHeaderTag);

enum Reader { kListen, kSignal, kAnswer, kWithdraw, kReaders };

std::atomic<bool> g_ended{false};
int Ended() { return g_ended.load() ? 1 : 0; }

void Check(bool ok)
{
    if (!ok)
        abort();
}

// The channel, served by this process, and its two events as another
// process opens them; closed at the exit, so no file or event set stays.
struct Channel {
    void *handle = nullptr;
    BlkShareMemTag *block = nullptr;
    BlkEventTag *request = nullptr;
    BlkEventTag *response = nullptr;

    Channel()
    {
        KvCommonLibInit();
        const std::string name = "kvfuzz_channel_" + std::to_string(getpid());
        BlkCommInitParamTag param;
        memset(&param, 0, sizeof(param));
        param.type = 1;
        snprintf(param.shm.name, sizeof(param.shm.name), "%s", name.c_str());
        param.shm.dataSize = kDataSize;
        Check(KvCommConnectAsServer(&param, &handle) == KV_OK);
        block = static_cast<BlkShareMemTag *>(handle);
        uint32_t created = 0;
        Check(kv::UnixEventCreate(kvtest::ChannelEventName(name, "_Event_Request").c_str(), &created,
                                  &request, kv::IpcAccess::kOwnerOnly) == KV_OK);
        Check(kv::UnixEventCreate(kvtest::ChannelEventName(name, "_Event_Response").c_str(), &created,
                                  &response, kv::IpcAccess::kOwnerOnly) == KV_OK);
        KvCommSetEndCheck(Ended);
    }
    ~Channel()
    {
        KvCommSetEndCheck(nullptr);
        kv::UnixEventClose(request);
        kv::UnixEventClose(response);
        KvCommDisconnect(handle);
        KvCommonLibRelease();
    }

    uint8_t *Bytes() const
    {
        void *bytes = nullptr;
        Check(KvShareMemGetData(block, &bytes) == KV_OK);
        return static_cast<uint8_t *>(bytes);
    }

    void Write(const uint8_t *image, uint32_t length)
    {
        static const uint8_t kZeros[kBlockSize] = {};
        Check(KvShareMemWrite(block, 0, kZeros, kBlockSize) == KV_OK);
        if (length > 0)
            Check(KvShareMemWrite(block, 0, image, std::min(length, kBlockSize)) == KV_OK);
    }
};

Channel &TheChannel()
{
    static Channel channel;
    return channel;
}

// A buffer of exactly the size, so that a write past it is seen.
std::unique_ptr<uint8_t[]> Buffer(uint32_t size) { return std::unique_ptr<uint8_t[]>(new uint8_t[size]); }

// Answers the next request with the image under the request's own number.
void AnswerWith(Channel &c, const uint8_t *image, uint32_t length, bool asAnswer)
{
    if (kv::UnixEventWait(c.request, 2000) != KV_OK)
        return;
    kv::UnixEventReset(c.request);
    BlkShmCommHeaderTag asked;
    memcpy(&asked, c.Bytes(), sizeof asked);
    uint8_t answer[kBlockSize] = {};
    memcpy(answer, image, std::min(length, kBlockSize));
    BlkShmCommHeaderTag header;
    memcpy(&header, answer, sizeof header);
    header.kind = asAnswer ? 1 : 0;
    header.sequence = asked.sequence;
    memcpy(answer, &header, sizeof header);
    c.Write(answer, kBlockSize);
    if (!asAnswer)
        g_ended.store(true);
    kv::UnixEventSet(c.response);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5 || size > 4 * kBlockSize)
        return 0;
    Channel &c = TheChannel();
    const Reader reader = Reader(data[0] % kReaders);
    const uint32_t room = uint32_t(data[1] | data[2] << 8);
    const uint32_t firstLength = std::min<uint32_t>(uint32_t(data[3] | data[4] << 8), uint32_t(size - 5));
    const uint8_t *first = data + 5;
    const uint8_t *second = first + firstLength;
    const uint32_t secondLength = uint32_t(size - 5 - firstLength);
    std::unique_ptr<uint8_t[]> buffer = Buffer(room);

    switch (reader) {
    case kListen: {
        c.Write(first, firstLength);
        kv::UnixEventSet(c.request);
        uint32_t got = room;
        if (KvCommListen(c.handle, buffer.get(), &got) == KV_OK) {
            Check(got <= room);
            c.Write(second, secondLength);
            BlkCommNotifyDataTag answer;
            memset(&answer, 0, sizeof answer);
            answer.payload = buffer.get();
            answer.length = got;
            KvCommNotify(c.handle, &answer);
        }
        break;
    }
    case kSignal:
        c.Write(first, firstLength);
        kv::UnixEventSet(c.response);
        KvCommWaitForSignal(c.handle, 0, 1000, buffer.get(), room);
        break;
    case kAnswer:
    case kWithdraw: {
        std::thread server(AnswerWith, std::ref(c), first, firstLength, reader == kAnswer);
        const uint32_t asked = std::min(secondLength, kDataSize);
        KvCommCommit(c.handle, asked ? second : buffer.get(), asked, buffer.get(), room);
        server.join();
        break;
    }
    case kReaders:
        break;
    }
    g_ended.store(false);
    c.Write(nullptr, 0);
    kv::UnixEventReset(c.request);
    kv::UnixEventReset(c.response);
    return 0;
}
