// The shared-memory message channel with real server and client processes.
#include "ipc_peer_process.h"
#include "ipc_test_support.h"
#include "kv_channel_events.h"

#include "runtime/ipc_event.h"
#include "runtime/ipc_sharemem.h"

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

BlkCommInitParamTag Param(const std::string &name, uint32_t dataSize = 4096)
{
    BlkCommInitParamTag param;
    memset(&param, 0, sizeof(param));
    param.type = 1;
    snprintf(param.shm.name, sizeof(param.shm.name), "%s", name.c_str());
    param.shm.dataSize = dataSize;
    return param;
}

const char *const kEventSuffixes[] = {"_Event_Request", "_Event_Response", "_Event_Connected"};

// The names of the channel's events, taken while its block exists.
std::vector<std::string> EventNames(const std::string &name)
{
    std::vector<std::string> names;
    for (const char *suffix : kEventSuffixes) {
        names.push_back(kvtest::ChannelEventName(name, suffix));
        EXPECT_FALSE(names.back().empty()) << "no block of " << name;
    }
    return names;
}

// Nothing of the channel is left: files and the semaphore sets of its events.
void ExpectNoTraces(const std::string &name, const std::vector<std::string> &events)
{
    EXPECT_FALSE(PathExists(ObjectPath(name, kv::kObjectKindShm)));
    EXPECT_FALSE(PathExists(ObjectPath(name + "_Mutex_Communication", kv::kObjectKindMutex)));
    for (const std::string &event : events)
        EXPECT_FALSE(EventSetExists(event)) << event;
}

class IpcChannelTest : public ::testing::Test {
protected:
    void SetUp() override { KvCommonLibInit(); }
    void TearDown() override { KvCommonLibRelease(); }

    // Starts a server peer for the channel.
    static void Serve(PeerProcess &server, const std::string &name, uint32_t dataSize = 4096)
    {
        ASSERT_EQ(KV_OK, server.AskCode("cserve " + std::to_string(dataSize) + " " + name));
    }

    static void *Connect(const std::string &name)
    {
        BlkCommInitParamTag param = Param(name);
        void *channel = nullptr;
        EXPECT_EQ(KV_OK, KvCommConnect(&param, 2000, &channel));
        return channel;
    }
};

TEST_F(IpcChannelTest, RoundTripsAndLengthLimits)
{
    const std::string name = UniqueName("round trip");
    std::vector<std::string> events;
    {
        PeerProcess server;
        Serve(server, name);
        events = EventNames(name);
        void *channel = Connect(name);
        ASSERT_NE(nullptr, channel);

        for (uint32_t length : {1044u, 4096u, 1u}) {
            std::vector<uint8_t> request(length), response(length, 0);
            for (uint32_t i = 0; i < length; ++i)
                request[i] = static_cast<uint8_t>(i * 31 + length);
            EXPECT_EQ(KV_OK, KvCommCommit(channel, request.data(), length, response.data(), length));
            EXPECT_EQ(request, response) << length;
        }
        // One buffer serves as request and response.
        char shared[16] = "same buffer";
        EXPECT_EQ(KV_OK, KvCommCommit(channel, shared, 12, shared, sizeof(shared)));
        EXPECT_STREQ("same buffer", shared);

        std::vector<uint8_t> big(4097, 0xAB), small(1044, 0);
        EXPECT_EQ(KV_ERR_DATA_LENGTH, KvCommCommit(channel, big.data(), 4097, big.data(), 4097));
        EXPECT_EQ(KV_ERR_BUFFER_TOO_SMALL, KvCommCommit(channel, big.data(), 4096, small.data(), 1044));
        EXPECT_EQ(0u, KvMemCmpValue(small.data(), 0, 1044));
        // The refused request never reached the server: the next answer is ours.
        char text[8] = "after";
        char answer[8] = {0};
        EXPECT_EQ(KV_OK, KvCommCommit(channel, text, 6, answer, sizeof(answer)));
        EXPECT_STREQ("after", answer);

        // The channel's objects are private to their owner.
        struct stat st;
        ASSERT_EQ(0, stat(ObjectPath(name, kv::kObjectKindShm).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777u);
        struct semid_ds status;
        int set = semget(kvtest::ChannelEventKey(name, "_Event_Request"), 0, 0);
        ASSERT_GE(set, 0);
        ASSERT_EQ(0, semctl(set, 0, IPC_STAT, &status));
        EXPECT_EQ(0600u, status.sem_perm.mode & 0777u);

        EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
        EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommCommit(channel, text, 6, answer, sizeof(answer)));
    }
    ExpectNoTraces(name, events);
}

