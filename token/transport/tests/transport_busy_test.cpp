// Busy waits, read time-outs and write retries of the exchanges, played
// against a scripted device with the sleeps recorded instead of slept.
#include "transport_scripted_device.h"

#include <gtest/gtest.h>
#include <initializer_list>

namespace kvtest {
namespace {

using Bytes = std::vector<uint8_t>;

// Global because the sleep hook is a plain function without a context argument. It grows across
// exchanges, so a test that compares sleeps has to clear it before each run.
std::vector<uint32_t> g_sleeps;

void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

// Replaces the transport's sleep with the recorder for the length of one test. TearDown must take
// the hook out again, or later tests in the same process would record their waits instead of
// sleeping.
class TransportBusyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_sleeps.clear();
        kv::transport::TransportSetSleepHook(RecordSleep);
    }
    void TearDown() override { kv::transport::TransportSetSleepHook(nullptr); }
};

// Packs the answers into the byte stream that ScriptedDevice plays back: a 16-bit length, low byte
// first, then the bytes. The 8-byte kHid1Answer becomes 08 00 and its 8 bytes; an empty answer
// becomes the time-out mark with nothing after it.
Bytes Script(std::initializer_list<Bytes> answers)
{
    Bytes s;
    for (const auto &a : answers) {
        uint32_t n = a.empty() ? ScriptedDevice::kTimeoutMark : static_cast<uint32_t>(a.size());
        s.push_back(static_cast<uint8_t>(n));
        s.push_back(static_cast<uint8_t>(n >> 8));
        s.insert(s.end(), a.begin(), a.end());
    }
    return s;
}

const Bytes kTimeout; // an empty answer stands for a USB time-out

// A frame of type 0 without padding, which reports progress instead of data. Its five payload
// bytes end in unit, count and status.
Bytes Hid1Status(uint8_t unit, uint8_t count, uint8_t status) { return {1, 0, 0, 0, 0, unit, count, status}; }
// Report id 1, no padding, frame type 4, then three data bytes and the status word 9000. The
// exchange strips the status word, so tests expect 11 22 33.
const Bytes kHid1Answer = {1, 0, 4, 0x11, 0x22, 0x33, 0x90, 0x00};
const Bytes kApdu = {0x00, 0xB0, 0x00, 0x00, 0x03};

// What one exchange returned and did. The data stays empty unless rc is KV_OK, and sleeps holds
// everything recorded since the last clear.
struct Outcome {
    KvResult rc;
    Bytes data;
    std::vector<uint32_t> sleeps;
    size_t writes;
};

// Plays one exchange against a fresh device and handle, so no state passes from one case to the
// next except g_sleeps. An empty command goes down as a null pointer with length 0.
Outcome RunHid(uint32_t tokenType, const Bytes &script, int failWrites = 0, const Bytes &command = kApdu)
{
    ScriptedDevice device(script.data(), script.size(), false);
    device.failWrites = failWrites;
    kv::transport::HidTransportHandle handle;
    kv::transport::HidHandleInit(&handle, &device, tokenType);
    uint8_t response[64];
    uint32_t length = sizeof(response);
    Outcome o;
    o.rc = kv::transport::HidExchange(&handle, 0, command.empty() ? nullptr : command.data(),
                                      static_cast<uint32_t>(command.size()), response, &length);
    if (o.rc == KV_OK)
        o.data.assign(response, response + length);
    o.sleeps = g_sleeps;
    o.writes = device.writes.size();
    return o;
}

