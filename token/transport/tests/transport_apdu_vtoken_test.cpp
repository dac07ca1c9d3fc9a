// Slot exchanges against the virtual token over type-1 HID: what reaches the
// token for a chained command, joined 61xx answers, and the single
// repetition on 6FFB, read from the token's own records.
#include "transport/devslot.h"
#include "kv_build_settings.h"
#include "model/bytes.h"
#include "vtoken_fixture.h"

#include <unistd.h>

namespace {

using vt::Bytes;

// Runs the slot layer against one virtual type-1 HID token per test. Tests send through slot_ and
// then read the token's own records through control_, so they check what arrived at the token as
// well as what the caller got back.
class SlotVtokenTest : public vt::VtokenTest {
protected:
    void SetUp() override
    {
        vt::VtokenTest::SetUp();
        if (HasFatalFailure())
            return;
        id_ = Create("kind=hid1");
        Ok("rule id=" + std::to_string(id_) + " prefix=00B0 pattern=40 sw=9000");
        Ok("rule id=" + std::to_string(id_) + " prefix=80EE sw=9000");
        DeviceFilterBlock filter = {};
        static uint32_t sequence = 0;
        // Mixes the process id with a counter so that successive tests, and test processes running
        // side by side, start with different product ids. The shift leaves the low byte to the
        // counter, enough for 256 starts before it reaches the process id bits.
        filter.productId = ((uint32_t)getpid() << 8) ^ (0x3C000000u + sequence++);
        filter.transportMask = KV_TRANSPORT_HID;
        filter.allow[kListHid].count = 1;
        filter.allow[kListHid].ids[0] = (uint32_t)(KV_MAKER_VENDOR_ID) << 16 | 0xFFFFu;
        ASSERT_EQ(0u, DevSlotInit(&filter));
        // Set only once DevSlotInit has succeeded, so TearDown calls DevSlotFinal exactly when
        // there is something to stop, even if a later assertion here ends the set-up.
        started_ = true;
        uint32_t ids[32], count = 32;
        ASSERT_EQ(0u, DevSlotEnumerate(ids, &count));
        ASSERT_EQ(1u, count);
        slot_ = ids[0];
    }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(0u, DevSlotFinal());
        }
        vt::VtokenTest::TearDown();
    }

    void Clear() { Ok("clear-trace id=" + std::to_string(id_)); }

    // Payloads of the type-1 frames the host wrote: report id, padding
    // count and frame type come first, the padding last.
    std::vector<Bytes> Payloads()
    {
        std::vector<Bytes> out;
        for (const auto &line : control_->Trace(id_, "frames")) {
            Bytes frame;
            if (line.size() < 2 || line[0] != 'o' || !vt::FromHex(line.substr(2), frame) || frame.size() < 3)
                continue;
            // Padding is cut from the end: a 16-byte report with padding count 7 keeps bytes 3 to
            // 8, a payload of 6.
            size_t end = frame.size() - frame[1];
            out.emplace_back(frame.begin() + 3, frame.begin() + (long)end);
        }
        return out;
    }

    KvResult Transmit(const Bytes &command, Bytes *answer)
    {
        answer->assign(4096, 0);
        uint32_t len = 4096;
        KvResult rc = DevSlotTransmit(slot_, kTransmitPlain, command.data(), (uint32_t)command.size(),
                                      answer->data(), &len);
        // A failed call leaves the answer empty, so a test cannot mistake the zero fill for data.
        answer->resize(rc == 0 ? len : 0);
        return rc;
    }

    uint32_t id_ = 0, slot_ = 0;
    bool started_ = false;
};

TEST_F(SlotVtokenTest, ChainedExtendedCommandReachesTheTokenInEnvelopePieces)
{
    Bytes command = {0x80, 0xEE, 0x00, 0x00, 0x00, 0x02, 0x53};
    for (int i = 0; i < 593; ++i)
        command.push_back((uint8_t)i);
    ASSERT_EQ(600u, command.size());
    uint32_t on = 1;
    ASSERT_EQ(0u, DevSlotSetProp(slot_, kSlotPropChaining, &on, 4));
    Clear();

    Bytes answer;
    ASSERT_EQ(0u, Transmit(command, &answer));
    std::vector<Bytes> sent = Payloads();
    // 600 = 255 + 255 + 90, and an empty piece closes the chain. With the 5-byte header the
    // payloads are 260, 260, 95 and 5 bytes long.
    const size_t pieces[] = {255, 255, 90, 0};
    ASSERT_EQ(4u, sent.size());
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(5 + pieces[i], sent[i].size()) << i;
        EXPECT_EQ((Bytes{0x00, 0xC2, 0x00, 0x00, (uint8_t)pieces[i]}),
                  Bytes(sent[i].begin(), sent[i].begin() + 5));
    }
    auto commands = control_->Trace(id_, "commands");
    ASSERT_FALSE(commands.empty());
    // The last recorded command must contain all 600 bytes in one run, which shows that the token
    // put the pieces together again.
    EXPECT_NE(std::string::npos, commands.back().find(vt::ToHex(command)));
}

TEST_F(SlotVtokenTest, AnswersSplitWithFollowUpsAreJoined)
{
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x28};
    Bytes whole;
    ASSERT_EQ(0u, Transmit(read, &whole));
    ASSERT_EQ(40u, whole.size());
    for (const char *fault : {"split61", "split6aa6"}) {
        SCOPED_TRACE(fault);
        // With the value 16, the 40 bytes come as 16, 16 and 8, hence the three frames expected
        // below.
        Ok("fault id=" + std::to_string(id_) + " name=" + fault + " count=1 value=16");
        Clear();
        Bytes joined;
        ASSERT_EQ(0u, Transmit(read, &joined));
        EXPECT_EQ(whole, joined);
        EXPECT_EQ(3u, Payloads().size()); // the command and two follow-ups
    }
}

TEST_F(SlotVtokenTest, CommandFailingWith6FFBIsSentExactlyTwice)
{
    // The count -1 keeps the fault in force, so the repetition fails too and the error reaches the
    // caller. A fault that fired once would let the second try succeed.
    Ok("fault id=" + std::to_string(id_) + " name=sw count=-1 value=" + std::to_string(0x6FFB));
    Clear();
    Bytes answer;
    EXPECT_EQ(0xE0616FFBu, Transmit({0x80, 0xEE, 0x00, 0x00, 0x00}, &answer));
    EXPECT_EQ(2u, control_->Trace(id_, "commands").size());
}

} // namespace