TEST_F(IpcChannelTest, ServerProcessHandlesAndConnectFailures)
{
    const std::string name = UniqueName("own server");
    BlkCommInitParamTag param = Param(name, 512);
    void *server = nullptr;
    ASSERT_EQ(KV_OK, KvCommConnectAsServer(&param, &server));
    std::vector<std::string> events = EventNames(name);
    void *again = nullptr;
    EXPECT_EQ(KV_OK, KvCommConnectAsServer(&param, &again));
    EXPECT_EQ(server, again);
    void *client = nullptr;
    EXPECT_EQ(KV_OK, KvCommConnect(&param, 1000, &client));
    EXPECT_EQ(server, client);
    EnBool connected = 0;
    EXPECT_EQ(KV_OK, KvCommIsConnected(server, &connected));
    EXPECT_EQ(1u, connected);

    // Idle listen and notification waits time out as their steps say.
    char buffer[600];
    uint32_t size = sizeof(buffer);
    auto start = Clock::now();
    EXPECT_EQ(11u, KvCommListen(server, buffer, &size));
    EXPECT_LT(ElapsedMs(start), 500);
    start = Clock::now();
    EXPECT_EQ(KV_ERR_TIMEOUT, KvCommWaitForSignal(server, 3, 200, buffer, sizeof(buffer)));
    EXPECT_GE(ElapsedMs(start), 190);

    // A notification whose payload does not fit the block arrives without it.
    BlkCommNotifyDataTag note = {5, buffer, 300};
    EXPECT_EQ(KV_OK, KvCommNotify(server, &note));
    EXPECT_EQ(KV_OK, KvCommWaitForSignal(server, 5, 1000, buffer, sizeof(buffer)));
    note.length = 513; // 513 + 256 > 768
    EXPECT_EQ(KV_OK, KvCommNotify(server, &note));
    EXPECT_EQ(KV_OK, KvCommWaitForSignal(server, 5, 1000, nullptr, 0));
    BlkShmCommHeaderTag header;
    ASSERT_EQ(KV_OK, KvShareMemRead(static_cast<BlkShareMemTag *>(server), 0, &header, sizeof(header)));
    EXPECT_EQ(0u, header.length);
    EXPECT_EQ(5u, header.signal);

    // The server's disconnect ends its heartbeat promptly.
    start = Clock::now();
    EXPECT_EQ(KV_OK, KvCommDisconnect(server));
    EXPECT_LT(ElapsedMs(start), 500);
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommIsConnected(server, &connected));
    EXPECT_EQ(0u, connected);
    ExpectNoTraces(name, events);

    // No block: refused at once. A block without heartbeat: the wait's result.
    start = Clock::now();
    EXPECT_EQ(KV_ERR_NO_OBJECT, KvCommConnect(&param, 2000, &client));
    EXPECT_LT(ElapsedMs(start), 500);
    BlkShareMemTag *block = nullptr;
    ASSERT_EQ(KV_OK, kv::UnixShmOpen(name.c_str(), 512, &block, kv::IpcAccess::kOwnerOnly));
    events = EventNames(name);
    start = Clock::now();
    EXPECT_EQ(11u, KvCommConnect(&param, 200, &client));
    EXPECT_GE(ElapsedMs(start), 190);
    EXPECT_EQ(KV_OK, kv::UnixShmClose(block));
    ExpectNoTraces(name, events);
}