TEST_F(TransportBusyTest, Hid1StatusFramesSleepByUnit)
{
    // Status 0x60 asks for a wait: 3 in unit 2 sleeps 3 x 1000 + 100 = 3100 ms, 4 in unit 3 sleeps
    // 4 x 5 = 20 ms, and unit 7 goes on without a sleep. With status 0 the count byte decides:
    // 0x86 keeps reading, 0x42 ends the exchange and lands in the low byte of the error. Eleven
    // time-outs cost 10 ms each; the twelfth gives up without another sleep.
    const struct {
        const char *what;
        Bytes script;
        KvResult rc;
        std::vector<uint32_t> sleeps;
    } cases[] = {
        {"seconds", Script({Hid1Status(2, 3, 0x60), kHid1Answer}), KV_OK, {3100}},
        {"5 ms", Script({Hid1Status(3, 4, 0x60), Hid1Status(3, 1, 0x60), kHid1Answer}), KV_OK, {20, 5}},
        {"other unit", Script({Hid1Status(7, 9, 0x60), kHid1Answer}), KV_OK, {}},
        {"still working", Script({Hid1Status(0, 0x86, 0x00), kHid1Answer}), KV_OK, {}},
        {"token error", Script({Hid1Status(0, 0x42, 0x00)}), KV_ERR_DEV_TOKEN_STATUS | 0x42, {}},
        {"unknown status", Script({Hid1Status(0, 0, 0x33), kHid1Answer}), KV_OK, {}},
        {"11 time-outs",
         Script({kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout,
                 kTimeout, kTimeout, kHid1Answer}),
         KV_OK, std::vector<uint32_t>(11, 10)},
        {"12 time-outs",
         Script({kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout, kTimeout,
                 kTimeout, kTimeout, kTimeout, kHid1Answer}),
         KV_ERR_DEV_USB_TIMEOUT, std::vector<uint32_t>(11, 10)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_sleeps.clear();
        Outcome o = RunHid(1, c.script);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.sleeps, c.sleeps);
        if (c.rc == KV_OK) {
            EXPECT_EQ(o.data, (Bytes{0x11, 0x22, 0x33}));
        }
    }
}

TEST_F(TransportBusyTest, Hid1AnswerReadyFetchesWithGetResponse)
{
    Bytes script = Script({Hid1Status(0, 0, 0xC0), kHid1Answer});
    ScriptedDevice device(script.data(), script.size(), false);
    kv::transport::HidTransportHandle handle;
    kv::transport::HidHandleInit(&handle, &device, 1);
    uint8_t response[16];
    uint32_t length = sizeof(response);
    EXPECT_EQ(kv::transport::HidExchange(&handle, 0, kApdu.data(), 5, response, &length), KV_OK);
    ASSERT_EQ(device.writes.size(), 2u);
    // Status 0xC0 says that the answer is waiting, so the second write is GET RESPONSE, 00 C0 00
    // 00 00, in a type 4 frame. Its five bytes fill the 8-byte report, so the padding count is 0.
    EXPECT_EQ(device.writes[1], (Bytes{1, 0, 4, 0x00, 0xC0, 0x00, 0x00, 0x00}));
}

TEST_F(TransportBusyTest, WriteRetriesAreLimited)
{
    // Three failed writes are survived and the fourth is final, on both token types: one attempt
    // plus three retries.
    const struct {
        uint32_t tokenType;
        int failures;
        KvResult rc;
    } cases[] = {
        {1, 3, KV_OK},
        {1, 4, KV_ERR_DEV_WRITE},
        {2, 3, KV_OK},
        {2, 4, KV_ERR_DEV_WRITE},
    };
    const Bytes hid2Answer = {0x21, 0x00, 5, 0x11, 0x22, 0x33, 0x90, 0x00};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.tokenType << ", " << c.failures << " failures");
        g_sleeps.clear();
        Outcome o = RunHid(c.tokenType, Script({c.tokenType == 1 ? kHid1Answer : hid2Answer}), c.failures);
        EXPECT_EQ(o.rc, c.rc);
        // Both outcomes show the same three sleeps, because a sleep comes before each retry and
        // none follows the last failure.
        EXPECT_EQ(o.sleeps, std::vector<uint32_t>(3, 10));
    }
}