TEST_F(IpcChannelTest, TwoThreadsStartingOneServerGetOneChannel)
{
    // Each trial starts the same name from two threads released together.
    for (int trial = 0; trial < 20; ++trial) {
        const std::string name = UniqueName("twice started");
        BlkCommInitParamTag param = Param(name, 512);
        std::atomic<int> ready{0};
        void *handles[2] = {nullptr, nullptr};
        KvResult results[2] = {KV_ERR_GENERAL, KV_ERR_GENERAL};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
                results[i] = KvCommConnectAsServer(&param, &handles[i]);
            });
        }
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(KV_OK, results[0]) << "trial " << trial;
        ASSERT_EQ(KV_OK, results[1]) << "trial " << trial;
        EXPECT_EQ(handles[0], handles[1]) << "trial " << trial;
        const std::vector<std::string> events = EventNames(name);
        EXPECT_EQ(KV_OK, KvCommDisconnect(handles[0]));
        if (handles[1] != handles[0]) {
            EXPECT_EQ(KV_OK, KvCommDisconnect(handles[1]));
        }
        ExpectNoTraces(name, events);
    }
}

TEST_F(IpcChannelTest, MalformedHeadersAreRefused)
{
    const std::string name = UniqueName("malformed");
    BlkCommInitParamTag param = Param(name, 64);
    void *server = nullptr;
    ASSERT_EQ(KV_OK, KvCommConnectAsServer(&param, &server));
    BlkShareMemTag *block = static_cast<BlkShareMemTag *>(server);
    const std::vector<std::string> events = EventNames(name);
    BlkEventTag *request = nullptr;
    BlkEventTag *response = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(KV_OK, kv::UnixEventCreate(events[0].c_str(), &created, &request, kv::IpcAccess::kOwnerOnly));
    ASSERT_EQ(KV_OK, kv::UnixEventCreate(events[1].c_str(), &created, &response, kv::IpcAccess::kOwnerOnly));
    struct Case {
        uint32_t length, offset;
    } cases[] = {{65, 256}, {0xFFFFFFFFu, 256}, {8, 0}, {8, 316}, {8, 0xFFFFFFF8u}};
    char buffer[4096];
    for (const Case &c : cases) {
        BlkShmCommHeaderTag header;
        memset(&header, 0, sizeof(header));
        header.length = c.length;
        header.offset = c.offset;
        ASSERT_EQ(KV_OK, KvShareMemWrite(block, 0, &header, sizeof(header)));
        ASSERT_EQ(KV_OK, KvEventSet(response));
        EXPECT_EQ(KV_ERR_INVALID_DATA, KvCommWaitForSignal(server, 0, 1000, buffer, sizeof(buffer)))
            << c.length << " at " << c.offset;
        if (c.offset == 256 || c.length > 64) {
            ASSERT_EQ(KV_OK, KvEventSet(request));
            uint32_t size = sizeof(buffer);
            EXPECT_EQ(KV_ERR_INVALID_DATA, KvCommListen(server, buffer, &size)) << c.length;
            EXPECT_EQ(sizeof(buffer), size);
        }
    }
    EXPECT_EQ(KV_OK, KvEventClose(request));
    EXPECT_EQ(KV_OK, KvEventClose(response));
    EXPECT_EQ(KV_OK, KvCommDisconnect(server));
    ExpectNoTraces(name, events);
}

TEST_F(IpcChannelTest, KilledServerEndsTheRequestAndARestartServesTheOldHandle)
{
    const std::string name = UniqueName("restart");
    std::vector<std::string> events;
    void *channel = nullptr;
    {
        PeerProcess server;
        Serve(server, name);
        events = EventNames(name);
        channel = Connect(name);
        ASSERT_NE(nullptr, channel);
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            server.Kill();
        });
        char request[] = "slow request";
        char response[32];
        auto start = Clock::now();
        EXPECT_EQ(KV_ERR_NOT_CONNECTED,
                  KvCommCommit(channel, request, sizeof(request), response, sizeof(response)));
        // Gone once its heartbeat has been silent for 5 s.
        EXPECT_LT(ElapsedMs(start), 7000);
        killer.join();
        EnBool connected = 1;
        EXPECT_EQ(11u, KvCommIsConnected(channel, &connected));
        EXPECT_EQ(0u, connected);
    }
    {
        PeerProcess server;
        Serve(server, name);
        char request[] = "again";
        char response[8] = {0};
        EXPECT_EQ(KV_OK, KvCommCommit(channel, request, sizeof(request), response, sizeof(response)));
        EXPECT_STREQ("again", response);
    }
    EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
    ExpectNoTraces(name, events);
}