TEST_F(TransportBusyTest, Hid2BusyRepeatAndPieces)
{
    // Builds a type-2 report: id 0x21, control byte, piece length, piece. It is not filled up to
    // the full report size.
    auto report = [](uint8_t control, Bytes piece) {
        Bytes r = {0x21, control, static_cast<uint8_t>(piece.size())};
        r.insert(r.end(), piece.begin(), piece.end());
        return r;
    };
    // Control C3 without data means busy: sleep 50 ms and read again, with no new write. C4 sleeps
    // 1000 ms and sends the command a second time, hence two writes. C3 with a byte is an error
    // whose code is that byte. In data reports 0x20 marks that more follows and the low bits count
    // the pieces, so 20 then 01 is accepted and 20 then 02 is a bad frame.
    const struct {
        const char *what;
        Bytes script;
        KvResult rc;
        std::vector<uint32_t> sleeps;
        size_t writes;
    } cases[] = {
        {"busy twice",
         Script({report(0xC3, {}), report(0xC3, {}), report(0x00, {0x11, 0x90, 0x00})}),
         KV_OK,
         {50, 50},
         1},
        {"repeat", Script({report(0xC4, {}), report(0x00, {0x11, 0x90, 0x00})}), KV_OK, {1000}, 2},
        {"error code", Script({report(0xC3, {0x37})}), KV_ERR_DEV_TOKEN_STATUS | 0x37, {}, 1},
        {"two pieces", Script({report(0x20, {0x11}), report(0x01, {0x90, 0x00})}), KV_OK, {}, 1},
        {"counter skips",
         Script({report(0x20, {0x11}), report(0x02, {0x90, 0x00})}),
         KV_ERR_DEV_BAD_FRAME,
         {},
         1},
        {"wrong report id", Script({{0x22, 0x00, 2, 0x90, 0x00}}), KV_ERR_DEV_BAD_FRAME, {}, 1},
        {"too short", Script({report(0x00, {0x90})}), KV_ERR_DEV_BAD_FRAME, {}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        g_sleeps.clear();
        Outcome o = RunHid(2, c.script);
        EXPECT_EQ(o.rc, c.rc);
        EXPECT_EQ(o.sleeps, c.sleeps);
        EXPECT_EQ(o.writes, c.writes);
        if (c.rc == KV_OK) {
            EXPECT_EQ(o.data, (Bytes{0x11}));
        }
    }
    // A wait only collects: even a request to repeat sends nothing.
    const Bytes wait = {0xFF, 0xFF, 0xFF, 0xFF, 0xE8, 0x03, 0x00, 0x00};
    // The last four bytes of the wait command are the time, low byte first: E8 03 is 1000 ms. The
    // same script costs two writes in the "repeat" case above.
    Outcome o = RunHid(2, Script({report(0xC4, {}), report(0x00, {0x11, 0x90, 0x00})}), 0, wait);
    EXPECT_EQ(o.rc, KV_OK);
    EXPECT_EQ(o.writes, 0u);
    o = RunHid(1, Script({kHid1Answer}), 0, wait);
    EXPECT_EQ(o.rc, KV_OK);
    EXPECT_EQ(o.writes, 0u);
}

TEST_F(TransportBusyTest, CcidAttemptsAndShortAnswers)
{
    // A CCID data block: a 10-byte header with the length in its second byte, then the data. Just
    // the low length byte is filled in, enough for pieces below 256 bytes.
    auto block = [](Bytes data) {
        Bytes m = {0x80, static_cast<uint8_t>(data.size()), 0, 0, 0, 0, 0, 0, 0, 0};
        m.insert(m.end(), data.begin(), data.end());
        return m;
    };
    // Both a 9060 answer and a failed read lead to another write, up to four in all, so the good
    // fifth answer after four time-outs is never reached. A 1 in the last header byte marks a
    // chained answer, which counts as a failed read. A lone byte cannot hold a status word and
    // fails at once, and 6A82 is returned as a card error without a retry.
    const struct {
        const char *what;
        Bytes script;
        KvResult rc;
        size_t writes;
    } cases[] = {
        {"more time",
         Script({block({0x90, 0x60}), block({0x90, 0x60}), block({0x90, 0x60}), block({0x42, 0x90, 0x00})}),
         KV_OK, 4},
        {"read fails then works", Script({kTimeout, block({0x42, 0x90, 0x00})}), KV_OK, 2},
        {"read fails four times", Script({kTimeout, kTimeout, kTimeout, kTimeout, block({0x42, 0x90, 0x00})}),
         KV_ERR_DEV_READ, 4},
        {"chained answer", Script({{0x80, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0x42, 0x90, 0x00}}), KV_ERR_DEV_READ, 4},
        {"one byte", Script({block({0x90})}), KV_ERR_DEV_PIPE, 1},
        {"error word", Script({block({0x6A, 0x82})}), KV_ERR_CARD_SW_BASE | 0x6A82, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice device(c.script.data(), c.script.size(), true);
        uint8_t response[16];
        uint32_t length = sizeof(response);
        EXPECT_EQ(kv::transport::CcidExchange(&device, kApdu.data(), 5, response, &length), c.rc);
        EXPECT_EQ(device.writes.size(), c.writes);
        if (c.rc == KV_OK) {
            EXPECT_EQ(Bytes(response, response + length), Bytes{0x42});
        }
    }
}

} // namespace
} // namespace kvtest