// A server killed just after it took a request, and another server of the
// same name started before the silence limit: the new server's heartbeat
// says nothing of the request the dead one took. The request ends (not
// connected) once its taker has given no sign for the silence limit, and a
// client of another process waiting for its turn meanwhile is served by the
// new server.
TEST_F(IpcChannelTest, ARequestWhoseTakerDiedEndsThoughAnotherServerBeats)
{
    const std::string name = UniqueName("taker died");
    std::vector<std::string> events;
    void *channel = nullptr;
    {
        PeerProcess first;
        Serve(first, name);
        events = EventNames(name);
        channel = Connect(name);
        ASSERT_NE(nullptr, channel);
        char request[] = "hold this";
        char response[32] = {0};
        auto commit = std::async(std::launch::async, [&] {
            return KvCommCommit(channel, request, sizeof(request), response, sizeof(response));
        });
        ASSERT_EQ("00000000 took", first.Answer());
        PeerProcess later;
        ASSERT_EQ(KV_OK, later.AskCode("cconnect 2000 " + name));
        later.Send("ccommit later");
        first.Kill();
        const auto killed = Clock::now();
        PeerProcess second;
        Serve(second, name);
        // A request that waits for ever is ended by the silence of the new
        // server's heartbeat.
        if (commit.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the request waits for the killed server while another server beats";
            second.Kill();
        }
        EXPECT_EQ(KV_ERR_NOT_CONNECTED, commit.get());
        EXPECT_LT(ElapsedMs(killed), 7000);
        EXPECT_EQ("00000000 later", later.Answer(30000)) << "the client waiting for its turn was not served";
        EXPECT_EQ(KV_OK, later.AskCode("cdisconnect"));
    }
    EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
    ExpectNoTraces(name, events);
}

// A server stops itself at each step of an exchange and is then killed, or
// left stopped (a frozen server, holding the block's lock at two of the
// steps), while another server of the name beats. The request ends within
// the limits of the channel's waits, answered when the answer or the
// announcement outlived the server, else "not connected"; a request of
// another process waiting for its turn meanwhile ends too (answered by the
// other server unless the block stays locked); once the stopped server is
// gone, the other server serves the channel.
TEST_F(IpcChannelTest, ARequestEndsWhateverStepItsServerDiedOrStoppedAt)
{
    using kv::ChannelStep;
    const struct {
        ChannelStep step;
        bool killed;
        bool answered;
    } rows[] = {
        {ChannelStep::kTaken, true, true},      // the announcement comes back with the process's end
        {ChannelStep::kMarked, true, true},     // the same, and the other server takes the request over
        {ChannelStep::kListened, true, false},  // taken by a server that gives no sign any more
        {ChannelStep::kAnswering, true, false}, // the answer half written
        {ChannelStep::kAnswered, true, true},   // the answer written, its event never set
        {ChannelStep::kSignalled, true, true},
        {ChannelStep::kMarked, false, false},    // the block locked by a frozen server
        {ChannelStep::kAnswering, false, false}, // the same while answering
        {ChannelStep::kAnswered, false, true},
    };
    for (const auto &row : rows) {
        const std::string what =
            "step " + std::to_string(static_cast<int>(row.step)) + (row.killed ? " killed" : " frozen");
        SCOPED_TRACE(what);
        const std::string name = UniqueName(what);
        std::vector<std::string> events;
        {
            PeerProcess first;
            // A stopped peer never reads its "exit": it is killed whatever fails.
            struct Killed {
                PeerProcess &peer;
                ~Killed() { peer.Kill(); }
            } killed{first};
            ASSERT_EQ(KV_OK,
                      first.AskCode("cservestop " + std::to_string(static_cast<int>(row.step)) + " " + name));
            events = EventNames(name);
            void *channel = Connect(name);
            ASSERT_NE(nullptr, channel);
            char request[] = "asked while the server stops";
            char response[64] = {0};
            auto commit = std::async(std::launch::async, [&] {
                return KvCommCommit(channel, request, sizeof(request), response, sizeof(response));
            });
            ASSERT_TRUE(first.WaitStopped(10000));
            const auto stopped = Clock::now();
            PeerProcess second;
            Serve(second, name);
            if (row.killed)
                first.Kill();
            PeerProcess later;
            ASSERT_EQ(KV_OK, later.AskCode("cconnect 2000 " + name));
            later.Send("ccommit later");
            if (commit.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
                ADD_FAILURE() << "the request waits for ever";
                first.Kill();
                second.Kill();
            }
            const KvResult r = commit.get();
            EXPECT_LT(ElapsedMs(stopped), 15000);
            if (row.answered) {
                EXPECT_EQ(KV_OK, r);
                EXPECT_STREQ(request, response);
            } else {
                EXPECT_EQ(KV_ERR_NOT_CONNECTED, r);
            }
            const std::string laterAnswer = later.Answer(40000);
            if (row.killed || row.answered)
                EXPECT_EQ("00000000 later", laterAnswer) << "the request waiting for its turn";
            else
                EXPECT_EQ(KV_ERR_NOT_CONNECTED, PeerProcess::Code(laterAnswer)) << laterAnswer;
            first.Kill();
            char again[] = "after";
            char answer[8] = {0};
            EXPECT_EQ(KV_OK, KvCommCommit(channel, again, sizeof(again), answer, sizeof(answer)));
            EXPECT_STREQ("after", answer);
            EXPECT_EQ(KV_OK, later.AskCode("cdisconnect"));
            EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
        }
        ExpectNoTraces(name, events);
    }
}

// A request given up (its only server stopped before taking it, and its
// heartbeat silent for the limit) is withdrawn: the server, going on, does
// not serve it to nobody (a dialog nobody waits for), and serves the next.
TEST_F(IpcChannelTest, ARequestGivenUpIsNotServedLater)
{
    const std::string name = UniqueName("given up");
    std::vector<std::string> events;
    {
        PeerProcess server;
        Serve(server, name);
        events = EventNames(name);
        void *channel = Connect(name);
        ASSERT_NE(nullptr, channel);
        server.Stop();
        char ghost[] = "hold nobody waits";
        char response[32] = {0};
        EXPECT_EQ(KV_ERR_NOT_CONNECTED,
                  KvCommCommit(channel, ghost, sizeof(ghost), response, sizeof(response)));
        server.Continue();
        // The server takes the announcement the given-up request left.
        const int announcement = semget(kvtest::ChannelEventKey(name, "_Event_Request"), 0, 0);
        ASSERT_GE(announcement, 0);
        const auto start = Clock::now();
        while (semctl(announcement, 0, GETVAL) != 0 && ElapsedMs(start) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(0, semctl(announcement, 0, GETVAL)) << "the announcement was not taken";
        char request[] = "next";
        EXPECT_EQ(KV_OK, KvCommCommit(channel, request, sizeof(request), response, sizeof(response)));
        EXPECT_STREQ("next", response);
        // A request it took would have been told before the next was answered.
        EXPECT_EQ("", server.Answer(100)) << "the given-up request was served";
        EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
    }
    ExpectNoTraces(name, events);
}

// A requester stopped while it holds the turn: the next request's wait for
// it ends once the exchange in flight showed no progress for the turn's
// limit, and the request after the stopped one is gone is served.
TEST_F(IpcChannelTest, ATurnHeldByAStoppedRequesterIsGivenUp)
{
    const std::string name = UniqueName("stopped requester");
    std::vector<std::string> events;
    {
        PeerProcess server;
        Serve(server, name);
        events = EventNames(name);
        void *channel = Connect(name);
        ASSERT_NE(nullptr, channel);
        PeerProcess holder;
        struct Killed {
            PeerProcess &peer;
            ~Killed() { peer.Kill(); }
        } killed{holder};
        ASSERT_EQ(KV_OK, holder.AskCode("cconnect 2000 " + name));
        ASSERT_EQ(KV_OK, holder.AskCode("mopen " + name + "_Mutex_Communication"));
        ASSERT_EQ(KV_OK, holder.AskCode("mwait 0"));
        holder.Stop();
        char request[] = "behind a stopped turn";
        char response[32] = {0};
        auto commit = std::async(std::launch::async, [&] {
            return KvCommCommit(channel, request, sizeof(request), response, sizeof(response));
        });
        const auto start = Clock::now();
        if (commit.wait_for(std::chrono::seconds(40)) != std::future_status::ready) {
            ADD_FAILURE() << "the turn is waited for for ever";
            holder.Kill();
        }
        EXPECT_EQ(KV_ERR_NOT_CONNECTED, commit.get());
        EXPECT_GE(ElapsedMs(start), 9000);
        EXPECT_LT(ElapsedMs(start), 15000);
        holder.Kill();
        EXPECT_EQ(KV_OK, KvCommCommit(channel, request, sizeof(request), response, sizeof(response)));
        EXPECT_STREQ(request, response);
        EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
    }
    ExpectNoTraces(name, events);
}

// Once the end check says so (the token library ends), this process's waits
// on a channel end as "not connected" within a fraction of a second, while
// the server still beats: a request whose answer the server holds back,
// another request waiting for its turn, a heartbeat probe and a connect.
TEST_F(IpcChannelTest, EveryWaitEndsOnceTheEndCheckSaysSo)
{
    static std::atomic<bool> ending{false};
    ending = false;
    KvCommSetEndCheck([] { return ending.load() ? 1 : 0; });
    struct Unset {
        ~Unset() { KvCommSetEndCheck(nullptr); }
    } unset;
    const std::string name = UniqueName("end check");
    std::vector<std::string> events;
    {
        PeerProcess server;
        Serve(server, name);
        events = EventNames(name);
        void *channel = Connect(name);
        ASSERT_NE(nullptr, channel);
        char held[] = "hold the answer", queued[] = "queued";
        char heldAnswer[32] = {0}, queuedAnswer[32] = {0};
        auto first = std::async(std::launch::async, [&] {
            return KvCommCommit(channel, held, sizeof(held), heldAnswer, sizeof(heldAnswer));
        });
        ASSERT_EQ("00000000 took", server.Answer());
        auto second = std::async(std::launch::async, [&] {
            return KvCommCommit(channel, queued, sizeof(queued), queuedAnswer, sizeof(queuedAnswer));
        });
        ending = true;
        const auto start = Clock::now();
        EXPECT_EQ(KV_ERR_NOT_CONNECTED, first.get());
        EXPECT_EQ(KV_ERR_NOT_CONNECTED, second.get());
        EnBool connected = 1;
        EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommIsConnected(channel, &connected));
        EXPECT_EQ(0u, connected);
        BlkCommInitParamTag param = Param(name);
        void *again = nullptr;
        EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommConnect(&param, 2000, &again));
        EXPECT_LT(ElapsedMs(start), 1000);
        ending = false;
        EXPECT_EQ(KV_OK, KvCommIsConnected(channel, &connected)) << "the server beat all along";
        EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
    }
    ExpectNoTraces(name, events);
}

TEST_F(IpcChannelTest, AServerNotScheduledForASecondIsLateNotGone)
{
    // A stopped server stands for one whose heartbeat thread gets no CPU: a
    // request and a connection check made meanwhile wait for it. A killed
    // server is gone once its heartbeat has been silent for 5 s.
    const std::string name = UniqueName("late heartbeat");
    std::vector<std::string> events;
    {
        PeerProcess server;
        Serve(server, name);
        events = EventNames(name);
        void *channel = Connect(name);
        ASSERT_NE(nullptr, channel);
        for (bool request : {true, false}) {
            server.Stop();
            std::thread resume([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                server.Continue();
            });
            if (request) {
                char text[] = "while stopped";
                char answer[32] = {0};
                EXPECT_EQ(KV_OK, KvCommCommit(channel, text, sizeof(text), answer, sizeof(answer)));
                EXPECT_STREQ("while stopped", answer);
            } else {
                EnBool connected = 0;
                EXPECT_EQ(KV_OK, KvCommIsConnected(channel, &connected));
                EXPECT_EQ(1u, connected);
            }
            resume.join();
        }
        server.Kill();
        auto start = Clock::now();
        EnBool connected = 1;
        EXPECT_EQ(11u, KvCommIsConnected(channel, &connected));
        EXPECT_EQ(0u, connected);
        EXPECT_GE(ElapsedMs(start), 4900);
        EXPECT_LT(ElapsedMs(start), 7000);
        EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
    }
    ExpectNoTraces(name, events);
}

TEST_F(IpcChannelTest, ThreeClientProcessesEachGetTheirOwnAnswers)
{
    const std::string name = UniqueName("three clients");
    std::vector<std::string> events;
    {
        PeerProcess server;
        Serve(server, name, 2048);
        events = EventNames(name);
        PeerProcess clients[3];
        for (PeerProcess &client : clients) {
            ASSERT_EQ(KV_OK, client.AskCode("cconnect 2000 " + name));
        }
        for (PeerProcess &client : clients)
            client.Send("cloop 100 1044");
        for (PeerProcess &client : clients)
            EXPECT_EQ("00000000 0", client.Answer(30000));
        for (PeerProcess &client : clients)
            EXPECT_EQ(KV_OK, client.AskCode("cdisconnect"));
    }
    ExpectNoTraces(name, events);
}

TEST_F(IpcChannelTest, LateAnswerToAKilledClientIsNotHandedToTheNext)
{
    const std::string name = UniqueName("late answer");
    std::vector<std::string> events;
    {
        PeerProcess server;
        Serve(server, name);
        events = EventNames(name);
        void *channel = Connect(name);
        ASSERT_NE(nullptr, channel);
        {
            PeerProcess victim;
            ASSERT_EQ(KV_OK, victim.AskCode("cconnect 2000 " + name));
            victim.Send("ccommit slow-answer-for-the-victim");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            victim.Kill();
        }
        char request[] = "fresh";
        char response[64] = {0};
        auto commit = std::async(std::launch::async, [&] {
            return KvCommCommit(channel, request, sizeof(request), response, sizeof(response));
        });
        // A lost request would wait as long as the heartbeat lasts: end it.
        if (commit.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the request was lost";
            server.Kill();
        }
        EXPECT_EQ(KV_OK, commit.get());
        EXPECT_STREQ("fresh", response);
        EXPECT_EQ(KV_OK, KvCommDisconnect(channel));
    }
    ExpectNoTraces(name, events);
}

TEST_F(IpcChannelTest, BadArgumentsAndUnknownHandles)
{
    BlkCommInitParamTag param = Param("");
    void *out = nullptr;
    EXPECT_EQ(KV_ERR_PARAM, KvCommConnect(nullptr, 0, &out));
    EXPECT_EQ(KV_ERR_PARAM, KvCommConnectAsServer(nullptr, &out));
    EXPECT_EQ(KV_ERR_INVALID_DATA, KvCommConnect(&param, 0, &out));
    EXPECT_EQ(KV_ERR_INVALID_DATA, KvCommConnectAsServer(&param, &out));
    memset(param.shm.name, 'x', sizeof(param.shm.name)); // not terminated
    EXPECT_EQ(KV_ERR_INVALID_DATA, KvCommConnectAsServer(&param, &out));
    param = Param(UniqueName("global"));
    param.type = 2;
    param.global = 1;
    EXPECT_EQ(KV_ERR_NOT_SUPPORTED, KvCommConnectAsServer(&param, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_FALSE(PathExists(ObjectPath(UniqueName("global"), kv::kObjectKindShm)));

    int unknown = 0;
    char buffer[8] = {0};
    uint32_t size = sizeof(buffer);
    EnBool connected = 1;
    BlkCommNotifyDataTag note = {3, buffer, 1};
    EXPECT_EQ(KV_ERR_PARAM, KvCommCommit(&unknown, nullptr, 0, buffer, sizeof(buffer)));
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommCommit(&unknown, buffer, 1, buffer, sizeof(buffer)));
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommListen(&unknown, buffer, &size));
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommNotify(&unknown, &note));
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommIsConnected(&unknown, &connected));
    EXPECT_EQ(0u, connected);
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommWaitForSignal(&unknown, 0, 0, buffer, sizeof(buffer)));
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommDisconnect(&unknown));
    EXPECT_EQ(KV_ERR_NOT_CONNECTED, KvCommDisconnect(nullptr));
}

} // namespace
